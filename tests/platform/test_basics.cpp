// The platform facilities both programs share: folders, named locks and process starts.
#include "platform/namedmutex.h"
#include "platform/paths.h"
#include "platform/processstart.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestBasics : public QObject
{
    Q_OBJECT

private slots:
    void privateTempFolderIsCreatedPrivate();
    void privateTempFolderRefusesFolderOthersCanWrite();
    void executableFolderIsThisBinary();
    void createDirectoryIsOneLevel();
    void copyFileOverwrites();
    void lockFolderIgnoresRuntimeVariable_data();
    void lockFolderIgnoresRuntimeVariable();
    void namedMutexExcludesSecondHolder();
    void namedMutexIsReleasedWithProcess();
    void namedMutexRejectsPathNames();
    void startProcessPassesOneArgument_data();
    void startProcessPassesOneArgument();
    void startProcessReportsMissingFile();
    void unwaitedStartLeavesNoZombie();

};

void TestBasics::privateTempFolderIsCreatedPrivate()
{
    const QString cache = QDir::homePath() + "/cache-a";
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    const QString folder = QString::fromStdWString(platform::privateTempFolder());
    QCOMPARE(folder, cache + "/tmp/");
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

void TestBasics::privateTempFolderRefusesFolderOthersCanWrite()
{
    const QString cache = QDir::homePath() + "/cache-b";
    QVERIFY(QDir().mkpath(cache + "/tmp"));
    chmod(QFile::encodeName(cache + "/tmp").constData(), 0777);
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    QVERIFY(platform::privateTempFolder().empty());
}

void TestBasics::executableFolderIsThisBinary()
{
    QCOMPARE(QString::fromStdWString(platform::executableFolder()), QCoreApplication::applicationDirPath());
}

void TestBasics::createDirectoryIsOneLevel()
{
    QTemporaryDir dir;
    const std::wstring base = dir.path().toStdWString();
    QVERIFY(!platform::createDirectory(base + L"/a/b"));
    QVERIFY(platform::createDirectory(base + L"/a"));
    QVERIFY(!platform::createDirectory(base + L"/a"));
    QVERIFY(platform::folderExists(base + L"/a"));
}

void TestBasics::copyFileOverwrites()
{
    QTemporaryDir dir;
    QFile from(dir.filePath("from"));
    QVERIFY(from.open(QIODevice::WriteOnly));
    from.write("new");
    from.close();
    QFile to(dir.filePath("to"));
    QVERIFY(to.open(QIODevice::WriteOnly));
    to.write("old and longer");
    to.close();
    QVERIFY(platform::copyFile(from.fileName().toStdWString(), to.fileName().toStdWString()));
    QVERIFY(to.open(QIODevice::ReadOnly));
    QCOMPARE(to.readAll(), QByteArray("new"));
    QVERIFY(!platform::copyFile(dir.filePath("missing").toStdWString(), to.fileName().toStdWString()));
}

void TestBasics::lockFolderIgnoresRuntimeVariable_data()
{
    QTest::addColumn<QString>("runtimeDir"); // "" unsets the variable
    QTest::addColumn<int>("mode");
    const QString home = QDir::homePath();
    QTest::newRow("private folder of this user") << home + "/run-private" << 0700;
    QTest::newRow("unset") << QString() << 0;
    QTest::newRow("folder others may write") << home + "/run-shared" << 0777;
    QTest::newRow("relative path") << QStringLiteral("run-relative") << 0700;
}

// Every start of the user must meet in one folder, so the variable, whatever it holds, moves no lock.
void TestBasics::lockFolderIgnoresRuntimeVariable()
{
    QFETCH(QString, runtimeDir);
    QFETCH(int, mode);
    const QString cache = QDir::homePath() + "/cache-locks";
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    const QByteArray before = qgetenv("XDG_RUNTIME_DIR");
    if (runtimeDir.isEmpty()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        QVERIFY(QDir().mkpath(runtimeDir));
        QCOMPARE(chmod(QFile::encodeName(runtimeDir).constData(), static_cast<mode_t>(mode)), 0);
        qputenv("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
    }
    const QString folder = QString::fromStdWString(platform::runtimeFolder());
    qputenv("XDG_RUNTIME_DIR", before);
    QCOMPARE(folder, testfiles::userLockFolder(cache));
}

void TestBasics::namedMutexExcludesSecondHolder()
{
    platform::NamedMutex first;
    QVERIFY(first.create(L"QuorvelTestLock"));
    QVERIFY(!first.alreadyExisted());

    platform::NamedMutex second;
    QVERIFY(!second.create(L"QuorvelTestLock"));
    QVERIFY(second.alreadyExisted());

    first.close();
    QVERIFY(second.create(L"QuorvelTestLock"));
    QVERIFY(!second.alreadyExisted());
}

void TestBasics::namedMutexIsReleasedWithProcess()
{
    const pid_t child = fork();
    if (child == 0) {
        platform::NamedMutex held;
        held.create(L"QuorvelChildLock");
        _exit(held.isHeld() ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    platform::NamedMutex after;
    QVERIFY(after.create(L"QuorvelChildLock"));
}

void TestBasics::namedMutexRejectsPathNames()
{
    platform::NamedMutex lock;
    QVERIFY(!lock.create(L"../escape"));
    QVERIFY(!lock.alreadyExisted());
    QVERIFY(!lock.create(L""));
}

void TestBasics::startProcessPassesOneArgument_data()
{
    QTest::addColumn<QString>("parameters");
    QTest::addColumn<int>("expectedCount");
    QTest::newRow("none") << QString() << 0;
    QTest::newRow("one word") << QString("/S") << 1;
    QTest::newRow("spaces stay one argument") << QString("a b; rm -rf x") << 1;
}

void TestBasics::startProcessPassesOneArgument()
{
    QFETCH(QString, parameters);
    QFETCH(int, expectedCount);
    QTemporaryDir dir;
    const QString script = dir.filePath("count.sh");
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit $#\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const auto result = platform::startProcess(script.toStdWString(), parameters.toStdWString(),
                                               platform::WindowMode::Hidden, true);
    QVERIFY(result.started);
    QCOMPARE(result.exitCode, expectedCount);
}

void TestBasics::startProcessReportsMissingFile()
{
    const auto result = platform::startProcess(L"/nonexistent/program", L"", platform::WindowMode::Shown, true);
    QVERIFY(!result.started);
}

void TestBasics::unwaitedStartLeavesNoZombie()
{
    const auto result = platform::startProcess(L"/bin/true", L"", platform::WindowMode::Shown, false);
    QVERIFY(result.started);
    // The reaper collects the child; afterwards there is nothing left for us to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, 5000);
}

QTEST_GUILESS_MAIN(TestBasics)
#include "test_basics.moc"
