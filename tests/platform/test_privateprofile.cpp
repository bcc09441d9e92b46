/*
 * Checks the options-file routines. On reading, it covers what lookups find: letter case, blanks,
 * quotes, line ends and first match wins. On writing, it covers where a write places a key, how
 * the rest of the file is kept byte for byte, how integers are parsed, and how values are cut to a
 * buffer size. The save tests check that a save replaces the file with a new owner-only inode,
 * writes through a symbolic link to its target, refuses folders, oversized and read-only targets,
 * survives being killed mid-save, and removes only its own stale temporaries. init gives each test
 * a fresh folder and path, and main doubles as the child process that the kill test starts.
 */
#include "platform/privateprofile.h"

#include "ordinaryuser.h"
#include "testfiles.h"
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;

namespace {

// Run as a child of the test with this argument and a path, the program saves the file over and over until it is
// killed: one key's value changes, the rest (as many keys as a few hundred saved logins give) stays.
const char *const kSaveLoopArgument = "--save-loop";
// The number of data_one keys the saving child writes; a loaded file must hold none of them or all
// of them.
constexpr int kLoopKeys = 10000;

// One profile with static storage for the saving child, built on the first call.
PrivateProfile *loopProfile()
{
    static PrivateProfile profile;
    return &profile;
}

// Fills data_one with keys "1" to "10000", then saves in an endless loop in which only
// setting/round changes. It returns 1 when a save fails and otherwise runs until it is killed.
int saveLoop(const char *path)
{
    PrivateProfile *profile = loopProfile();
    for (int i = 1; i <= kLoopKeys; ++i)
        profile->setValue(L"data_one", std::to_wstring(i), std::wstring(96, L'a' + i % 26));
    const std::wstring file = QFile::decodeName(path).toStdWString();
    for (unsigned round = 0;; ++round) {
        profile->setValue(L"setting", L"round", std::to_wstring(round));
        if (!profile->save(file))
            return 1;
    }
}

// Returns the permission bits plus the set-id and sticky bits, or 0 when stat fails.
mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
}

// Returns 0 when stat fails.
ino_t inodeOf(const QString &path)
{
    struct stat st
    {
    };
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Hidden and system entries are included so that dot-named temporaries are seen, and names are
// sorted so comparisons are stable.
QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestPrivateProfile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reads_data();
    void reads();
    void writes_data();
    void writes();
    void readIntegers_data();
    void readIntegers();
    void cutsValuesToTheBuffer();
    void writeCreatesFileAndFolderlessPathFails();
    void lineBreaksInValuesCannotAddKeys();
    void binaryFileKeepsItsBytes();
    void refusesToOverwriteWhatItCannotRead();
    void replacesWholeFileOwnerOnly_data();
    void replacesWholeFileOwnerOnly();
    void readOnlyFileOrFolderIsLeftAlone_data();
    void readOnlyFileOrFolderIsLeftAlone();
    void killedSavesLeaveNothingBehind();
    void staleTemporariesGoForeignFilesStay();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

// Runs before each test function, giving a new empty folder, with m_path naming a file that does
// not exist yet.
void TestPrivateProfile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("quorvel.ini"));
}

