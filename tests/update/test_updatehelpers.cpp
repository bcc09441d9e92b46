// The updater's system helpers: paths, the daily gate and its stored value, file writes and reads, folder trees,
// process termination by name and ASCII lowering.
#include "demoserver.h"
#include "lockedwriter.h"
#include "platform/storeread.h"
#include "storevalues.h"
#include "testsupport.h"

#include "updatehelpers.h"

#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include <QTemporaryFile>
#include <QTextCodec>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

std::unique_ptr<QSettings> registry()
{
    return clientSettings();
}

// What the README's installer line (the repository's reader of Install_Dir) reads from Client.conf; null when it
// fails. What they wrote on standard error
// goes to *said.
QString readWithReadmeLines(QByteArray *said = nullptr);

} // namespace

class TestUpdateHelpers : public QObject
{
    Q_OBJECT
private slots:
    void paths();
    void pathsWithoutInstallFolder();
    void installDirForms_data();
    void installDirForms();
    void dayBetween_data();
    void dayBetween();
    void dailyGateRecordsOnlyChecks_data();
    void dailyGateRecordsOnlyChecks();
    void dailyGateKeepsWhatAPeerWrote_data();
    void dailyGateKeepsWhatAPeerWrote();
    void toLowerAscii_data();
    void toLowerAscii();
    void readFirstToken_data();
    void readFirstToken();
    void parentFolder_data();
    void parentFolder();
    void writeFileBytesCreatesFoldersAndReplaces();
    void createFolderTreeStopsAtRelativePaths();
    void killProcessByExecutable();
    void readmeReadsInstallDir_data();
    void readmeReadsInstallDir();
    void readmeReadsHandWrittenForms_data();
    void readmeReadsHandWrittenForms();
    void installDirEveryReaderReads_data();
    void installDirEveryReaderReads();
    void typedFormsReadAsBytes_data();
    void typedFormsReadAsBytes();
    void readmeInstallLinesCopyTheProgramsOnly();
    void firstPlainReaderDecidesNothing();
    void noCodecForOthers();
    void failedSaveSaidOnce();
    void saveThroughLinkToNoFile();
    void killedSaveLeavesNothingElsewhere();
};

void TestUpdateHelpers::paths()
{
    const QString temp = QString::fromStdWString(GetTempFolder());
    QVERIFY(temp.endsWith('/'));
    QVERIFY(temp.startsWith(qEnvironmentVariable("XDG_CACHE_HOME")) || temp.contains("/.cache/"));
    QCOMPARE(QString::fromStdWString(GetDownloadFolder()), temp + "quorvel");
    QCOMPARE(QString::fromStdWString(GetSetupPath()), temp + "quorvel/QuorvelClientSetup");

    const auto settings = registry();
    settings->setValue("Install_Dir", "/opt/quorvel");
    settings->sync();
    QCOMPARE(QString::fromStdWString(GetInstallDir()), QStringLiteral("/opt/quorvel"));
    QCOMPARE(QString::fromStdWString(GetClientExePath()), QStringLiteral("/opt/quorvel/QuorvelClient"));
    QCOMPARE(QString::fromStdWString(GetLocalListPath()), QStringLiteral("/opt/quorvel/update.json"));
    // Whatever type the value was stored as, it is read as text.
    settings->setValue("Install_Dir", 42);
    settings->sync();
    QCOMPARE(QString::fromStdWString(GetInstallDir()), QStringLiteral("42"));
    settings->remove("Install_Dir");
}

