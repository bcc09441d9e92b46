// The process list of this user and termination: names from the executable, the very file by device and inode,
// never the caller itself.
#include "platform/processlist.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

class TestProcessList : public QObject
{
    Q_OBJECT
private slots:
    void listsChildByExecutableNameNotSelf();
    void terminatesOnlyProcessesOfThatFile();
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
    QTest::qWait(200); // the exec -a child replaces its shell

    int ended = -1;
    QVERIFY(platform::terminateProcessesOf(installed.toStdWString(), &ended));
    QCOMPARE(ended, 3);
    for (size_t i = 0; i < children.size(); ++i) {
        const bool shouldEnd = cases[int(i)].shouldEnd;
        QVERIFY2(children[i]->waitForFinished(shouldEnd ? 5000 : 300) == shouldEnd, qPrintable(cases[int(i)].program));
        if (shouldEnd)
            QCOMPARE(children[i]->exitStatus(), QProcess::CrashExit);
        children[i]->kill();
        children[i]->waitForFinished();
    }

    // A file that is not there ends nothing; the caller never ends itself.
    QVERIFY(!platform::terminateProcessesOf(dir.filePath("install/missing").toStdWString(), &ended));
    QCOMPARE(ended, 0);
    QVERIFY(platform::terminateProcessesOf(QFile::symLinkTarget("/proc/self/exe").toStdWString(), &ended));
    QCOMPARE(ended, 0);
}

QTEST_GUILESS_MAIN(TestProcessList)
#include "test_processlist.moc"
