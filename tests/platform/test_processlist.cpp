// The process list of this user and termination: names from the executable, never the caller itself.
#include "platform/processlist.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

class TestProcessList : public QObject
{
    Q_OBJECT
private slots:
    void listsChildByExecutableNameNotSelf();
    void terminatesChildButNeverSelf();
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

void TestProcessList::terminatesChildButNeverSelf()
{
    QProcess child;
    child.start("/bin/sleep", { "30" });
    QVERIFY(child.waitForStarted());
    QVERIFY(platform::terminateProcess(pid_t(child.processId())));
    QVERIFY(child.waitForFinished(5000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    QVERIFY(!platform::terminateProcess(getpid()));
    QVERIFY(!platform::terminateProcess(0));
    QVERIFY(!platform::terminateProcess(-1));
    if (getuid() != 0)
        QVERIFY(!platform::terminateProcess(1)); // init belongs to another user
}

QTEST_GUILESS_MAIN(TestProcessList)
#include "test_processlist.moc"
