// Start-up of the client: from the process start to the start page's load (the page's load event, which the
// engine reports as loadFinished, reaches our server as a beacon), and the memory of the client with its
// web-engine processes 2 s later (PSS), beside a bare QWebEngineView program loading the same page, in
// interleaved pairs whose order alternates from round to round. One command: bench_startup [pairs]; without a
// display it starts its own.
#include "benchsetup.h"
#include "demoserver.h"
#include "pairs.h"
#include "startpage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultRounds = 7;
constexpr int kSettleMs = 2000;

// PSS in kB of the process and every process below it.
long totalPss(qint64 root)
{
    std::vector<qint64> pids { root };
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs);
    bool grew = true;
    while (grew) {
        grew = false;
        for (const QString &entry : entries) {
            bool ok = false;
            const qint64 pid = entry.toLongLong(&ok);
            if (!ok || std::find(pids.begin(), pids.end(), pid) != pids.end())
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && std::find(pids.begin(), pids.end(), fields[1].toLongLong()) != pids.end()) {
                pids.push_back(pid);
                grew = true;
            }
        }
    }
    long pss = 0;
    for (qint64 pid : pids) {
        QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!rollup.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                pss += line.mid(4).trimmed().split(' ').first().toLong();
        }
    }
    return pss;
}

struct Sample
{
    double startMs = -1;
    long pssKb = 0;
};

// One start in a fresh home: the time to the beacon, then the memory after the settle time. The process (and
// with it its engine processes) is ended by its PID on every path.
Sample runOnce(StartPageServer &server, const QString &program, const QStringList &arguments, const QString &folder)
{
    bench::TemporaryHome home;
    QProcessEnvironment env = ClientInstall::environment();
    home.applyTo(&env);

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    const int before = server.loads();
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    Sample sample;
    while (server.loads() == before && timer.elapsed() < 60000 && process.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (server.loads() > before) {
        sample.startMs = double(timer.nsecsElapsed()) / 1e6;
        QEventLoop settle;
        QTimer::singleShot(kSettleMs, &settle, &QEventLoop::quit);
        settle.exec();
        sample.pssKb = totalPss(process.processId());
    }
    if (process.state() != QProcess::NotRunning) {
        ::kill(pid_t(process.processId()), SIGTERM);
        if (!process.waitForFinished(10000)) {
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished(5000);
        }
    }
    return sample;
}

} // namespace

int main(int argc, char *argv[])
{
    bench::ensureDisplay(argc, argv, QUORVEL_SOURCE_DIR);
    bench::allowWebEngineAsRoot();
    QCoreApplication app(argc, argv);
    const int rounds = std::max(bench::kMinPairs, argc > 1 ? atoi(argv[1]) : kDefaultRounds);
    StartPageServer server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    const QString url = server.url();

    ClientInstall install;
    if (!install.isValid() || !install.writeStartUrl(url)) {
        std::fprintf(stderr, "cannot prepare the client's folder\n");
        return 1;
    }
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_startup_bareview";

    bench::Pairs times("start -> start page loaded", "ms");
    bench::Pairs memory("PSS 2 s after the load, with the engine processes", "MiB");
    for (int round = 0; round < rounds; ++round) {
        // Alternate which side goes first, so that neither always meets the colder caches.
        Sample c, b;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0))
                c = runOnce(server, install.binaryPath(), {}, install.folder());
            else
                b = runOnce(server, bare, { url + "/" }, install.folder());
        }
        if (c.startMs < 0 || b.startMs < 0) {
            std::fprintf(stderr, "round %d: a start did not reach the page (client %.0f, bare %.0f)\n", round,
                c.startMs, b.startMs);
            return 1;
        }
        times.add(c.startMs, b.startMs);
        memory.add(double(c.pssKb) / 1024.0, double(b.pssKb) / 1024.0);
        std::printf("round %d: client %.0f ms %.1f MiB, bare view %.0f ms %.1f MiB\n", round, c.startMs,
            double(c.pssKb) / 1024.0, b.startMs, double(b.pssKb) / 1024.0);
        std::fflush(stdout);
    }
    times.print("client", "bare view");
    memory.print("client", "bare view");
    return 0;
}
