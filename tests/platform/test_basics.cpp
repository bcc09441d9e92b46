// The platform facilities both programs share: folders, named locks and process starts.
#include "platform/namedmutex.h"
#include "platform/paths.h"
#include "platform/processstart.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An environment variable as it was when made, put back when it goes: unset again when it was unset (an empty
// value is not the same to the code that reads it).
class SavedVariable
{
public:
    // Records whether the variable was set as well as its value, because qgetenv gives an empty
    // array both for an unset variable and for one set to empty, and only m_wasSet tells the
    // destructor which of the two to restore.
    explicit SavedVariable(const char *name)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_value(qgetenv(name))
    {
    }
    // Runs on every exit from the enclosing block, including the early return of a failed QVERIFY
    // or QCOMPARE, so a test that fails midway still leaves the environment as it found it.
    ~SavedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_value);
        else
            qunsetenv(m_name);
    }
    // Copies are refused so that each saved variable is put back by exactly one destructor.
    SavedVariable(const SavedVariable &) = delete;
    SavedVariable &operator=(const SavedVariable &) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char *m_name;
    bool m_wasSet;
    QByteArray m_value;
};

} // namespace

// QTest runs these slots in the order they are declared. The first two set XDG_CACHE_HOME and
// leave it set for the slots after them, while the later slots that depend on the variable save
// and restore it around their own changes.
class TestBasics : public QObject
{
    Q_OBJECT

private slots:
    void privateTempFolderIsCreatedPrivate();
    void privateTempFolderRefusesFolderOthersCanWrite();
    void executableFolderIsThisBinary();
    void createDirectoryIsOneLevel();
    void copyFileOverwrites();
    void lockFolderIgnoresEnvironment_data();
    void lockFolderIgnoresEnvironment();
    void namedMutexExcludesSecondHolder();
    void namedMutexIsReleasedWithProcess();
    void namedMutexRejectsPathNames();
    void namedMutexNamesWhatFailed_data();
    void namedMutexNamesWhatFailed();
    void lockTableLineNamesItsTaker_data();
    void lockTableLineNamesItsTaker();
    void startProcessPassesOneArgument_data();
    void startProcessPassesOneArgument();
    void startProcessReportsMissingFile();
    void unwaitedStartLeavesNoZombie();
};

// With XDG_CACHE_HOME at <HOME>/cache-a, the folder is expected as "<HOME>/cache-a/tmp/", with a
// trailing slash, and it must exist on disk with owner-only permissions.
void TestBasics::privateTempFolderIsCreatedPrivate()
{
    const QString cache = QDir::homePath() + "/cache-a";
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    const QString folder = QString::fromStdWString(platform::privateTempFolder());
    QCOMPARE(folder, cache + "/tmp/");
    struct stat st
    {
    };
    QCOMPARE(stat(QFile::encodeName(folder).constData(), &st), 0);
    // The mask drops the file type and the setuid, setgid and sticky bits, leaving only rwx for
    // owner, group and others.
    QCOMPARE(st.st_mode & 0777, 0700u);
}

// A tmp folder that already exists with mode 0777 is refused with an empty path rather than used.
void TestBasics::privateTempFolderRefusesFolderOthersCanWrite()
{
    const QString cache = QDir::homePath() + "/cache-b";
    QVERIFY(QDir().mkpath(cache + "/tmp"));
    chmod(QFile::encodeName(cache + "/tmp").constData(), 0777);
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    QVERIFY(platform::privateTempFolder().empty());
}

// applicationDirPath has no trailing slash, so executableFolder must return none either, unlike
// privateTempFolder.
void TestBasics::executableFolderIsThisBinary()
{
    QCOMPARE(QString::fromStdWString(platform::executableFolder()), QCoreApplication::applicationDirPath());
}

// Only one level is made: a/b fails while a is missing, and a second call for an existing a also
// returns false, although the folder is there.
void TestBasics::createDirectoryIsOneLevel()
{
    QTemporaryDir dir;
    const std::wstring base = dir.path().toStdWString();
    QVERIFY(!platform::createDirectory(base + L"/a/b"));
    QVERIFY(platform::createDirectory(base + L"/a"));
    QVERIFY(!platform::createDirectory(base + L"/a"));
    QVERIFY(platform::folderExists(base + L"/a"));
}