void TestPrivateProfile::reads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // "<missing>" when the default comes back

    // The blanks around "Language" and "en" test trimming, and the rows look keys up in other
    // letter cases.
    const QByteArray basic = "[setting]\ntray=0\nLanguage = en \n";
    QTest::newRow("plain") << basic << "setting"
                           << "tray"
                           << "0";
    QTest::newRow("blanks around key and value") << basic << "setting"
                                                 << "language"
                                                 << "en";
    QTest::newRow("section letter case") << basic << "SETTING"
                                         << "TRAY"
                                         << "0";
    QTest::newRow("missing key") << basic << "setting"
                                 << "sound"
                                 << "<missing>";
    QTest::newRow("missing section") << basic << "data_one"
                                     << "tray"
                                     << "<missing>";
    // A second section that differs only in letter case is not merged, so b under [S] is not
    // found.
    QTest::newRow("first section wins") << QByteArray("[s]\na=1\n[S]\na=2\nb=3\n") << "s"
                                        << "b"
                                        << "<missing>";
    QTest::newRow("first key wins") << QByteArray("[s]\na=1\nA=2\n") << "s"
                                    << "a"
                                    << "1";
    QTest::newRow("double quotes removed") << QByteArray("[s]\na=\" x \"\n") << "s"
                                           << "a"
                                           << " x ";
    QTest::newRow("single quotes removed") << QByteArray("[s]\na='x'\n") << "s"
                                           << "a"
                                           << "x";
    // Only a matching pair of quotes is removed; a lone quote stays part of the value.
    QTest::newRow("unmatched quote kept") << QByteArray("[s]\na=\"x\n") << "s"
                                          << "a"
                                          << "\"x";
    // The line is split at the first '=' only.
    QTest::newRow("value with equals") << QByteArray("[s]\na=b=c\n") << "s"
                                       << "a"
                                       << "b=c";
    QTest::newRow("crlf lines") << QByteArray("[s]\r\na=1\r\n") << "s"
                                << "a"
                                << "1";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[s]\na=1\n") << "s"
                                     << "a"
                                     << "1";
    QTest::newRow("comment is no key") << QByteArray("[s]\n;a=1\n") << "s"
                                       << ";a"
                                       << "<missing>";
    QTest::newRow("key before any section") << QByteArray("a=1\n[s]\n") << "s"
                                            << "a"
                                            << "<missing>";
    QTest::newRow("line without equals") << QByteArray("[s]\na\n") << "s"
                                         << "a"
                                         << "<missing>";
    // A header without ']' still opens section s.
    QTest::newRow("section without bracket") << QByteArray("[s\na=1\n") << "s"
                                             << "a"
                                             << "1";
    QTest::newRow("utf8 value") << QByteArray("[s]\na=中文\n") << "s"
                                << "a" << QString::fromUtf8("中文");
    QTest::newRow("last line without end") << QByteArray("[s]\na=1") << "s"
                                           << "a"
                                           << "1";
    QTest::newRow("empty file") << QByteArray() << "s"
                                << "a"
                                << "<missing>";
}

void TestPrivateProfile::reads()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QVERIFY(testfiles::write(m_path, file));
    const std::wstring value
        = readProfileString(m_path.toStdWString(), section.toStdWString(), key.toStdWString(), L"<missing>", 512);
    QCOMPARE(QString::fromStdWString(value), expected);
}

void TestPrivateProfile::writes_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    // Only the text after '=' is replaced, so "Tray = 1" keeps "Tray =" and becomes "Tray =0".
    QTest::newRow("replace in place keeps key spelling")
        << QByteArray("; options\n[Setting]\nTray = 1\nsound=0\n") << "setting"
        << "tray"
        << "0" << QByteArray("; options\n[Setting]\nTray =0\nsound=0\n");
    // The new key follows the section's last key, so the blank lines before the next section stay
    // after it.
    QTest::newRow("append key behind last key, before blank lines") << QByteArray("[a]\nx=1\n\n[b]\ny=2\n") << "a"
                                                                    << "z"
                                                                    << "3" << QByteArray("[a]\nx=1\nz=3\n\n[b]\ny=2\n");
    QTest::newRow("append section at end") << QByteArray("[a]\nx=1\n") << "b"
                                           << "y"
                                           << "2" << QByteArray("[a]\nx=1\n[b]\ny=2\n");
    QTest::newRow("last line without end gets one") << QByteArray("[a]\nx=1") << "a"
                                                    << "y"
                                                    << "2" << QByteArray("[a]\nx=1\ny=2\n");
    // The last line is completed to "\r\n", yet the added section's lines end with "\n".
    QTest::newRow("lone carriage return at the end") << QByteArray("[a]\nx=1\r") << "b"
                                                     << "y"
                                                     << "2" << QByteArray("[a]\nx=1\r\n[b]\ny=2\n");
    // In a file whose lines end with "\r\n", added lines end the same way.
    QTest::newRow("crlf file stays crlf") << QByteArray("[a]\r\nx=1\r\n") << "a"
                                          << "y"
                                          << "2" << QByteArray("[a]\r\nx=1\r\ny=2\r\n");
    // "X" finds the first "x" line, which is replaced; the duplicate after it stays.
    QTest::newRow("duplicate key: first replaced") << QByteArray("[a]\nx=1\nx=2\n") << "a"
                                                   << "X"
                                                   << "9" << QByteArray("[a]\nx=9\nx=2\n");
    QTest::newRow("empty file") << QByteArray() << "a"
                                << "x"
                                << "1" << QByteArray("[a]\nx=1\n");
    QTest::newRow("empty value") << QByteArray("[a]\nx=1\n") << "a"
                                 << "x"
                                 << "" << QByteArray("[a]\nx=\n");
}