void TestUpdateHelpers::installDirForms_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("folder");
    // Raw UTF-8, which a reader without a codec takes for Latin-1; every other form reads as it did without one.
    QTest::addColumn<bool>("utf8");

    // As the README's install line writes it, for any folder name.
    QTest::newRow("install line") << QByteArray("[General]\nInstall_Dir=\"/home/a/.local/opt/quorvel\"\n")
                                  << QStringLiteral("/home/a/.local/opt/quorvel") << false;
    QTest::newRow("install line, Chinese folder")
        << QString::fromUtf8("[General]\nInstall_Dir=\"/home/a/.local/opt/岚舟 客户端\"\n").toUtf8()
        << QString::fromUtf8("/home/a/.local/opt/岚舟 客户端") << true;
    QTest::newRow("install line, accents, a comma and an emoji")
        << QString::fromUtf8("[General]\nInstall_Dir=\"/home/jörg/opt/a,b 😀\"\n").toUtf8()
        << QString::fromUtf8("/home/jörg/opt/a,b 😀") << true;
    QTest::newRow("byte order mark") << QString::fromUtf8("\xef\xbb\xbf[General]\nInstall_Dir=/opt/岚舟\n").toUtf8()
                                     << QString::fromUtf8("/opt/岚舟") << true;
    // As earlier builds wrote the store: ASCII, with escapes.
    QTest::newRow("escapes") << QByteArray("[General]\nInstall_Dir=/opt/\\x5c9a\\x821f/j\\xf6rg\n")
                             << QString::fromUtf8("/opt/岚舟/jörg") << false;
    QTest::newRow("escapes of a surrogate pair")
        << QByteArray("[General]\nInstall_Dir=/opt/\\xd83d\\xde00\n") << QString::fromUtf8("/opt/😀") << false;
    QTest::newRow("escape, then a hex digit")
        << QByteArray("[General]\nInstall_Dir=/opt/\\xe9\\x61\n") << QString::fromUtf8("/opt/éa") << false;
    QTest::newRow("quoted escapes") << QByteArray("[General]\nInstall_Dir=\"/opt/a;b \\x4e2d\"\nlast_check_time=5\n")
                                    << QString::fromUtf8("/opt/a;b 中") << false;
    // Written by hand in another encoding: each byte a Latin-1 character, as earlier builds read it.
    QTest::newRow("Latin-1 bytes") << QByteArray("[General]\nInstall_Dir=/opt/j\xf6rg\n")
                                   << QString::fromUtf8("/opt/jörg") << false;
    QTest::newRow("GBK bytes") << QByteArray("[General]\nInstall_Dir=\"/opt/\xe1\xb0\xd6\xdb\"\n")
                               << QString::fromLatin1("/opt/\xe1\xb0\xd6\xdb") << false;
    // A run of raw bytes (up to an escape, a quote or a comma) is UTF-8 only when the whole run is.
    QTest::newRow("UTF-8 and Latin-1 bytes in one run")
        << QByteArray("[General]\nInstall_Dir=/opt/j\xc3\xb6rg/j\xf6rg\n")
        << QString::fromLatin1("/opt/j\xc3\xb6rg/j\xf6rg") << false;
    QTest::newRow("UTF-8 and Latin-1 bytes in runs apart")
        << QByteArray("[General]\nInstall_Dir=/opt/j\xc3\xb6rg\\x2fj\xf6rg\n") << QString::fromUtf8("/opt/jörg/jörg")
        << true;
    // After a byte order mark, which only a UTF-8 editor writes, a byte that is not UTF-8 is a Latin-1 character
    // among the UTF-8 ones.
    QTest::newRow("byte order mark, then a byte that is not UTF-8")
        << QByteArray("\xef\xbb\xbf[General]\nInstall_Dir=/opt/\xe5\xb2\x9a\xe8\x88\x9f caf\xe9\n")
        << QString::fromUtf8("/opt/岚舟 café") << true;
    // Only a value that begins with a typed form is one.
    QTest::newRow("a typed form's name inside a text")
        << QString::fromUtf8("[General]\nInstall_Dir=/opt/x\\x40Variant(岚舟)\n").toUtf8()
        << QString::fromUtf8("/opt/x@Variant(岚舟)") << true;
}

void TestUpdateHelpers::installDirForms()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, folder);
    QFETCH(bool, utf8);
    const QString path = registry()->fileName();
    QVERIFY(writeFile(path, file));
    QCOMPARE(QString::fromStdWString(GetInstallDir()), folder);
    // The README's installer lines read the folder from a file with a byte order mark as the updater does.
    if (file.startsWith("\xef\xbb\xbf"))
        QCOMPARE(readWithReadmeLines(), folder);
    // A copy for QSettings without a codec: QSettings shares what it parsed of a file between its objects.
    QTemporaryDir folders;
    const QString plainCopy = folders.filePath("stored.conf");
    QVERIFY(writeFile(plainCopy, file));
    if (!utf8)
        QCOMPARE(QSettings(plainCopy, QSettings::IniFormat).value("Install_Dir").toString(), folder);
    // The daily gate rewrites the file through QSettings; the folder stays as it was, for this process and for the
    // next, and any reader now reads it.
    IsDailyCheckDue();
    QCOMPARE(QString::fromStdWString(GetInstallDir()), folder);
    const QByteArray saved = readFile(path);
    QVERIFY2(isAscii(saved), saved.constData());
    const QString next = folders.filePath("rewritten.conf");
    QVERIFY(writeFile(next, saved));
    QCOMPARE(clientSettings(next)->value("Install_Dir").toString(), folder);
    QCOMPARE(QSettings(next, QSettings::IniFormat).value("Install_Dir").toString(), folder);
    registry()->remove("Install_Dir");
}

void TestUpdateHelpers::pathsWithoutInstallFolder()
{
    registry()->remove("Install_Dir");
    std::wstring kept = L"kept";
    QVERIFY(!ReadUserRegString("Install_Dir", kept));
    QCOMPARE(QString::fromStdWString(kept), QStringLiteral("kept"));
    // Not "/QuorvelClient" and "/update.json": nothing is read or written at the root folder.
    QVERIFY(GetClientExePath().empty());
    QVERIFY(GetLocalListPath().empty());
}

void TestUpdateHelpers::dayBetween_data()
{
    QTest::addColumn<qint64>("now");
    QTest::addColumn<uint>("previous");
    QTest::addColumn<bool>("due");
    const qint64 now = 1700000000;
    QTest::newRow("exactly a day") << now << uint(now - 86400) << true;
    QTest::newRow("a second short") << now << uint(now - 86399) << false;
    QTest::newRow("never checked") << now << 0u << true;
    QTest::newRow("same second") << now << uint(now) << false;
    QTest::newRow("in the future") << now << uint(now + 86400 * 5) << false;
    QTest::newRow("far future") << now << 0xFFFFFFFFu << false;
    // After 2106 the stored value is the low 32 bits; a wrapped value reads as long ago.
    QTest::newRow("past 32 bits") << qint64(0x100000000LL + 100) << 50u << true;
}

void TestUpdateHelpers::dayBetween()
{
    QFETCH(qint64, now);
    QFETCH(uint, previous);
    QFETCH(bool, due);
    QCOMPARE(IsDayBetween(now, previous), due);
}

