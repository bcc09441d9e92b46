// Crashes the real client (start page loaded, SIGSEGV from outside) a few times and prints: time from the
// signal to the end of the process, the client's private memory before, the size of the core and of its gzip.
// Run under an X server: xvfb-run -a bench/crash/bench_crash [runs]
#include "startpage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <functional>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <zlib.h>

namespace {

qint64 privateBytes(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    qint64 kib = 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            kib += line.simplified().split(' ').value(1).toLongLong();
    }
    return kib * 1024;
}

// The core's length and how much of it is not zero pages (the memory that was in use).
qint64 gunzippedSize(const QString &path, qint64 *nonZero)
{
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return -1;
    static char buffer[1 << 20];
    qint64 total = 0;
    int got;
    *nonZero = 0;
    while ((got = gzread(in, buffer, sizeof(buffer))) > 0) {
        total += got;
        for (int page = 0; page < got; page += 4096) {
            const int length = std::min(4096, got - page);
            for (int i = 0; i < length; ++i) {
                if (buffer[page + i]) {
                    *nonZero += length;
                    break;
                }
            }
        }
    }
    gzclose(in);
    return total;
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
    QTextStream out(stdout);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        out << "needs an X display: run under xvfb-run\n";
        return 1;
    }
    out << "run  fault-to-end-ms  private-MiB  core-MiB  non-zero-MiB  gzip-MiB  core/private  non-zero/private\n";
    for (int run = 1; run <= runs; ++run) {
        QTemporaryDir home;
        QTemporaryDir install;
        StartPageServer page;
        if (!home.isValid() || !install.isValid() || !page.start())
            return 1;
        const QString data = home.path() + "/.local/share";
        QDir().mkpath(data + "/Quorvel/Tessmira");
        QDir().mkpath(home.path() + "/.config");
        QDir().mkpath(home.path() + "/.cache");
        QDir().mkpath(home.path() + "/run");
        QFile::setPermissions(home.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString binary = install.path() + "/QuorvelClient";
        QFile::copy(QStringLiteral(QUORVEL_CLIENT), binary);
        QFile ini(install.path() + "/quorvel.ini");
        ini.open(QIODevice::WriteOnly);
        ini.write("[setting]\nstart_url=" + page.url().toUtf8() + "\n");
        ini.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", data);
        environment.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        environment.insert("XDG_CACHE_HOME", home.path() + "/.cache");
        environment.insert("XDG_RUNTIME_DIR", home.path() + "/run");
        if (geteuid() == 0)
            environment.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        environment.insert("QTWEBENGINE_CHROMIUM_FLAGS",
            "--proxy-server=http://127.0.0.1:9 --disable-background-networking "
            "--disable-component-update");
        QProcess client;
        client.setProcessEnvironment(environment);
        client.setWorkingDirectory(install.path());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(binary, QStringList());
        if (!client.waitForStarted(10000) || !waitFor([&] { return page.loaded(); }, 60000)) {
            out << "the client did not load its start page\n";
            return 1;
        }
        waitFor([] { return false; }, 2000); // let the page settle
        const qint64 privateMemory = privateBytes(client.processId());

        QElapsedTimer timer;
        timer.start();
        ::kill(pid_t(client.processId()), SIGSEGV);
        client.waitForFinished(60000);
        const qint64 elapsed = timer.elapsed();

        const QString folder = data + "/Quorvel/Tessmira/Dump/";
        const QStringList dumps = QDir(folder).entryList({ "*.dmp.gz" }, QDir::Files);
        if (dumps.size() != 1) {
            out << "expected one dump, found " << dumps.size() << "\n";
            return 1;
        }
        const qint64 gzip = QFileInfo(folder + dumps.first()).size();
        qint64 nonZero = 0;
        const qint64 core = gunzippedSize(folder + dumps.first(), &nonZero);
        const double mib = 1024.0 * 1024.0;
        out << QString::asprintf("%3d  %15lld  %11.1f  %8.1f  %12.1f  %8.1f  %12.2f  %16.2f\n", run, elapsed,
            privateMemory / mib, core / mib, nonZero / mib, gzip / mib, double(core) / double(privateMemory),
            double(nonZero) / double(privateMemory));
        out.flush();
    }
    return 0;
}