void TestPrivateProfile::writes()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    QVERIFY(testfiles::write(m_path, before));
    QVERIFY(
        writeProfileString(m_path.toStdWString(), section.toStdWString(), key.toStdWString(), value.toStdWString()));
    QCOMPARE(testfiles::read(m_path), after);
}

void TestPrivateProfile::readIntegers_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "7" << 7;
    QTest::newRow("negative") << "-12" << -12;
    QTest::newRow("plus") << "+5" << 5;
    // Leading digits are read and the rest is ignored.
    QTest::newRow("trailing text") << "3abc" << 3;
    QTest::newRow("no digits") << "abc" << 0;
    QTest::newRow("empty gives default") << "" << 42;
    // Only the leading decimal 0 is read, so "0x10" gives 0.
    QTest::newRow("hex is not read") << "0x10" << 0;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    // 4294967297 is 2^32 + 1, and keeping its low 32 bits gives 1.
    QTest::newRow("wraps like a 32-bit reader") << "4294967297" << 1;
}

void TestPrivateProfile::readIntegers()
{
    QFETCH(QString, value);
    QFETCH(int, expected);
    QVERIFY(testfiles::write(m_path, "[s]\nk=" + value.toUtf8() + "\n"));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"k", 42), expected);
    // In every row, a missing key gives the default of 42.
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"missing", 42), 42);
}

void TestPrivateProfile::cutsValuesToTheBuffer()
{
    const QByteArray long600(600, 'a');
    QVERIFY(testfiles::write(m_path, "[s]\nk=" + long600 + "\n"));
    // A 512 buffer holds at most 511 characters, so a 600-character value and a 600-character
    // default both come back cut to 511.
    QCOMPARE(readProfileString(m_path.toStdWString(), L"s", L"k", L"", 512).size(), std::size_t(511));
    QCOMPARE(readProfileString(m_path.toStdWString(), L"s", L"missing", std::wstring(600, L'd'), 512).size(),
        std::size_t(511));
}

void TestPrivateProfile::writeCreatesFileAndFolderlessPathFails()
{
    QVERIFY(!QFile::exists(m_path));
    // Writing to a missing file creates it with one section and one key.
    QVERIFY(writeProfileString(m_path.toStdWString(), L"setting", L"tray", L"1"));
    QCOMPARE(testfiles::read(m_path), QByteArray("[setting]\ntray=1\n"));
    struct stat st
    {
    };
    QCOMPARE(stat(QFile::encodeName(m_path).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600)); // it may come to hold saved logins
    // Folders are not created, so the write fails.
    QVERIFY(!writeProfileString(m_dir->filePath("no/such/folder/x.ini").toStdWString(), L"s", L"k", L"v"));
}

void TestPrivateProfile::lineBreaksInValuesCannotAddKeys()
{
    // A language code from a page reaches the file: it must not be able to plant keys or sections of its own.
    QVERIFY(writeProfileString(m_path.toStdWString(), L"setting", L"Language", L"en\n[data_one]\r\nlen=5"));
    // Line breaks in the value are written as a backslash followed by n or r, so the value stays
    // on one line and no [data_one] section appears.
    QCOMPARE(testfiles::read(m_path), QByteArray("[setting]\nLanguage=en\\n[data_one]\\r\\nlen=5\n"));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"data_one", L"len", -1), -1);
}

void TestPrivateProfile::binaryFileKeepsItsBytes()
{
    QByteArray junk;
    // Because 37 is odd, every run of 256 consecutive i gives each byte value once, including
    // newlines and bytes that are invalid in UTF-8.
    for (int i = 0; i < 4096; ++i)
        junk.append(char((i * 37 + 11) & 0xFF));
    const QByteArray before = junk + "\n[s]\nk=1\n" + junk;
    QVERIFY(testfiles::write(m_path, before));
    QCOMPARE(readProfileInt(m_path.toStdWString(), L"s", L"k", 0), 1);
    QVERIFY(writeProfileString(m_path.toStdWString(), L"s", L"k", L"2"));
    QByteArray expected = before;
    // Only the value changes; every junk byte around the section is kept.
    expected.replace("\n[s]\nk=1\n", "\n[s]\nk=2\n");
    QCOMPARE(testfiles::read(m_path), expected);
}