void TestUpdateHelpers::dailyGateRecordsOnlyChecks_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("due");
    QTest::addColumn<bool>("setToNow");
    const qint64 now = std::time(nullptr);
    QTest::newRow("missing") << QVariant() << true << true;
    QTest::newRow("two days back") << QVariant(uint(now - 2 * 86400)) << true << true;
    QTest::newRow("a minute back") << QVariant(uint(now - 60)) << false << false;
    QTest::newRow("an hour short of a day") << QVariant(uint(now - 86400 + 3600)) << false << false;
    QTest::newRow("in the future") << QVariant(uint(now + 3600)) << false << true;
    QTest::newRow("garbage") << QVariant(QStringLiteral("yesterday")) << true << true;
    QTest::newRow("negative") << QVariant(-5) << true << true;
}

// The value is the time of the latest check: written when the gate lets a check through, or when it lies ahead of
// the clock; any other start leaves it, and the file, as they were.
void TestUpdateHelpers::dailyGateRecordsOnlyChecks()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, due);
    QFETCH(bool, setToNow);
    {
        const auto settings = registry();
        if (stored.isValid())
            settings->setValue("last_check_time", stored);
        else
            settings->remove("last_check_time");
    }
    const QByteArray file = readFile(registry()->fileName());
    const qint64 before = std::time(nullptr);
    QCOMPARE(IsDailyCheckDue(), due);
    const qint64 after = std::time(nullptr);
    if (setToNow) {
        const qint64 value = registry()->value("last_check_time").toLongLong();
        QVERIFY(value >= before && value <= after);
        QCOMPARE(qint64(ReadLastCheckTime()), value);
    } else {
        QCOMPARE(readFile(registry()->fileName()), file);
    }
}

void TestUpdateHelpers::dailyGateKeepsWhatAPeerWrote_data()
{
    addPeerValueRows();
}

// A peer (a shell line, a client, another updater) holds Client.conf's lock when the daily gate rewrites the file, and
// rewrites it once the gate has tried the lock, before it writes: the gate writes the file as it then stands, read
// by the store's rules, and every value of the peer reads back as the peer wrote it, in this build and in a plain
// QSettings.
void TestUpdateHelpers::dailyGateKeepsWhatAPeerWrote()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, reads);
    QFETCH(bool, byteOrderMark);
    const QString path = registry()->fileName();
    QVERIFY(writeFile(path, "[General]\nInstall_Dir=/opt/old\nlast_check_time=5\n"));
    QCOMPARE(QString::fromStdWString(GetInstallDir()), QStringLiteral("/opt/old"));
    const QByteArray peer = QByteArray(byteOrderMark ? "\xef\xbb\xbf" : "") + "[General]\nInstall_Dir=" + value
        + "\nlast_check_time=5\n[peer]\nname=" + value + "\n";

    const qint64 before = std::time(nullptr);
    {
        LockedWriter writer(path, peer);
        QVERIFY(writer.isArmed());
        QVERIFY(IsDailyCheckDue());
        QVERIFY(writer.waitForEnd());
    }

    QCOMPARE(QString::fromStdWString(GetInstallDir()), reads);
    const QByteArray saved = readFile(path);
    QVERIFY2(isAscii(saved), saved.constData());
    QTemporaryDir folder;
    for (const bool plain : { false, true }) {
        const QString copy = folder.filePath(plain ? QStringLiteral("plain.conf") : QStringLiteral("build.conf"));
        QVERIFY(writeFile(copy, saved));
        const auto settings = plain ? std::make_unique<QSettings>(copy, QSettings::IniFormat) : clientSettings(copy);
        QCOMPARE(settings->value("Install_Dir").toString(), reads);
        QCOMPARE(settings->value("peer/name").toString(), reads);
        QVERIFY(settings->value("last_check_time").toLongLong() >= before);
    }
}

void TestUpdateHelpers::toLowerAscii_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("lowered");
    QTest::newRow("ascii") << "QuorvelClient"
                           << "quorvelclient";
    QTest::newRow("accented capitals stay") << QString::fromUtf8("ÉÄQ") << QString::fromUtf8("ÉÄq");
    QTest::newRow("digits and signs") << "A-1_Z.@["
                                      << "a-1_z.@[";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUpdateHelpers::toLowerAscii()
{
    QFETCH(QString, input);
    QFETCH(QString, lowered);
    QCOMPARE(QString::fromStdWString(ToLowerAscii(input.toStdWString())), lowered);
}

void TestUpdateHelpers::readFirstToken_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("token");
    QTest::newRow("blanks then two words") << QByteArray("  abc def") << "abc";
    QTest::newRow("line of json") << QByteArray("[{\"a\":1}]\n") << "[{\"a\":1}]";
    QTest::newRow("only whitespace") << QByteArray(" \n\t ") << "";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("garbage bytes") << QByteArray("\x01\xff\xfe rest") << QString::fromLatin1("\x01\xff\xfe");
}

void TestUpdateHelpers::readFirstToken()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, token);
    QTemporaryDir dir;
    const QString path = dir.filePath("update.json");
    QVERIFY(writeFile(path, content));
    QCOMPARE(QByteArray::fromStdString(ReadFirstToken(path.toStdString())), token.toLatin1());
    QVERIFY(ReadFirstToken(dir.filePath("missing").toStdString()).empty());
}

