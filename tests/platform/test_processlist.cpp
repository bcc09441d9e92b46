// The process list of this user and the end of a program's processes: names from the executable, the very file by
// device and inode, never the caller itself; SIGTERM first and a wait until they are gone, SIGKILL after the grace.
#include "platform/processlist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

class TestProcessList : public QObject
{
    Q_OBJECT
private slots:
    void listsChildByExecutableNameNotSelf();
    void terminatesOnlyProcessesOfThatFile();
    void waitsUntilGoneThenKills_data();
    void waitsUntilGoneThenKills();
    void lateClientsGetARoundOfTheirOwn_data();
    void lateClientsGetARoundOfTheirOwn();
};

static bool listed(pid_t pid, std::wstring *name = nullptr)
{
    std::vector<platform::ProcessEntry> processes;
    if (!platform::listOwnProcesses(processes))
        return false;
    for (const auto &p : processes) {
        if (p.pid == pid) {
            if (name)
                *name = p.exeName;
            return true;
        }
    }
    return false;
}

static QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// How many processes of this user run the very file at path (by device and inode), as the end of its processes
// finds them. A shell's fork counts until it has run its exec.
static int processesRunning(const QString &path)
{
    struct stat wanted
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &wanted) != 0)
        return 0;
    int count = 0;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        struct stat exe
        {
        };
        if (::stat(QFile::encodeName("/proc/" + pid + "/exe").constData(), &exe) == 0 && exe.st_dev == wanted.st_dev
            && exe.st_ino == wanted.st_ino)
            ++count;
    }
    return count;
}

static void killListedChild(const QString &pidFile)
{
    const qint64 pid = QString::fromLatin1(readAll(pidFile)).trimmed().toLongLong();
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
}

void TestProcessList::listsChildByExecutableNameNotSelf()
{
    // A name longer than the 15 characters that /proc/PID/comm keeps.
    QTemporaryDir dir;
    const QString exe = dir.filePath("QuorvelVeryLongProcessName");
    QVERIFY(QFile::copy("/bin/sleep", exe));
    QProcess child;
    child.start(exe, { "30" });
    QVERIFY(child.waitForStarted());
    std::wstring name;
    QVERIFY(listed(pid_t(child.processId()), &name));
    QCOMPARE(QString::fromStdWString(name), QStringLiteral("QuorvelVeryLongProcessName"));

    // Replacing the file on disk must not hide the running process behind the kernel's "(deleted)" mark.
    QVERIFY(QFile::remove(exe));
    QVERIFY(listed(pid_t(child.processId()), &name));
    QCOMPARE(QString::fromStdWString(name), QStringLiteral("QuorvelVeryLongProcessName"));

    QVERIFY(!listed(getpid()));
    child.kill();
    child.waitForFinished();
}

void TestProcessList::terminatesOnlyProcessesOfThatFile()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("install")) && QDir().mkpath(dir.filePath("elsewhere")));
    const QString installed = dir.filePath("install/QuorvelClient");
    QVERIFY(QFile::copy("/bin/sleep", installed));
    // The same bytes under the same name in another folder, the name in other letter case, a process that only
    // calls itself by the installed path, and a hard link, which is the installed file itself.
    QVERIFY(QFile::copy("/bin/sleep", dir.filePath("elsewhere/QuorvelClient")));
    QVERIFY(QFile::copy("/bin/sleep", dir.filePath("install/quorvelclient")));
    QVERIFY(::link(QFile::encodeName(installed).constData(),
                QFile::encodeName(dir.filePath("elsewhere/linked")).constData())
        == 0);

    struct Child
    {
        QString program;
        QStringList arguments;
        bool shouldEnd;
    };
    const QList<Child> cases {
        { installed, { "30" }, true },
        { installed, { "30" }, true },
        { dir.filePath("elsewhere/linked"), { "30" }, true },
        { dir.filePath("elsewhere/QuorvelClient"), { "30" }, false },
        { dir.filePath("install/quorvelclient"), { "30" }, false },
        { "bash", { "-c", "exec -a '" + installed + "' sleep 30" }, false },
    };
    std::vector<std::unique_ptr<QProcess>> children;
    for (const Child &c : cases) {
        children.push_back(std::make_unique<QProcess>());
        children.back()->start(c.program, c.arguments);
        QVERIFY(children.back()->waitForStarted());
    }
    // The exec -a child has replaced its shell once its first argument is the installed path.
    const QString impostorCommandLine = QStringLiteral("/proc/%1/cmdline").arg(children.back()->processId());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(impostorCommandLine).startsWith(QFile::encodeName(installed) + '\0'), 20000);

    platform::EndedProcesses report;
    QVERIFY(platform::endProcessesOf(installed.toStdWString(), 5000, &report));
    QCOMPARE(report.asked, 3);
    QCOMPARE(report.killed, 0);
    QVERIFY(report.remaining.empty());
    for (size_t i = 0; i < children.size(); ++i) {
        const bool shouldEnd = cases[int(i)].shouldEnd;
        QVERIFY2(children[i]->waitForFinished(shouldEnd ? 5000 : 300) == shouldEnd, qPrintable(cases[int(i)].program));
        if (shouldEnd)
            QCOMPARE(children[i]->exitStatus(), QProcess::CrashExit);
        children[i]->kill();
        children[i]->waitForFinished();
    }

    // A file that is not there ends nothing; the caller never ends itself.
    QVERIFY(!platform::endProcessesOf(dir.filePath("install/missing").toStdWString(), 5000, &report));
    QCOMPARE(report.asked, 0);
    QVERIFY(platform::endProcessesOf(QFile::symLinkTarget("/proc/self/exe").toStdWString(), 5000, &report));
    QCOMPARE(report.asked, 0);
}