void TestPrivateProfile::refusesToOverwriteWhatItCannotRead()
{
    // A folder where the file should be, and a file too large to be an options file: neither is replaced.
    QDir(m_dir->path()).mkdir("quorvel.ini");
    // A folder at the file's name makes the write fail, and it stays a folder.
    QVERIFY(!writeProfileString(m_path.toStdWString(), L"s", L"k", L"v"));
    QVERIFY(QFileInfo(m_path).isDir());

    const QString big = m_dir->filePath("big.ini");
    {
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[s]\nk=1\n");
        // The file is one byte over the limit: the read gives the default, the write refuses, and
        // the size stays unchanged.
        QVERIFY(file.resize(kMaxProfileFileBytes + 1));
    }
    QCOMPARE(readProfileInt(big.toStdWString(), L"s", L"k", 5), 5);
    QVERIFY(!writeProfileString(big.toStdWString(), L"s", L"k", L"2"));
    QCOMPARE(QFileInfo(big).size(), kMaxProfileFileBytes + 1);
}

void TestPrivateProfile::replacesWholeFileOwnerOnly_data()
{
    QTest::addColumn<int>("before"); // the mode of the file the save replaces; 0 for none
    QTest::addColumn<int>("umask");
    QTest::newRow("readable by all") << 0644 << 022;
    QTest::newRow("readable by the group") << 0640 << 022;
    QTest::newRow("writable by all") << 0666 << 0;
    QTest::newRow("owner only") << 0600 << 022;
    QTest::newRow("new file, open umask") << 0 << 0;
    // Umask 0277 leaves the owner no write bit, yet the saved file must still come out as 0600.
    QTest::newRow("new file, umask without owner write") << 0 << 0277;
}

void TestPrivateProfile::replacesWholeFileOwnerOnly()
{
    QFETCH(int, before);
    QFETCH(int, umask);
    ino_t oldInode = 0;
    if (before) {
        QVERIFY(testfiles::write(m_path, "[s]\nk=1\n"));
        QVERIFY(chmod(QFile::encodeName(m_path).constData(), mode_t(before)) == 0);
        struct stat st
        {
        };
        QCOMPARE(stat(QFile::encodeName(m_path).constData(), &st), 0);
        oldInode = st.st_ino;
    }
    // The mask is set only around the call and restored before any check, so a failing check
    // cannot leave it in place for later tests.
    const mode_t oldMask = ::umask(mode_t(umask));
    const bool saved = writeProfileString(m_path.toStdWString(), L"s", L"k", L"2");
    ::umask(oldMask);
    QVERIFY(saved);
    // The file may hold saved logins: whatever it was before, nobody but its owner reads it after a save.
    QCOMPARE(modeOf(m_path), mode_t(0600));
    QCOMPARE(testfiles::read(m_path), QByteArray("[s]\nk=2\n"));
    struct stat after
    {
    };
    QCOMPARE(stat(QFile::encodeName(m_path).constData(), &after), 0);
    // A new inode means the old file was never written in place, so a crash cannot leave it torn.
    QVERIFY(after.st_ino != oldInode);
    // Nothing else, such as a temporary, is left beside the file.
    QCOMPARE(folderEntries(m_dir->path()), QStringList { "quorvel.ini" });

    // A symbolic link stays a link; the file it names gets the new contents, owner only.
    const QString real = m_dir->filePath("real.ini");
    // The link's target starts readable by all, to show the save narrows it.
    QVERIFY(testfiles::write(real, "[s]\nk=1\n"));
    QVERIFY(chmod(QFile::encodeName(real).constData(), 0644) == 0);
    const QString link = m_dir->filePath("link.ini");
    QVERIFY(QFile::link(real, link));
    // Saving through the link must keep the link itself and rewrite the file it names.
    QVERIFY(writeProfileString(link.toStdWString(), L"s", L"k", L"3"));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(testfiles::read(real), QByteArray("[s]\nk=3\n"));
    QCOMPARE(modeOf(real), mode_t(0600));
}