void TestUpdateHelpers::parentFolder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("parent");
    QTest::newRow("folder with trailing slash") << "/a/b/"
                                                << "/a";
    QTest::newRow("folder") << "/a/b"
                            << "/a";
    QTest::newRow("top folder") << "/a"
                                << "/";
    QTest::newRow("root") << "/"
                          << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("bare name") << "a"
                               << "";
    QTest::newRow("relative") << "a/b"
                              << "a";
}

void TestUpdateHelpers::parentFolder()
{
    QFETCH(QString, path);
    QFETCH(QString, parent);
    QCOMPARE(QString::fromStdWString(GetParentFolder(path.toStdWString())), parent);
}

void TestUpdateHelpers::writeFileBytesCreatesFoldersAndReplaces()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("x/y/z/file");
    QVERIFY(WriteFileBytes(path.toStdString(), std::string("first version, longer")));
    QCOMPARE(readFile(path), QByteArray("first version, longer"));
    QVERIFY(WriteFileBytes(path.toStdString(), std::string("second\r\n\0x", 10)));
    QCOMPARE(readFile(path), QByteArray("second\r\n\0x", 10));
    QVERIFY(!QFile::exists(path + ".part"));

    // A folder that cannot be made: nothing is written, nothing reported.
    QVERIFY(writeFile(dir.filePath("plainfile"), "in the way"));
    QVERIFY(WriteFileBytes(dir.filePath("plainfile/inner").toStdString(), std::string("x")));
    QCOMPARE(readFile(dir.filePath("plainfile")), QByteArray("in the way"));
}

void TestUpdateHelpers::createFolderTreeStopsAtRelativePaths()
{
    QTemporaryDir dir;
    QVERIFY(CreateFolderTree((dir.path() + "/p/q/r").toStdWString()));
    QVERIFY(QFileInfo(dir.path() + "/p/q/r").isDir());
    QVERIFY(CreateFolderTree((dir.path() + "/p/q/r").toStdWString()));
    QVERIFY(!CreateFolderTree(std::wstring()));
}

void TestUpdateHelpers::killProcessByExecutable()
{
    // The installed client and a namesake in another folder, both of this user: only the first ends.
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("install")) && QDir().mkpath(dir.filePath("other")));
    QVERIFY(QFile::copy("/bin/sleep", dir.filePath("install/QuorvelClient")));
    QVERIFY(QFile::copy("/bin/sleep", dir.filePath("other/QuorvelClient")));
    QProcess installed;
    QProcess namesake;
    installed.start(dir.filePath("install/QuorvelClient"), { "30" });
    namesake.start(dir.filePath("other/QuorvelClient"), { "30" });
    QVERIFY(installed.waitForStarted() && namesake.waitForStarted());
    QVERIFY(KillProcessByExecutable(dir.filePath("install/QuorvelClient").toStdWString()));
    QVERIFY(installed.waitForFinished(5000));
    QVERIFY(!namesake.waitForFinished(300));
    QVERIFY(!KillProcessByExecutable(std::wstring()));
    namesake.kill();
    namesake.waitForFinished();
}

namespace {

// The README's line for an installer that reads Install_Dir: it calls the reader of the repository.
QString readmeInstallDirLine()
{
    const QStringList lines = QString::fromUtf8(readFile(sourceDir() + "/README.md")).split('\n');
    for (const QString &line : lines) {
        if (line.contains("tools/quorvel-install-dir") && line.trimmed().startsWith("install_dir=$("))
            return line.trimmed();
    }
    return QString();
}

QString readWithReadmeLines(QByteArray *said)
{
    QProcess shell;
    // The lines' python3 taken from Debian's folder where it is there, as the test servers' is.
    const QString python = pythonProgram();
    if (python != QLatin1String("python3")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", QFileInfo(python).path() + ':' + environment.value("PATH"));
        shell.setProcessEnvironment(environment);
    }
    // The README's line, run from the repository's root as an installer runs it from its own copy.
    shell.setWorkingDirectory(sourceDir());
    shell.start("sh", { "-c", readmeInstallDirLine() + "\nprintf '%s' \"$install_dir\"" });
    // Python may start slowly on a busy machine: the test's own time limit bounds the wait.
    const bool finished = shell.waitForFinished(-1);
    if (said)
        *said = shell.readAllStandardError();
    if (!finished || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
        return QString();
    return QString::fromUtf8(shell.readAllStandardOutput()) + QString(""); // empty, not null, for ""
}

} // namespace

void TestUpdateHelpers::readmeReadsInstallDir_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("plain") << "/home/agent/.local/opt/quorvel";
    QTest::newRow("blank, comma, semicolon") << "/home/agent/My Apps, Inc; 2/quorvel";
    QTest::newRow("leading and trailing blanks") << "/home/agent/ quorvel ";
    QTest::newRow("equals, hash, brackets") << "/opt/a=b#c[d]/quorvel";
    QTest::newRow("quote and backslash") << "/opt/say \"hi\"\\there/quorvel";
    QTest::newRow("non-ASCII") << QString::fromUtf8("/home/agent/客户端/Ünïcode 😀/quorvel");
    QTest::newRow("hex digit after non-ASCII") << QString::fromUtf8("/opt/é1/ä/quorvel");
}