// "new" (3 bytes) copied over "old and longer" (14 bytes) must read back as exactly "new", so the
// target is truncated rather than written over in place; a missing source returns false.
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

// The mode column is used only when runtimeDir is set; the relative path is made by mkpath
// relative to the current working directory.
void TestBasics::lockFolderIgnoresEnvironment_data()
{
    QTest::addColumn<QString>("runtimeDir"); // "" unsets the variable
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("cacheHome"); // "" unsets the variable
    const QString home = QDir::homePath();
    QTest::newRow("private runtime folder") << home + "/run-private" << 0700 << home + "/cache-locks";
    QTest::newRow("runtime unset") << QString() << 0 << home + "/cache-locks";
    QTest::newRow("runtime folder others may write") << home + "/run-shared" << 0777 << home + "/cache-locks";
    QTest::newRow("relative runtime path") << QStringLiteral("run-relative") << 0700 << home + "/cache-locks";
    QTest::newRow("another cache folder") << home + "/run-private" << 0700 << home + "/cache-other";
    QTest::newRow("cache unset") << QString() << 0 << QString();
}

// Every start with this HOME must meet in one folder, so neither variable, whatever it holds, moves a lock.
void TestBasics::lockFolderIgnoresEnvironment()
{
    QFETCH(QString, runtimeDir);
    QFETCH(int, mode);
    QFETCH(QString, cacheHome);
    QString homeFolder;
    QString sessionFolder;
    {
        // The variables are changed only inside this block; both SavedVariables restore them
        // before the comparisons below run.
        const SavedVariable runtimeBefore("XDG_RUNTIME_DIR");
        const SavedVariable cacheBefore("XDG_CACHE_HOME");
        if (runtimeDir.isEmpty()) {
            qunsetenv("XDG_RUNTIME_DIR");
        } else {
            QVERIFY(QDir().mkpath(runtimeDir));
            QCOMPARE(chmod(QFile::encodeName(runtimeDir).constData(), static_cast<mode_t>(mode)), 0);
            qputenv("XDG_RUNTIME_DIR", runtimeDir.toUtf8());
        }
        if (cacheHome.isEmpty())
            qunsetenv("XDG_CACHE_HOME");
        else
            qputenv("XDG_CACHE_HOME", cacheHome.toUtf8());
        // Both folders are read while the changed variables are in effect.
        homeFolder = QString::fromStdWString(platform::homeLockFolder());
        sessionFolder = QString::fromStdWString(platform::sessionLockFolder());
    }
    // The expected folders are the same for every row, which is what shows that neither variable
    // moved them; the session folder may be empty when this user has none.
    QCOMPARE(homeFolder, testfiles::userLockFolder());
    QCOMPARE(sessionFolder, testfiles::sessionLockFolder());
    struct stat st
    {
    };
    QCOMPARE(stat(QFile::encodeName(homeFolder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
}

// The first holder gets the lock and sees no earlier one; the second fails, sees that the lock
// already existed and holds nothing, and takes the lock once the first one closes it.
void TestBasics::namedMutexExcludesSecondHolder()
{
    platform::NamedMutex first;
    QVERIFY(first.create(L"QuorvelTestLock"));
    QVERIFY(!first.alreadyExisted());

    // A start with other XDG folders is still the same user with the same HOME.
    platform::NamedMutex second;
    {
        const SavedVariable cacheBefore("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", QFile::encodeName(QDir::homePath() + "/cache-second"));
        QVERIFY(!second.create(L"QuorvelTestLock"));
    }
    QVERIFY(second.alreadyExisted());
    QVERIFY(!second.isHeld());

    first.close();
    QVERIFY(second.create(L"QuorvelTestLock"));
    QVERIFY(!second.alreadyExisted());
}

void TestBasics::namedMutexIsReleasedWithProcess()
{
    // The child takes the lock and ends through _exit, so the NamedMutex destructor never runs and
    // only the end of the process can release the lock; the exit status reports whether it was
    // held.
    const pid_t child = fork();
    if (child == 0) {
        platform::NamedMutex held;
        held.create(L"QuorvelChildLock");
        _exit(held.isHeld() ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Succeeds only if the dead child's lock was released.
    platform::NamedMutex after;
    QVERIFY(after.create(L"QuorvelChildLock"));
}

// A name with a path step and an empty name are both refused, and the refusal is not reported as
// an existing holder.
void TestBasics::namedMutexRejectsPathNames()
{
    platform::NamedMutex lock;
    QVERIFY(!lock.create(L"../escape"));
    QVERIFY(!lock.alreadyExisted());
    QVERIFY(!lock.create(L""));
}

// The named text has %1 replaced by the full home path, for example "the folder
// /home/u/home-shared/.cache/tmp".
void TestBasics::namedMutexNamesWhatFailed_data()
{
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("blocker"); // what stands in the way, under home
    QTest::addColumn<QString>("named"); // what the failure names, under home
    QTest::newRow("folder others may write")
        << QStringLiteral("home-shared") << QStringLiteral(".cache/tmp") << QStringLiteral("the folder %1/.cache/tmp");
    QTest::newRow("folder is a file") << QStringLiteral("home-file") << QStringLiteral(".cache")
                                      << QStringLiteral("the folder %1/.cache/tmp");
    QTest::newRow("lock file cannot be opened")
        << QStringLiteral("home-open") << QStringLiteral(".cache/tmp/QuorvelNamedLock.lock/")
        << QStringLiteral("cannot open %1/.cache/tmp/QuorvelNamedLock.lock");
}

// The warning that a client gives without a lock says which folder or file failed, and how.
void TestBasics::namedMutexNamesWhatFailed()
{
    // With a session lock folder the lock goes there, so breaking the folders under HOME would not
    // make create fail.
    if (!testfiles::sessionLockFolder().isEmpty())
        QSKIP("this user's session folder takes the lock; a failure under HOME leaves it held");
    QFETCH(QString, home);
    QFETCH(QString, blocker);
    QFETCH(QString, named);
    home = QDir::homePath() + "/" + home;
    const QString path = home + "/" + blocker;
    // A trailing '/' makes a directory where the lock file goes, so it cannot be opened as a file;
    // ".cache" becomes a plain file where the folder tree must start; otherwise the tmp folder is
    // made writable by all.
    if (blocker.endsWith(QLatin1Char('/'))) {
        QVERIFY(QDir().mkpath(path));
    } else if (blocker == ".cache") {
        QVERIFY(QDir().mkpath(home));
        QVERIFY(testfiles::write(path, "not a folder"));
    } else {
        QVERIFY(QDir().mkpath(path));
        QCOMPARE(chmod(QFile::encodeName(path).constData(), 0777), 0);
    }
    platform::NamedMutex lock;
    bool created = false;
    {
        // HOME is changed only around create, so the real HOME is back before the checks.
        const SavedVariable homeBefore("HOME");
        qputenv("HOME", QFile::encodeName(home));
        created = lock.create(L"QuorvelNamedLock");
    }
    QVERIFY(!created);
    QVERIFY(!lock.alreadyExisted());
    // startsWith allows the failure to add detail after the named folder or file; on a mismatch,
    // the actual text is printed.
    QVERIFY2(QString::fromStdString(lock.failure()).startsWith(named.arg(home)), lock.failure().c_str());
}

void TestBasics::lockTableLineNamesItsTaker_data()
{
    QTest::addColumn<QString>("change"); // how the kernel's line for the lock is changed
    QTest::addColumn<bool>("named");
    QTest::newRow("the file's own line") << QString() << true;
    QTest::newRow("same inode number on another device") << QStringLiteral("device") << false;
    QTest::newRow("another inode on the same device") << QStringLiteral("inode") << false;
    QTest::newRow("a waiter's line") << QStringLiteral("waiter") << false;
    QTest::newRow("a POSIX lock") << QStringLiteral("posix") << false;
}

// The line that the kernel writes for an flock that a child holds on a real file names the child; the same line
// as another lock's would read names no one, so another updater is never named for a lock on another file.
void TestBasics::lockTableLineNamesItsTaker()
{
    QFETCH(QString, change);
    QFETCH(bool, named);
    // The lock file lives under HOME; its stat gives the device and inode that /proc/locks shows
    // for it.
    const QString path = QDir::homePath() + "/taken.lock";
    QVERIFY(testfiles::write(path, QByteArray()));
    struct stat file
    {
    };
    QCOMPARE(stat(QFile::encodeName(path).constData(), &file), 0);
    // flock -n takes an exclusive flock on the file without waiting and keeps it while sleep runs,
    // for up to 60 seconds.
    QProcess holder;
    holder.start(
        QStringLiteral("flock"), { QStringLiteral("-n"), path, QStringLiteral("sleep"), QStringLiteral("60") });
    QVERIFY(holder.waitForStarted());
    // The identity in the form /proc/locks uses, major and minor as two-digit hex: device 8:1,
    // inode 1234 gives "08:01:1234".
    const QString where = QString::asprintf(
        "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev), static_cast<unsigned long long>(file.st_ino));
    // Each field is matched between spaces, so pid 12 does not match a line for pid 123 and an
    // inode is not matched by a prefix.
    const auto holderLine = [&holder, &where] {
        std::ifstream table("/proc/locks");
        std::string line;
        while (std::getline(table, line)) {
            const QString text = QString::fromStdString(line);
            if (text.contains(QStringLiteral(" FLOCK "))
                && text.contains(" " + QString::number(holder.processId()) + " ") && text.contains(" " + where + " "))
                return text;
        }
        return QString();
    };
    // flock may not yet hold the lock when the process has started, so the line is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!holderLine().isEmpty(), 20000);
    QString line = holderLine();

    // Each change makes the line describe some other lock: another device, another inode, a
    // blocked waiter (whose line carries "->" after the number, so "1: FLOCK" becomes "1: ->
    // FLOCK"), or a POSIX lock.
    if (change == QLatin1String("device"))
        line.replace(" " + where + " ",
            QString::asprintf(" %02x:%02x:%llu ", major(file.st_dev) + 1, minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino)));
    else if (change == QLatin1String("inode"))
        line.replace(" " + where + " ",
            QString::asprintf(" %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino) + 1));
    else if (change == QLatin1String("waiter"))
        line.replace(QRegularExpression(QStringLiteral("^(\\d+:) ")), QStringLiteral("\\1 -> "));
    else if (change == QLatin1String("posix"))
        line.replace(QStringLiteral(" FLOCK "), QStringLiteral(" POSIX "));
    // A change that matched nothing would leave the holder's real line, and this reports that with
    // the line itself.
    QVERIFY2(change.isEmpty() || line != holderLine(), qPrintable(line));

    // Gets the line, the inode and the devices to accept, and returns the pid holding the lock, or
    // 0 when the line is not this file's flock.
    const pid_t taker = platform::flockTakerIn(line.toStdString(), file.st_ino, { file.st_dev });
    QCOMPARE(taker, named ? static_cast<pid_t>(holder.processId()) : pid_t(0));
    holder.kill();
    holder.waitForFinished();
}

// The parameter string must reach the program as a single argument: "a b; rm -rf x" is neither
// split at spaces nor run by a shell.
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
    // The script exits with its argument count, so the exit code reports how many arguments
    // arrived; an empty parameter string must give 0, not one empty argument.
    const QString script = dir.filePath("count.sh");
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nexit $#\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The last argument asks to wait for the program, which is what makes exitCode available.
    const auto result
        = platform::startProcess(script.toStdWString(), parameters.toStdWString(), platform::WindowMode::Hidden, true);
    QVERIFY(result.started);
    QCOMPARE(result.exitCode, expectedCount);
}

void TestBasics::startProcessReportsMissingFile()
{
    const auto result = platform::startProcess(L"/nonexistent/program", L"", platform::WindowMode::Shown, true);
    QVERIFY(!result.started);
}

// Unwaited, the child must be reaped elsewhere: waitpid(-1, WNOHANG) returns 0 while an unreaped
// child remains and -1 with ECHILD only once this process has no children at all.
void TestBasics::unwaitedStartLeavesNoZombie()
{
    const auto result = platform::startProcess(L"/bin/true", L"", platform::WindowMode::Shown, false);
    QVERIFY(result.started);
    // The reaper collects the child; afterwards there is nothing left for us to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, 5000);
}

// A QCoreApplication without a GUI is enough, and it provides applicationDirPath for
// executableFolderIsThisBinary.
QTEST_GUILESS_MAIN(TestBasics)
#include "test_basics.moc"