void TestPrivateProfile::readOnlyFileOrFolderIsLeftAlone_data()
{
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::newRow("file 0444") << 0444 << 0700;
    QTest::newRow("file 0400") << 0400 << 0700;
    QTest::newRow("folder 0500") << 0600 << 0500;
}

void TestPrivateProfile::readOnlyFileOrFolderIsLeftAlone()
{
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    // Root may write into any folder (only a file's own mode bits say "read-only" to it): that row runs as a user.
    if (folderMode != 0700)
        QUORVEL_ROW_AS_ORDINARY_USER();
    const QByteArray before = "[s]\nk=1\n";
    QVERIFY(testfiles::write(m_path, before));
    const QByteArray file = QFile::encodeName(m_path);
    const QByteArray folder = QFile::encodeName(m_dir->path());
    QVERIFY(chmod(file.constData(), mode_t(fileMode)) == 0);
    QVERIFY(chmod(folder.constData(), mode_t(folderMode)) == 0);
    int error = 0;
    // error receives the failure code; both a read-only file and a read-only folder must give
    // EACCES.
    const bool saved = writeProfileString(m_path.toStdWString(), L"s", L"k", L"2", &error);
    // The folder is made writable again before the checks, so a failing row still lets the
    // temporary folder be removed.
    chmod(folder.constData(), 0700);
    QVERIFY(!saved);
    QCOMPARE(error, EACCES);
    QCOMPARE(testfiles::read(m_path), before);
    // The file's mode is unchanged as well as its contents.
    QCOMPARE(modeOf(m_path), mode_t(fileMode));
    QCOMPARE(folderEntries(m_dir->path()), QStringList { "quorvel.ini" });
}

void TestPrivateProfile::killedSavesLeaveNothingBehind()
{
    // A real process saving a real file, killed at random points of its saves.
    QVERIFY(testfiles::write(m_path, "[setting]\nround=start\n"));
    // A fixed seed makes the kill delays repeat from run to run.
    QRandomGenerator random(20261215);
    for (int kill = 0; kill < 30; ++kill) {
        QProcess saver;
        // The test program itself is started as the child, and main sends it to saveLoop.
        saver.start(QCoreApplication::applicationFilePath(), { kSaveLoopArgument, m_path });
        QVERIFY(saver.waitForStarted(10000));
        // Once it has saved, it is saving: kill it at some point of one of its next saves.
        QElapsedTimer waited;
        waited.start();
        const ino_t before = inodeOf(m_path);
        // A save replaces the file, so a new inode shows that the child has saved at least once.
        // The file is polled every millisecond for up to 10 s.
        while (inodeOf(m_path) == before && waited.elapsed() < 10000)
            QTest::qSleep(1);
        QVERIFY(inodeOf(m_path) != before);
        // A further delay of 0 to 19999 microseconds lands the kill somewhere in a later save.
        QThread::usleep(random.bounded(20000));
        saver.kill();
        QVERIFY(saver.waitForFinished(10000));
        // Having been killed, the child ends as a crash.
        QCOMPARE(saver.exitStatus(), QProcess::CrashExit);
        // Never torn: the file is the one before or a whole one the saver wrote.
        PrivateProfile left;
        QVERIFY(left.load(m_path.toStdWString()));
        // round is present whether the file is the starting one or a saved one.
        QVERIFY(left.value(L"setting", L"round", nullptr));
        const std::vector<std::wstring> keys = left.keyNames(L"data_one");
        // Zero keys occurs only in the starting file, and any saved file has all 10000, so a count
        // in between would mean a partly written file.
        QVERIFY(keys.empty() || keys.size() == std::size_t(kLoopKeys));
    }
    // Whatever a kill left beside the file, the next save removes it.
    QVERIFY(writeProfileString(m_path.toStdWString(), L"setting", L"round", L"after"));
    QCOMPARE(folderEntries(m_dir->path()), QStringList { "quorvel.ini" });
    QCOMPARE(modeOf(m_path), mode_t(0600));
}