// Client.conf as the README's line writes it and as the updater's settings store rewrites it at every start:
// the installer's lines read the folder that the updater reads, from each form.
void TestUpdateHelpers::readmeReadsInstallDir()
{
    QFETCH(QString, folder);
    QVERIFY(!readmeInstallDirLine().isEmpty());
    const QString conf = QString::fromStdString(SettingsFilePath());
    QFile::remove(conf);

    // The README's printf line, which works for paths without " and \.
    if (!folder.contains('"') && !folder.contains('\\')) {
        QVERIFY(writeFile(conf, "[General]\nInstall_Dir=\"" + folder.toUtf8() + "\"\n"));
        QCOMPARE(readWithReadmeLines(), folder);
        if (QString::fromLatin1(folder.toLatin1()) == folder && folder.toLatin1() == folder.toUtf8())
            QCOMPARE(QString::fromStdWString(GetInstallDir()), folder);
        // The updater's rewrite keeps what it read.
        WriteLastCheckTime(1);
        QCOMPARE(readWithReadmeLines(), QString::fromStdWString(GetInstallDir()));
    }

    // Written by the settings store, as the updater writes it, and once more rewritten by the updater.
    QFile::remove(conf);
    registry()->setValue("Install_Dir", folder);
    QCOMPARE(QString::fromStdWString(GetInstallDir()), folder);
    QCOMPARE(readWithReadmeLines(), folder);
    WriteLastCheckTime(2);
    QCOMPARE(readWithReadmeLines(), folder);

    // Written by QSettings without a codec, as earlier builds and other programs write it.
    QFile::remove(conf);
    QSettings(conf, QSettings::IniFormat).setValue("Install_Dir", folder);
    QCOMPARE(readWithReadmeLines(), folder);
    QFile::remove(conf);
}

void TestUpdateHelpers::readmeReadsHandWrittenForms_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("folder"); // what QSettings and the updater read; null: no Install_Dir at all
    QTest::addColumn<bool>("read"); // false: the README's lines say in one line why they read no folder

    QTest::newRow("[general] in small letters") << QByteArray("[general]\nInstall_Dir=/opt/a\n") << "/opt/a" << true;
    QTest::newRow("[ GENERAL ] with blanks") << QByteArray("[ GENERAL ]\nInstall_Dir=/opt/a\n") << "/opt/a" << true;
    QTest::newRow("[%General] is a group of that name")
        << QByteArray("[%General]\nInstall_Dir=/opt/a\n") << QString() << false;
    QTest::newRow("the last one counts, sections apart")
        << QByteArray("[General]\nInstall_Dir=/opt/a\n[Other]\nInstall_Dir=/opt/c\n[general]\nInstall_Dir=/opt/b\n")
        << "/opt/b" << true;
    QTest::newRow("; after an unquoted value")
        << QByteArray("[General]\nInstall_Dir=/opt/a ; was /opt/b\n") << "/opt/a" << true;
    QTest::newRow("; inside quotes, then a comment")
        << QByteArray("[General]\nInstall_Dir=\"/opt/a;b\" ; note\n") << "/opt/a;b" << true;
    QTest::newRow("quoted, blanks, then more")
        << QByteArray("[General]\nInstall_Dir=\"/opt/a\"  b\n") << "/opt/ab" << true;
    QTest::newRow("lone backslash at the end of a line joins the next")
        << QByteArray("[General]\nInstall_Dir=/opt/a\\\nlast_check_time=5\n") << "/opt/alast_check_time=5" << true;
    QTest::newRow("lone backslash at the end of the file")
        << QByteArray("[General]\nInstall_Dir=/opt/a \\") << "/opt/a " << true;
    QTest::newRow("@@") << QByteArray("[General]\nInstall_Dir=@@opt/a\n") << "@opt/a" << true;
    QTest::newRow("@String()") << QByteArray("[General]\nInstall_Dir=@String(/opt/\\x5c9a)\n")
                               << QString::fromUtf8("/opt/岚") << true;
    QTest::newRow("@@String()") << QByteArray("[General]\nInstall_Dir=@@String(/opt/a)\n") << "@String(/opt/a)" << true;
    // QSettings gives the lone half; the updater's std::wstring holds U+FFFD in its place.
    QTest::newRow("escaped lone high surrogate")
        << QByteArray("[General]\nInstall_Dir=/opt/\\xd800/a\n") << QString::fromUtf8("/opt/\xef\xbf\xbd/a") << true;
    QTest::newRow("escaped lone low surrogate")
        << QByteArray("[General]\nInstall_Dir=/opt/\\xdc80\n") << QString::fromUtf8("/opt/\xef\xbf\xbd") << true;
    QTest::newRow("escaped NUL") << QByteArray("[General]\nInstall_Dir=/opt/a\\0b\n") << "/opt/a" << true;
    QTest::newRow("key behind a byte order mark")
        << QByteArray("\xef\xbb\xbfInstall_Dir=/opt/a\n") << QString() << false;
    // The updater takes a value of any type as text: bytes as UTF-8, a text kept as a variant as that text.
    QTest::newRow("@ByteArray()") << QByteArray("[General]\nInstall_Dir=@ByteArray(/x/inst)\n") << "/x/inst" << true;
    QTest::newRow("@Variant() of a text")
        << QByteArray("[General]\nInstall_Dir=@Variant(\\0\\0\\0\\n\\0\\0\\0\\b\\0/\\0x\\0/\\x5c\\x9a)\n")
        << QString::fromUtf8("/x/岚") << true;
    QTest::newRow("@Variant() of a number")
        << QByteArray("[General]\nInstall_Dir=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n") << "5" << false;
    QTest::newRow("Install%5FDir is the same name")
        << QByteArray("[General]\nInstall%5FDir=/opt/a\n") << "/opt/a" << true;
    QTest::newRow("empty") << QByteArray("[General]\nInstall_Dir=\n") << "" << false;
    QTest::newRow("@Invalid()") << QByteArray("[General]\nInstall_Dir=@Invalid()\n") << QString() << false;
    QTest::newRow("list") << QByteArray("[General]\nInstall_Dir=/opt/a,/opt/b\n") << QString("") << false;
    QTest::newRow("line break at the end") << QByteArray("[General]\nInstall_Dir=/opt/a\\n\n") << "/opt/a\n" << false;
}

