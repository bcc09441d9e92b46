// The demo script against the real client. Its check for a running client (tools/demo/clientlock.py) must find
// the single-instance lock wherever the client puts it, name the process that holds it, and see it gone once the
// client has ended: a check that looks in another folder lets the demo start a second client, which shows nothing.
// And a whole demo run must leave the user's own client files as it found them.
#include "demoserver.h"
#include "testfiles.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LockReport
{
    int exitCode = -1;
    QStringList lines;
};

LockReport checkLock(const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(pythonProgram(), { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/demo/clientlock.py") });
    LockReport report;
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
        return report;
    report.exitCode = process.exitCode();
    report.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return report;
}

// Asks until the lock shows as held or the time is up. Each check runs a program, so QTRY_*'s count of steps
// would stretch far beyond its nominal time when the answer never comes.
LockReport waitForHeldLock(const QProcessEnvironment &env, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    LockReport report = checkLock(env);
    while (report.exitCode != 0 && waited.elapsed() < timeoutMs) {
        QTest::qWait(100);
        report = checkLock(env);
    }
    return report;
}

// Every file under the folder with its modification time and bytes.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        files.insert(path, QByteArray::number(it.fileInfo().lastModified().toMSecsSinceEpoch()) + "\n" + bytes);
    }
    return files;
}

bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Another process holds an flock on the file.
bool isLocked(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// What a demo run needs beside the build: the first of its tools that is missing, empty when none is.
QString missingDemoTool()
{
    for (const char *tool : { "xvfb-run", "import", "cmake" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QString::fromLatin1(tool);
    }
    return QString();
}

struct DemoRun
{
    bool ended = false; // exited normally within the bound
    int exitCode = -1;
    QString output; // standard output and error
};

// tools/run-demo.sh as the README runs it, without a display (so under an Xvfb of its own, ending with a
// screenshot), in the folder demoDir; pythonPath, when given, comes first in its interpreters' module path.
DemoRun runDemo(const QString &demoDir, const QString &pythonPath = QString())
{
    QProcessEnvironment env = ClientInstall::environment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(QUORVEL_BINARY_DIR));
    env.insert(QStringLiteral("DEMO_DIR"), demoDir);
    if (!pythonPath.isEmpty())
        env.insert(QStringLiteral("PYTHONPATH"), pythonPath);
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("bash"), { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/run-demo.sh") });
    DemoRun result;
    result.ended = run.waitForFinished(300000) && run.exitStatus() == QProcess::NormalExit;
    result.exitCode = run.exitCode();
    result.output = QString::fromUtf8(run.readAll());
    return result;
}

} // namespace

class TestDemoLock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), "demo server"); }

    void findsTheRunningClient_data()
    {
        QTest::addColumn<QString>("runtimeDir");
        QTest::addColumn<bool>("runtimeDirShared");
        QTest::addColumn<QString>("checkCacheHome"); // the check's XDG_CACHE_HOME; "" keeps the client's
        const QString home = QDir::homePath();
        QTest::newRow("private runtime folder") << home + "/run" << false << QString();
        QTest::newRow("no runtime folder") << QString() << false << QString();
        QTest::newRow("runtime folder others may write") << home + "/shared-run" << true << QString();
        QTest::newRow("check with another cache folder") << QString() << false << home + "/cache-check";
    }

    // The lock lies in the HOME's lock folder whatever the XDG variables say, and the check finds it there.
    void findsTheRunningClient()
    {
        QFETCH(QString, runtimeDir);
        QFETCH(bool, runtimeDirShared);
        QFETCH(QString, checkCacheHome);
        const QString expectedFolder = testfiles::userLockFolder();

        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QDir::homePath() + "/.cache");
        if (runtimeDir.isEmpty()) {
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        } else {
            QVERIFY(QDir().mkpath(runtimeDir));
            QCOMPARE(::chmod(QFile::encodeName(runtimeDir).constData(), runtimeDirShared ? 0777 : 0700), 0);
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        }

        QProcessEnvironment checkEnv = env;
        if (!checkCacheHome.isEmpty())
            checkEnv.insert(QStringLiteral("XDG_CACHE_HOME"), checkCacheHome);
        QCOMPARE(checkLock(checkEnv).exitCode, 1);

        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.writeStartUrl(m_server.baseUrl()));
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.setProcessEnvironment(env);
        client.start(install.binaryPath(), QStringList());
        QVERIFY(client.waitForStarted(10000));

        const LockReport report = waitForHeldLock(checkEnv, 30000);
        QCOMPARE(report.exitCode, 0);
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(report.lines.size() >= 2);
        QCOMPARE(report.lines.at(0), expectedFolder + "/QuorvelClient.lock");
        QCOMPARE(report.lines.at(1),
            QString::number(client.processId()) + " " + QFileInfo(install.binaryPath()).canonicalFilePath());

        client.kill();
        QVERIFY(client.waitForFinished(10000));
        QCOMPARE(checkLock(checkEnv).exitCode, 1);
    }

    // The demo run for a user whose client has checked for updates and keeps a download history.
    void demoLeavesTheUsersFilesAlone()
    {
        if (!missingDemoTool().isEmpty())
            QSKIP(qPrintable("needs " + missingDemoTool()));
        const QString home = QDir::homePath();
        const QString config = home + "/.config/Quorvel";
        QVERIFY(writeText(config + "/Client.conf",
            "[General]\nInstall_Dir=" + QFile::encodeName(home) + "/opt/quorvel\nlast_check_time=1000\n"));
        QVERIFY(writeText(config + "/QuorvelClient.conf",
            "[downloadmanager]\nremoveDownloadsPolicy=1\nsize=1\ndownload_0_url=http://127.0.0.1:1/a.pdf\n"
            "download_0_location="
                + QFile::encodeName(home) + "/Downloads/a.pdf\ndownload_0_done=true\n"));
        // Earlier cases ran clients in this HOME: what they left must stay as it is too.
        const QStringList folders { config, home + "/.local/share/Quorvel", home + "/.cache/tmp" };
        QList<QMap<QString, QByteArray>> before;
        for (const QString &folder : folders)
            before.append(snapshot(folder));

        // The updaters that those clients started share this HOME's updater lock with the demo's updater, which
        // would end at once beside them: the demo starts once they are gone.
        const QString updaterLock
            = testfiles::userLockFolder() + "/quorvel_update_{31D3DAD8-1987-43E3-A381-DF8817B89C97}.lock";
        QTRY_VERIFY_WITH_TIMEOUT(!isLocked(updaterLock), 60000);

        QTemporaryDir demo;
        const DemoRun run = runDemo(demo.path());
        QVERIFY2(run.ended && run.exitCode == 0, qPrintable(run.output));
        QVERIFY2(QFileInfo(demo.path() + "/screenshot.png").size() > 0, qPrintable(run.output));

        for (int i = 0; i < folders.size(); ++i) {
            const QMap<QString, QByteArray> after = snapshot(folders.at(i));
            QStringList changed;
            for (const QString &path : after.keys() + before.at(i).keys()) {
                // The demo's programs lock the user's own lock files, empty and shared, to meet the user's.
                const bool userLock = QFileInfo(path).absolutePath() == testfiles::userLockFolder()
                    && path.endsWith(QLatin1String(".lock"));
                if (!userLock && after.value(path) != before.at(i).value(path) && !changed.contains(path))
                    changed << path;
            }
            QVERIFY2(changed.isEmpty(), qPrintable(changed.join(QLatin1Char(' '))));
        }
        // The demo's updater did run, against the demo's own configuration.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(demo.path() + "/config/Quorvel/Client.conf"), 10000);
    }

    void demoWaitsForItsServer_data()
    {
        QTest::addColumn<QByteArray>("serverStart"); // what the demo server's interpreter does before the server
        QTest::addColumn<bool>("started");
        QTest::addColumn<QString>("said"); // a line the demo writes
        // Longer than the demo's wait once was; a start on a busy machine took as long.
        QTest::newRow("server starts 12 s late")
            << QByteArray("time.sleep(12)") << true << QStringLiteral("demo workbench: http://127.0.0.1:");
        QTest::newRow("server ends before its address")
            << QByteArray("os._exit(3)") << false
            << QStringLiteral("the demo server ended (exit status 3) before it gave its address, so the demo was not "
                              "started; see ");
    }

    // The README's first command with a demo server that starts late or not at all: it waits for the address and
    // starts, or stops and says why, and never names an address it did not get in the options file. The delay is
    // the interpreter's own (a sitecustomize module on PYTHONPATH), so the script runs as shipped.
    void demoWaitsForItsServer()
    {
        QFETCH(QByteArray, serverStart);
        QFETCH(bool, started);
        QFETCH(QString, said);
        if (!missingDemoTool().isEmpty())
            QSKIP(qPrintable("needs " + missingDemoTool()));
        QTemporaryDir python;
        QVERIFY(writeText(python.filePath("sitecustomize.py"),
            "import os, sys, time\nif sys.argv and sys.argv[0].endswith('/tools/demo/server.py'):\n    " + serverStart
                + "\n"));
        QTemporaryDir demo;
        const QByteArray options = "[setting]\nstart_url=http://kept.example/\nloglevel=0\n";
        QVERIFY(writeText(demo.filePath("quorvel.ini"), options));

        const DemoRun run = runDemo(demo.path(), python.path());
        const QStringList lines = run.output.split(QLatin1Char('\n'));
        QVERIFY2(!lines.filter(said).isEmpty(), qPrintable(run.output));
        QVERIFY2(run.ended && run.exitCode == (started ? 0 : 1), qPrintable(run.output));
        QCOMPARE(QFileInfo(demo.filePath("screenshot.png")).size() > 0, started);
        if (!started)
            QVERIFY2(lines.filter(QStringLiteral("demo workbench:")).isEmpty(), qPrintable(run.output));
        // The address was set while the server ran and put back after it; a server without one left it alone.
        QFile ini(demo.filePath("quorvel.ini"));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QCOMPARE(ini.readAll(), options);
    }

private:
    DemoServer m_server;
};

QTEST_GUILESS_MAIN(TestDemoLock)
#include "test_demolock.moc"
