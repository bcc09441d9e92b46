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
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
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

// The demo script's process, as the leader of a process group of its own, as a login session's programs are.
class DemoProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// The environment of tools/run-demo.sh as the README runs it, in the folder demoDir; without a display unless
// withDisplay, so under an Xvfb of its own, ending with a screenshot.
QProcessEnvironment demoEnvironment(const QString &demoDir, bool withDisplay = false)
{
    QProcessEnvironment env = ClientInstall::environment();
    if (!withDisplay)
        env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("BUILD_DIR"), QStringLiteral(QUORVEL_BINARY_DIR));
    env.insert(QStringLiteral("DEMO_DIR"), demoDir);
    return env;
}

void startDemo(QProcess &run, const QProcessEnvironment &env)
{
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("bash"), { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/run-demo.sh") });
}

// The processes whose command line holds every one of the texts, or whose executable is the file.
QList<pid_t> processesWith(const QStringList &texts, const QString &executable = QString())
{
    QList<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isNumber = false;
        const pid_t pid = entry.toInt(&isNumber);
        if (!isNumber)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // Its arguments are parted by NULs, where a QByteArray's text would end.
        const QString command = cmdline.open(QIODevice::ReadOnly)
            ? QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' '))
            : QString();
        bool all = !command.isEmpty();
        for (const QString &text : texts)
            all = all && command.contains(text);
        const bool isFile = !executable.isEmpty()
            && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() == executable;
        if ((!texts.isEmpty() && all) || isFile)
            found << pid;
    }
    return found;
}

// Ended, or ended and not yet waited for by its parent.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// tools/run-demo.sh as the README runs it, without a display, in the folder demoDir; pythonPath, when given,
// comes first in its interpreters' module path.
DemoRun runDemo(const QString &demoDir, const QString &pythonPath = QString())
{
    QProcessEnvironment env = demoEnvironment(demoDir);
    if (!pythonPath.isEmpty())
        env.insert(QStringLiteral("PYTHONPATH"), pythonPath);
    QProcess run;
    startDemo(run, env);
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

    void demoGivesBackWhatItTook_data()
    {
        QTest::addColumn<QString>("end"); // what ends the demo once its client has loaded the page
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said"); // a line the demo writes
        // The client is ended by the test once the server is gone, as its user closes it.
        QTest::newRow("server killed first")
            << "server killed" << 1
            << QStringLiteral("the demo server had ended before the demo did (killed by SIGKILL); see ");
        QTest::newRow("SIGTERM to the process group, as at a logout")
            << "process group terminated" << 143 << QStringLiteral("the demo was stopped by SIGTERM");
    }

    // A demo on the display whose server ends before the demo does, or that ends with every process of its
    // group: whatever ended first, the options file gets back the start_url it held, byte for byte, and the
    // demo says what ended.
    void demoGivesBackWhatItTook()
    {
        QFETCH(QString, end);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        if (!missingDemoTool().isEmpty())
            QSKIP(qPrintable("needs " + missingDemoTool()));
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("needs a display for the demo's client window");
        QTemporaryDir demo;
        const QByteArray options = "[setting]\nstart_url=http://kept.example/\nloglevel=0\n";
        QVERIFY(writeText(demo.filePath("quorvel.ini"), options));

        DemoProcess run;
        startDemo(run, demoEnvironment(demo.path(), true));
        QVERIFY(run.waitForStarted(10000));
        // A case that fails half way ends what the demo started, so that the next finds no client of this user.
        const pid_t group = pid_t(run.processId());
        const auto endGroup = qScopeGuard([&] {
            if (run.state() != QProcess::NotRunning) {
                ::kill(-group, SIGTERM);
                run.waitForFinished(60000);
            }
        });
        QString output;
        auto pageLoaded = [&] {
            output += QString::fromUtf8(run.readAll());
            return testfiles::read(demo.filePath("server.log")).contains("\"GET / HTTP")
                || run.state() == QProcess::NotRunning;
        };
        QTRY_VERIFY_WITH_TIMEOUT(pageLoaded(), 280000);
        QVERIFY2(run.state() == QProcess::Running, qPrintable(output));

        const QString client = QFileInfo(demo.filePath("QuorvelClient")).canonicalFilePath();
        if (end == QLatin1String("server killed")) {
            const QList<pid_t> servers
                = processesWith({ QStringLiteral("tools/demo/server.py"), demo.filePath("qwebchannel.js") });
            QCOMPARE(servers.size(), 1);
            QCOMPARE(::kill(servers.first(), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(hasEnded(servers.first()), 20000);
            const QList<pid_t> clients = processesWith({}, client);
            QCOMPARE(clients.size(), 1);
            QCOMPARE(::kill(clients.first(), SIGTERM), 0);
        } else {
            QCOMPARE(::kill(-group, SIGTERM), 0);
        }
        QVERIFY2(run.waitForFinished(120000), qPrintable(output));
        output += QString::fromUtf8(run.readAll());
        QCOMPARE(testfiles::read(demo.filePath("quorvel.ini")), options);
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == exitCode, qPrintable(output));
        const QStringList lines = output.split(QLatin1Char('\n'));
        QVERIFY2(!lines.filter(said).isEmpty(), qPrintable(output));
        QVERIFY2(
            lines.contains("start_url in " + demo.filePath("quorvel.ini") + " is put back as it was before the demo"),
            qPrintable(output));
        QVERIFY(processesWith({}, client).isEmpty());
    }

private:
    DemoServer m_server;
};

QTEST_GUILESS_MAIN(TestDemoLock)
#include "test_demolock.moc"