// Install_Dir written by hand in forms that QSettings reads in its own way: the README's lines read what the updater
// reads, or say in one line why they read no folder, never a folder of their own.
void TestUpdateHelpers::readmeReadsHandWrittenForms()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, folder);
    QFETCH(bool, read);
    QVERIFY(writeFile(registry()->fileName(), file));
    std::wstring updater;
    QCOMPARE(ReadUserRegString("Install_Dir", updater), !folder.isNull());
    if (!folder.isNull())
        QCOMPARE(QString::fromStdWString(updater), folder);

    // QSettings without a codec, on a copy (QSettings shares what it parsed of a file), taken as the updater takes
    // its value: as text, up to a NUL, in a std::wstring.
    QTemporaryDir folders;
    const QString copy = folders.filePath("plain.conf");
    QVERIFY(writeFile(copy, file));
    const QVariant plain = QSettings(copy, QSettings::IniFormat).value("Install_Dir");
    QCOMPARE(plain.isValid(), !folder.isNull());
    if (!folder.isNull()) {
        const QString text = plain.toString();
        QCOMPARE(QString::fromStdWString(text.left(text.indexOf(QChar(0))).toStdWString()), folder);
    }

    QByteArray said;
    const QString lines = readWithReadmeLines(&said);
    if (read) {
        QCOMPARE(lines, folder);
        QVERIFY2(said.isEmpty(), said.constData());
    } else {
        QVERIFY2(lines.isNull(), qPrintable(lines));
        QVERIFY2(said.count('\n') == 1 && said.endsWith('\n') && !said.contains("Traceback"), said.constData());
    }
    registry()->remove("Install_Dir");
}

void TestUpdateHelpers::installDirEveryReaderReads_data()
{
    addStoreValueRows();
}

// Install_Dir as the README's line writes it (UTF-8 as it stands, in quotes), read by the updater and rewritten by
// its daily gate: the line is then what QSettings without a codec writes, and QSettings without a codec, the
// updater and the README's lines of an installer all read the folder from it.
void TestUpdateHelpers::installDirEveryReaderReads()
{
    QFETCH(QString, value);
    const QString path = registry()->fileName();
    QVERIFY(writeFile(path, "[General]\nInstall_Dir=" + quotedUtf8(value) + "\n"));
    QCOMPARE(QString::fromStdWString(GetInstallDir()), value);
    IsDailyCheckDue();
    const QByteArray saved = readFile(path);

    QTemporaryDir folders;
    const QString plainFile = folders.filePath("plain.conf");
    QSettings(plainFile, QSettings::IniFormat).setValue("Install_Dir", value);
    QCOMPARE(lineOf(saved, "Install_Dir="), lineOf(readFile(plainFile), "Install_Dir="));
    const QString copy = folders.filePath("rewritten.conf");
    QVERIFY(writeFile(copy, saved));
    QCOMPARE(QSettings(copy, QSettings::IniFormat).value("Install_Dir").toString(), value);
    QCOMPARE(QString::fromStdWString(GetInstallDir()), value);
    QCOMPARE(readWithReadmeLines(), value);
    registry()->remove("Install_Dir");
}

