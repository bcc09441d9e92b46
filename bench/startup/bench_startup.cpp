// Start-up of the client: from the process start to the start page's load (the page's load event, which the
// engine reports as loadFinished, reaches our server as a beacon), and the memory of the client with its
// web-engine processes 2 s later (PSS), beside a bare QWebEngineView program loading the same page, alternating
// runs in one go. Run under an X display with a window manager (tools/xsession.sh).
#include "demoserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 7;
constexpr int kSettleMs = 2000;

const QByteArray kPage = "<!doctype html><html><head><meta charset=utf-8><title>Workbench</title></head>"
                         "<body><h1>Workbench</h1><p>Start page of the start-up benchmark.</p>"
                         "<script>addEventListener('load',function(){fetch('/loaded')});</script></body></html>";

// Serves the page and counts the beacons.
class PageServer : public QTcpServer
{
public:
    int beacons = 0;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->readAll();
            QByteArray body = kPage;
            QByteArray type = "text/html; charset=utf-8";
            if (request.startsWith("GET /loaded")) {
                ++beacons;
                body = "ok";
                type = "text/plain";
            }
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type
                + "\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
};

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

// One start in a fresh home: the time to the beacon, then the memory after the settle time.
Sample runOnce(PageServer &server, const QString &program, const QStringList &arguments, const QString &folder)
{
    QTemporaryDir home;
    QProcessEnvironment env = ClientInstall::environment();
    for (const char *sub : { ".config", ".cache", ".local/share", "run" })
        QDir(home.path()).mkpath(sub);
    QFile::setPermissions(
        home.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    if (geteuid() == 0)
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");

    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    const int before = server.beacons;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    Sample sample;
    while (server.beacons == before && timer.elapsed() < 60000 && process.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (server.beacons > before) {
        sample.startMs = double(timer.nsecsElapsed()) / 1e6;
        QEventLoop settle;
        QTimer::singleShot(kSettleMs, &settle, &QEventLoop::quit);
        settle.exec();
        sample.pssKb = totalPss(process.processId());
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return sample;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    PageServer server;
    if (!server.listen(QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());

    ClientInstall install;
    if (!install.isValid() || !install.writeStartUrl(url)) {
        std::fprintf(stderr, "cannot prepare the client's folder\n");
        return 1;
    }
    const QString bare = QCoreApplication::applicationDirPath() + "/bench_startup_bareview";

    std::vector<double> clientMs, bareMs, clientPss, barePss, timeRatios, pssRatios;
    for (int round = 0; round < kRounds; ++round) {
        const Sample c = runOnce(server, install.binaryPath(), {}, install.folder());
        const Sample b = runOnce(server, bare, { url + "/" }, install.folder());
        if (c.startMs < 0 || b.startMs < 0) {
            std::fprintf(stderr, "round %d: a start did not reach the page (client %.0f, bare %.0f)\n", round,
                c.startMs, b.startMs);
            return 1;
        }
        clientMs.push_back(c.startMs);
        bareMs.push_back(b.startMs);
        clientPss.push_back(double(c.pssKb) / 1024.0);
        barePss.push_back(double(b.pssKb) / 1024.0);
        timeRatios.push_back(c.startMs / b.startMs);
        pssRatios.push_back(double(c.pssKb) / double(std::max(1L, b.pssKb)));
        std::printf("round %d: client %.0f ms %.1f MiB, bare view %.0f ms %.1f MiB\n", round, c.startMs,
            clientPss.back(), b.startMs, barePss.back());
    }
    const double cm = median(clientMs), bm = median(bareMs), cp = median(clientPss), bp = median(barePss);
    // The engine's memory varies from start to start: the paired ratio of each round is the steadier figure.
    std::printf("startup: median to loadFinished client %.0f ms, bare view %.0f ms; ratio of medians %.2f, "
                "median of paired ratios %.2f\n",
        cm, bm, cm / bm, median(timeRatios));
    std::printf("startup: median PSS 2 s later client %.1f MiB, bare view %.1f MiB; ratio of medians %.2f, "
                "median of paired ratios %.2f\n",
        cp, bp, cp / bp, median(pssRatios));
    return 0;
}