// Gone: exited, whether or not its parent has reaped it yet.
static bool gone(qint64 pid)
{
    const QByteArray text = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    if (text.isEmpty())
        return true;
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

void TestProcessList::waitsUntilGoneThenKills_data()
{
    // The installed file is a copy of copyOf; the process started is it, or a shell that starts it.
    QTest::addColumn<QString>("copyOf");
    QTest::addColumn<bool>("throughShell");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("graceMs");
    QTest::addColumn<int>("killed");

    // Takes a second to save on SIGTERM: the call returns only after it has ended. Its one child runs another
    // file, and no fork of the installed file lingers before its exec.
    QTest::newRow("saves, then ends") << "/bin/bash" << false
                                      << "sleep 30 & echo $! > \"$0.child\"; "
                                         "trap 'sleep 1; echo saved > \"$0.saved\"; exit 0' TERM; "
                                         ": > \"$0.ready\"; wait"
                                      << 20000 << 0;
    // SIGTERM ignored across the exec: SIGKILL once the grace has passed.
    QTest::newRow("ignores SIGTERM") << "/bin/sleep" << true << "trap '' TERM; : > \"$0.ready\"; exec \"$0\" 30" << 1500
                                     << 1;
    // Its parent is a process that never reaps it: the zombie is gone, so no SIGKILL and no wait for the grace.
    QTest::newRow("zombie of another parent")
        << "/bin/sleep" << true << "\"$0\" 30 & : > \"$0.ready\"; exec sleep 30" << 60000 << 0;
}

void TestProcessList::waitsUntilGoneThenKills()
{
    QFETCH(QString, copyOf);
    QFETCH(bool, throughShell);
    QFETCH(QString, script);
    QFETCH(int, graceMs);
    QFETCH(int, killed);

    QTemporaryDir dir;
    const QString installed = dir.filePath("QuorvelClient");
    QVERIFY(QFile::copy(copyOf, installed));
    QProcess child;
    if (throughShell)
        child.start("/bin/sh", { "-c", script, installed });
    else
        child.start(installed, { "-c", script, installed });
    QVERIFY(child.waitForStarted());
    // The script has set its traps and started its child, and the one process to end runs the installed file:
    // after its exec, if any, and with no fork of it still before its own exec.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installed + ".ready") && processesRunning(installed) == 1, 20000);

    platform::EndedProcesses report;
    QVERIFY(platform::endProcessesOf(installed.toStdWString(), graceMs, &report));
    QCOMPARE(report.asked, 1);
    QCOMPARE(report.killed, killed);
    QVERIFY(report.remaining.empty());
    const bool direct = !throughShell || killed;
    if (direct) {
        QVERIFY(gone(child.processId()));
        QVERIFY(child.waitForFinished(5000));
        QCOMPARE(child.exitStatus(), killed ? QProcess::CrashExit : QProcess::NormalExit);
        QCOMPARE(QFile::exists(installed + ".saved"), !killed && !throughShell);
    }
    killListedChild(installed + ".child");
    child.kill();
    child.waitForFinished();
}

void TestProcessList::lateClientsGetARoundOfTheirOwn_data()
{
    // Each client starts once the one before it has been sent SIGTERM, so while the call waits for that one.
    // "ignore" notes SIGTERM and goes on; "save" needs 1.5 s to save, then ends.
    QTest::addColumn<QStringList>("clients");
    QTest::addColumn<int>("killed");
    QTest::addColumn<bool>("lastStartedMeanwhile"); // the last one starts after the last round: it is sent nothing
    // The one started late gets the whole grace of its own round: it saves and ends.
    QTest::newRow("late client saves") << QStringList { "ignore", "save" } << 1 << false;
    // The third starts during the second and last round's wait: it still runs, reported as started meanwhile and
    // not as one that outlived SIGTERM and SIGKILL.
    QTest::newRow("client after the last round") << QStringList { "ignore", "ignore", "ignore" } << 2 << true;
}

// The user starts the client again while the call waits for the one before, which ignores SIGTERM.
void TestProcessList::lateClientsGetARoundOfTheirOwn()
{
    QFETCH(QStringList, clients);
    QFETCH(int, killed);
    QFETCH(bool, lastStartedMeanwhile);
    constexpr int kGraceMs = 6000;
    QTemporaryDir dir;
    const QString installed = dir.filePath("QuorvelClient");
    QVERIFY(QFile::copy("/bin/bash", installed));
    // $1 names a client's marker files.
    const QMap<QString, QString> scripts {
        { "ignore",
            "sleep 60 & echo $! > \"$0.$1.child\"; trap ': > \"$0.$1.term\"' TERM; : > \"$0.$1.ready\"; "
            "while :; do wait $!; done" },
        { "save",
            "sleep 60 & echo $! > \"$0.$1.child\"; "
            "trap 'sleep 1.5; echo saved > \"$0.$1.saved\"; exit 0' TERM; : > \"$0.$1.ready\"; wait" },
    };
    std::vector<std::unique_ptr<QProcess>> started;
    const auto start = [&](int i) {
        started.push_back(std::make_unique<QProcess>());
        started.back()->start(installed, { "-c", scripts.value(clients[i]), installed, QString::number(i) });
        return started.back()->waitForStarted();
    };
    const auto marker
        = [&installed](int i, const char *what) { return installed + "." + QString::number(i) + "." + what; };
    QVERIFY(start(0));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker(0, "ready")) && processesRunning(installed) == 1, 20000);

    std::future<std::pair<bool, platform::EndedProcesses>> ending = std::async(std::launch::async, [&installed] {
        platform::EndedProcesses report;
        const bool listed = platform::endProcessesOf(installed.toStdWString(), kGraceMs, &report);
        return std::make_pair(listed, report);
    });
    const auto done = [&ending] { return ending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

    for (int i = 1; i < clients.size(); ++i) {
        // Started once the one before was asked, and ready (its own child past its exec) while that one's round
        // still waits: by then the one before that has been killed.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker(i - 1, "term")), 20000);
        QVERIFY(start(i));
        QTRY_VERIFY_WITH_TIMEOUT(
            (QFile::exists(marker(i, "ready")) && processesRunning(installed) == 2) || done(), 20000);
        QVERIFY2(!done() && started[i - 1]->state() == QProcess::Running,
            "the round ended before the late client was ready: the grace is too short for this machine");
    }

    QTRY_VERIFY_WITH_TIMEOUT(done(), 3 * kGraceMs + 20000);
    const auto [listed, report] = ending.get();
    QVERIFY(listed);
    const int last = int(clients.size()) - 1;
    QCOMPARE(report.asked, lastStartedMeanwhile ? last : last + 1);
    QCOMPARE(report.killed, killed);
    QVERIFY(report.remaining.empty());
    const std::vector<pid_t> meanwhile
        = lastStartedMeanwhile ? std::vector<pid_t> { pid_t(started[last]->processId()) } : std::vector<pid_t> {};
    QCOMPARE(report.startedMeanwhile, meanwhile);
    for (int i = 0; i < clients.size(); ++i) {
        QProcess &client = *started[i];
        if (i == last && lastStartedMeanwhile) {
            QCOMPARE(client.state(), QProcess::Running);
            QVERIFY(!QFile::exists(marker(i, "term")));
            client.kill();
        } else if (clients[i] == QLatin1String("save")) {
            QCOMPARE(readAll(marker(i, "saved")), QByteArray("saved\n"));
            // Already noticed as finished while the events ran, or soon.
            QVERIFY(client.state() == QProcess::NotRunning || client.waitForFinished(5000));
            QCOMPARE(client.exitStatus(), QProcess::NormalExit);
            QCOMPARE(client.exitCode(), 0);
        } else {
            QVERIFY(client.state() == QProcess::NotRunning || client.waitForFinished(5000));
            QCOMPARE(client.exitStatus(), QProcess::CrashExit);
        }
        client.waitForFinished(5000);
        killListedChild(marker(i, "child"));
    }
    QCOMPARE(processesRunning(installed), 0);
}

QTEST_GUILESS_MAIN(TestProcessList)
#include "test_processlist.moc"