void TestUpdateHelpers::typedFormsReadAsBytes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("text");

    const QByteArray text = "text=\xe5\xb2\x9a\xe8\x88\x9f\n";
    const QString utf8Text = QString::fromUtf8("岚舟");
    QTest::newRow("@ByteArray, raw UTF-8") << "[General]\nblob=@ByteArray(\xe4\xb8\xad)\n" + text << utf8Text;
    QTest::newRow("@ByteArray, raw UTF-8 after escapes")
        << "[General]\nblob=@ByteArray(\\0\\x1\xe4\xb8\xad\\t\xc3\xa9)\n" + text << utf8Text;
    QTest::newRow("@ByteArray, raw null bytes, one escaped") << QByteArray("[General]\nblob=@ByteArray(\\t") + '\0'
            + "\xe4\xb8\xad\\" + '\0' + "\xc3\xa9)\n" + text << utf8Text;
    QTest::newRow("@ByteArray, quoted, with Latin-1 and UTF-8")
        << "[General]\nblob=\"@ByteArray(a;\xe9 \xe4\xb8\xad,\xc3\xa9)\"\n" + text << utf8Text;
    QTest::newRow("@ByteArray, its name in escapes")
        << "[General]\nblob=\\x40\\x42yteArray(\xe4\xb8\xad)\n" + text << utf8Text;
    QTest::newRow("@ByteArray items of a list")
        << "[General]\nblob=@ByteArray(\xe4\xb8\xad), \"@ByteArray(\xc3\xa9,\xe9)\", x\n" + text << utf8Text;
    QTest::newRow("@Variant address, raw UTF-8")
        << "[General]\nblob=" + rawUrlVariant("http://example.com/\xe4\xb8\xad.txt") + '\n' + text << utf8Text;
    QTest::newRow("@Variant address, raw UTF-8 after '=', quoted")
        << "[General]\nblob=\"" + rawUrlVariant("http://example.com/?a=\xc3\xa9&b=\xe4\xb8\xad") + "\"\n" + text
        << utf8Text;
    QTest::newRow("@ByteArray after 70 blanks")
        << "[General]\nblob=" + QByteArray(70, ' ') + "@ByteArray(\xe4\xb8\xad)\n" + text << utf8Text;
    QTest::newRow("@ByteArray after an escaped '@' and a dropped escape")
        << "[General]\nblob=\\x40\\=ByteArray(\xe4\xb8\xad)\n" + text << utf8Text;
    QTest::newRow("@ByteArray after 33 empty quotes")
        << "[General]\nblob=" + QByteArray("\"\"").repeated(33) + "@ByteArray(\xe4\xb8\xad)\n" + text << utf8Text;
    // Only what begins with the form and ends with ')' is one: the rest is text.
    QTest::newRow("a text that begins like @ByteArray")
        << QByteArray("[General]\nblob=@ByteArray(\xe4\xb8\xad)\ntext=@ByteArray(\xe5\xb2\x9a) x\n")
        << QString::fromUtf8("@ByteArray(岚) x");
    QTest::newRow("a text that begins like @Variant, at the end")
        << QByteArray("[General]\nblob=@ByteArray(\xe4\xb8\xad)\ntext=@Variant(\xc3\xa9")
        << QString::fromUtf8("@Variant(é");
    // A plain QSettings reads a file with a byte order mark as UTF-8; the oracle reads it without the mark.
    QTest::newRow("@ByteArray after a byte order mark") << QByteArray(
        "\xef\xbb\xbf[General]\nblob=@ByteArray(\xe4\xb8\xad\xe9)\ntext=\xe5\xb2\x9a\xe8\x88\x9f caf\xe9\n")
                                                        << QString::fromUtf8("岚舟 café");
}

// Raw bytes inside the forms that QSettings turns back into bytes read as a plain QSettings reads them, the text
// after them as this build reads raw text; the updater's rewrite keeps both.
void TestUpdateHelpers::typedFormsReadAsBytes()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, text);
    QTemporaryDir folders;
    const QString plainCopy = folders.filePath("plain.conf");
    QVERIFY(writeFile(plainCopy, file.startsWith("\xef\xbb\xbf") ? file.mid(3) : file));
    const QByteArray plain = storedForm(QSettings(plainCopy, QSettings::IniFormat).value("blob"));

    const QString path = registry()->fileName();
    QVERIFY(writeFile(path, file));
    {
        const platform::StoreSettings openedSettings = platform::openSettingsStore(path);
        QSettings &settings = *openedSettings;
        QCOMPARE(storedForm(settings.value("blob")), plain);
        QCOMPARE(settings.value("text").toString(), text);
    }
    IsDailyCheckDue();
    const QByteArray saved = readFile(path);
    QVERIFY2(isAscii(saved), saved.constData());
    const QString next = folders.filePath("rewritten.conf");
    QVERIFY(writeFile(next, saved));
    QCOMPARE(storedForm(QSettings(next, QSettings::IniFormat).value("blob")), plain);
    QCOMPARE(QSettings(next, QSettings::IniFormat).value("text").toString(), text);
    QCOMPARE(storedForm(clientSettings(next)->value("blob")), plain);
    QFile::remove(path);
}

// The README's install lines as an administrator runs them, from a tree whose build/bin holds the programs beside
// what only the demo and the tests use, under the umask of most desktops: the install folder gets the two programs
// and quorvel.ini only, ~/.config/Quorvel is made private to the user, and the updater reads the folder back.
void TestUpdateHelpers::readmeInstallLinesCopyTheProgramsOnly()
{
    const QStringList readme = QString::fromUtf8(readFile(sourceDir() + "/README.md")).split('\n');
    const int first = readme.indexOf(QRegularExpression("^    mkdir -p \"\\$HOME/\\.local/opt/.*"));
    QVERIFY(first >= 0 && first + 3 < readme.size());
    QVERIFY(readme[first + 3].startsWith("    \"$HOME/.local/opt/")); // the fourth starts the client: not run here
    QStringList lines = readme.mid(first, 3);
    for (QString &line : lines)
        line = line.mid(4);

    QTemporaryDir tree;
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(tree.filePath("build/bin")));
    for (const char *name : { "QuorvelClient", "update", "webchanneljs", "quorvel-sign" })
        QVERIFY(writeFile(tree.filePath(QStringLiteral("build/bin/") + name), name));
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(tree.path());
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start("bash", { "-c", "umask 022 && set -e\n" + lines.join('\n') });
    QVERIFY(shell.waitForFinished(20000));
    QVERIFY2(shell.exitCode() == 0, shell.readAll().constData());

    const QString install = home.filePath(QString::fromUtf8(".local/opt/岚舟 客户端"));
    QStringList installed = QDir(install).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    installed.sort();
    QCOMPARE(installed, QStringList({ "QuorvelClient", "quorvel.ini", "update" }));
    const QFileInfo config(home.filePath(".config/Quorvel"));
    QVERIFY(config.isDir());
    QCOMPARE(int(config.permissions()
                 & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                     | QFile::ExeOther)),
        0);
    QCOMPARE(clientSettings(home.filePath(".config/Quorvel/Client.conf"))->value("Install_Dir").toString(), install);
}