void TestPrivateProfile::staleTemporariesGoForeignFilesStay()
{
    const QString folder = m_dir->path();
    // Plants a small profile whose value names the file, so that each file's contents differ.
    const auto plant = [&folder](const QString &name) {
        return testfiles::write(folder + "/" + name, "[data_one]\nlen=1\n1=" + name.toUtf8() + "\n");
    };
    QVERIFY(testfiles::write(m_path, "[s]\nk=1\n"));

    // A process id that is gone, and one that runs.
    QProcess ended;
    ended.start("true", QStringList());
    QVERIFY(ended.waitForFinished(10000));
    // The id of a process that has ended, or 999999 when processId() gives 0.
    const QString gonePid = QString::number(ended.processId() ? ended.processId() : 999999);
    QProcess running;
    running.start("sleep", { "60" });
    QVERIFY(running.waitForStarted(10000));
    // sleep runs for 60 s, so this id stays live during the save.
    const QString livePid = QString::number(running.processId());

    const QStringList ours
        = { ".quorvel.ini." + gonePid + ".tmp", ".quorvel.ini." + QString::number(getpid()) + ".tmp" };
    for (const QString &name : ours)
        QVERIFY(plant(name));
    // Backups a user keeps beside the file, whatever their names look like.
    QStringList foreign = { "quorvel.ini.bak", ".quorvel.ini.swp", ".quorvel.ini.backup", ".quorvel.ini.bak001",
        ".quorvel.ini.Backup", ".quorvel.ini.2024v1", ".quorvel.ini.Ab3xYz", ".quorvel.ini.Ab3xY",
        ".quorvel.ini.Ab3xYz1", ".other.ini.Ab3xYz", "quorvel.ini.Ab3xYz", ".quorvel.ini." + livePid + ".tmp",
        ".quorvel.ini.0" + gonePid + ".tmp", ".quorvel.ini.999999901.tmp" };
    // Each foreign name differs from that form in one detail: another name or suffix, letters or a
    // leading zero in place of the id, no leading dot, or the id of a running process. The one
    // ending in 999999901.tmp is of the form but gets a second link below.
    for (const QString &name : foreign)
        QVERIFY(plant(name));
    // Of our form, for process ids above any the kernel gives, but not files that a save of ours leaves: a second
    // link (the file is someone's), a folder, a link, a file of another user.
    QCOMPARE(::link(QFile::encodeName(folder + "/.quorvel.ini.999999901.tmp").constData(),
                 QFile::encodeName(folder + "/hardlink").constData()),
        0);
    // The hard link gives that temporary a link count above one.
    foreign << "hardlink";
    QVERIFY(QDir(folder).mkdir(".quorvel.ini.999999902.tmp"));
    QVERIFY(plant("target"));
    QVERIFY(QFile::link(folder + "/target", folder + "/.quorvel.ini.999999903.tmp"));
    foreign << ".quorvel.ini.999999902.tmp"
            << "target"
            << ".quorvel.ini.999999903.tmp";
    // Only root can give a file to another owner, so this case runs only as root.
    if (geteuid() == 0) {
        QVERIFY(plant(".quorvel.ini.999999904.tmp"));
        QCOMPARE(::chown(QFile::encodeName(folder + "/.quorvel.ini.999999904.tmp").constData(), 4242, 4242), 0);
        foreign << ".quorvel.ini.999999904.tmp";
    }
    // The contents are recorded so they can be checked as untouched after the save.
    QMap<QString, QByteArray> contents;
    for (const QString &name : foreign)
        contents[name] = testfiles::read(folder + "/" + name);

    QVERIFY(writeProfileString(m_path.toStdWString(), L"s", L"k", L"2"));
    // The sleeping process is killed only after the save, so its id stays live throughout.
    running.kill();
    running.waitForFinished(10000);

    QStringList expected = foreign;
    expected << "quorvel.ini";
    expected.sort();
    // Only the foreign names and the file remain; both temporaries of ours are gone.
    QCOMPARE(folderEntries(folder), expected);
    for (const QString &name : foreign)
        QCOMPARE(testfiles::read(folder + "/" + name), contents[name]);
    QCOMPARE(testfiles::read(m_path), QByteArray("[s]\nk=2\n"));
}

int main(int argc, char **argv)
{
    // This is checked before QCoreApplication is built, so the child saves without any test setup.
    if (argc == 3 && std::strcmp(argv[1], kSaveLoopArgument) == 0)
        return saveLoop(argv[2]);
    QCoreApplication app(argc, argv);
    TestPrivateProfile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_privateprofile.moc"