// QSettings shares what it parsed of a file between its objects in a process: a plain reader that parsed the store
// first decides nothing for the updater.
void TestUpdateHelpers::firstPlainReaderDecidesNothing()
{
    const QString path = registry()->fileName();
    const QString folder = QString::fromUtf8("/opt/客服");
    QVERIFY(writeFile(path, "[General]\nInstall_Dir=" + folder.toUtf8() + "\n"));
    const QSettings plain(path, QSettings::IniFormat);
    QCOMPARE(plain.value("Install_Dir").toString(), QString::fromLatin1(folder.toUtf8()));
    QCOMPARE(QString::fromStdWString(GetInstallDir()), folder);
    QFile::remove(path);
}

// Reading the store registers nothing that another caller could use to decode text.
void TestUpdateHelpers::noCodecForOthers()
{
    QVERIFY(writeFile(registry()->fileName(), "[General]\nInstall_Dir=/opt/\xc3\xa9\n"));
    QCOMPARE(QString::fromStdWString(GetInstallDir()), QString::fromUtf8("/opt/é"));
    for (const QByteArray &name : QTextCodec::availableCodecs())
        QVERIFY2(!name.startsWith("x-quorvel"), name.constData());
    QFile::remove(registry()->fileName());
}

namespace {

// What the process writes on standard error while the function runs.
QByteArray standardErrorOf(const std::function<void()> &run)
{
    QTemporaryFile capture;
    if (!capture.open())
        return "cannot capture";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    capture.seek(0);
    return capture.readAll();
}

} // namespace

// The disk is full (no write may go beyond 1 KiB, for root as well): the time is not saved, WriteLastCheckTime says
// so, and one line on standard error says why.
void TestUpdateHelpers::failedSaveSaidOnce()
{
    const QString path = registry()->fileName();
    const QByteArray stored = "[General]\nInstall_Dir=/opt/a\nlast_check_time=3\nnote=" + QByteArray(2048, 'x') + '\n';
    QVERIFY(writeFile(path, stored));
    bool saved = true;
    const QByteArray said = standardErrorOf([&saved] {
        rlimit before {};
        getrlimit(RLIMIT_FSIZE, &before);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = before;
        small.rlim_cur = 1024;
        setrlimit(RLIMIT_FSIZE, &small);
        saved = WriteLastCheckTime(5);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previousHandler);
    });
    QVERIFY(!saved);
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith("update: ") && said.contains(path.toUtf8()), said.constData());
    QCOMPARE(readFile(path), stored);
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { "Client.conf" });
    QFile::remove(path);
}

// Client.conf kept elsewhere and linked to before its file is made: the save makes the file and keeps the link.
void TestUpdateHelpers::saveThroughLinkToNoFile()
{
    const QString path = registry()->fileName();
    QFile::remove(path);
    QTemporaryDir elsewhere;
    const QString real = elsewhere.filePath("Client.conf");
    QVERIFY(QFile::link(real, path));
    QVERIFY(WriteLastCheckTime(9));
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(QSettings(real, QSettings::IniFormat).value("last_check_time").toUInt(), 9u);
    QCOMPARE(ReadLastCheckTime(), 9u);
    QFile::remove(path);
}

// Saves killed at any point of their work, in a child of the test: nothing is left anywhere but beside the store,
// and what is left there the next save removes; the store reads as one of the saves left it.
void TestUpdateHelpers::killedSaveLeavesNothingElsewhere()
{
    const QString path = registry()->fileName();
    QByteArray history = "[General]\nInstall_Dir=/opt/\xc3\xa9\n[downloads]\n";
    for (int i = 0; i < 2000; ++i)
        history += "row" + QByteArray::number(i) + "=http://127.0.0.1/\xe4\xb8\xad/" + QByteArray::number(i) + '\n';
    QVERIFY(writeFile(path, history));
    const QString cache = QString::fromStdWString(GetTempFolder());
    const QStringList cacheBefore = QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    const QString folder = QFileInfo(path).absolutePath();
    for (int kill = 0; kill < 12; ++kill) {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            for (uint32_t i = 1;; ++i)
                WriteLastCheckTime(i);
        }
        // Each kill lands somewhere else in the child's loop of saves: after a pause of its own length, no wait
        // for a state.
        ::usleep(useconds_t(1000 + kill * 2371 % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), cacheBefore);
        for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            QVERIFY2(name.startsWith("Client.conf") || name.startsWith(".Client.conf."), qPrintable(name));
        QCOMPARE(QString::fromStdWString(GetInstallDir()), QString::fromUtf8("/opt/é"));
    }
    QVERIFY(WriteLastCheckTime(1));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(' '),
        QStringLiteral("Client.conf"));
    const platform::StoreSettings store = platform::openSettingsStore(path);
    QCOMPARE(store->value("downloads/row1999").toString(), QString::fromUtf8("http://127.0.0.1/中/1999"));
    QFile::remove(path);
}

QTEST_GUILESS_MAIN(TestUpdateHelpers)
#include "test_updatehelpers.moc"
