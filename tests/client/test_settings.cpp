#include "appcontext.h"
#include "clientconstants.h"
#include "inifile.h"
#include "scrambler.h"
#include "settings.h"

#include "ordinaryuser.h"
#include "testfiles.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::wstring kKey = L"tarvink";

QByteArray scrambled(const QString &login)
{
    return QString::fromStdWString(encodeSetting(login.toStdWString(), kKey)).toLatin1();
}

QStringList names(const Settings &settings)
{
    QStringList out;
    for (const LoginEntry &entry : settings.logins())
        out << QString::fromStdWString(entry.userName) + "|" + QString::fromStdWString(entry.password);
    return out;
}

ino_t inode(const QString &path)
{
    struct stat st
    {
    };
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Collects what reaches Qt's message handler while it lives.
class MessageLog
{
public:
    MessageLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageLog::handle);
    }
    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    QStringList of(QtMsgType type) const
    {
        QStringList out;
        for (const auto &entry : m_entries) {
            if (entry.first == type)
                out << entry.second;
        }
        return out;
    }
    int count() const { return m_entries.size(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (s_current)
            s_current->m_entries.push_back({ type, text });
    }

    static MessageLog *s_current;
    QtMessageHandler m_previous = nullptr;
    QVector<QPair<QtMsgType, QString>> m_entries;
};

MessageLog *MessageLog::s_current = nullptr;

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void defaultsWithoutFile();
    void readsAndWritesBackOptions_data();
    void readsAndWritesBackOptions();
    void saveKeepsWhatItDoesNotOwn();
    void batchedSaveEqualsKeyByKeyWrites_data();
    void batchedSaveEqualsKeyByKeyWrites();
    void loginsReadBackAfterRestart();
    void lenGapsAndStaleKeys_data();
    void lenGapsAndStaleKeys();
    void addAndRemoveTouchTheFirstMatchOnly();
    void unchangedLoginWritesNothing();
    void semicolonInUserNameMovesToPassword();
    void valuesAreCutAt511Characters();
    void handWrittenLineBreakEscapes();
    void malformedFilesGiveBoundedOutcomes_data();
    void malformedFilesGiveBoundedOutcomes();
    void unwritableFileKeepsValuesInMemory();
    void failedSavesWarnOncePerRun_data();
    void failedSavesWarnOncePerRun();
    void startAddressSaysWhereItCameFrom_data();
    void startAddressSaysWhereItCameFrom();
    void destructorSavesOnlyUnsavedChanges();
    void scrambleKeySetting_data();
    void scrambleKeySetting();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
};

void TestSettings::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_path = m_dir->filePath(QStringLiteral("quorvel.ini"));
}

void TestSettings::defaultsWithoutFile()
{
    Settings settings(m_path.toStdWString(), kKey);
    QCOMPARE(settings.tray(), true);
    QCOMPARE(settings.message(), 3);
    QCOMPARE(settings.sound(), false);
    QCOMPARE(settings.useDefaultPath(), true);
    QCOMPARE(settings.autoSaveNamePwd(), false);
    QCOMPARE(settings.logLevel(), 0);
    QCOMPARE(settings.startUrl(), std::wstring());
    QCOMPARE(settings.soundFile(), std::wstring());
    QCOMPARE(settings.language(), std::wstring(L"zh"));
    QVERIFY(settings.logins().empty());
    QVERIFY(!QFile::exists(m_path)); // loading never creates the file

    settings.save();
    QCOMPARE(testfiles::read(m_path),
        QByteArray("[setting]\ntray=1\nmessage=3\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\n"
                   "Language=zh\n[data_one]\nlen=0\n"));
}

void TestSettings::readsAndWritesBackOptions_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("savedSetting"); // the setting section after a save, keys in file order
    QTest::newRow("flag 7 is on and saved as 1, mask 7 stays 7")
        << QByteArray("[setting]\ntray=7\nmessage=7\n")
        << QByteArray("[setting]\ntray=1\nmessage=7\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\nLanguage=zh\n");
    QTest::newRow("empty language reads as zh")
        << QByteArray("[setting]\nLanguage=\n")
        << QByteArray("[setting]\nLanguage=zh\ntray=1\nmessage=3\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\n");
    QTest::newRow("unknown language stays as read")
        << QByteArray("[setting]\nLanguage=fr\n")
        << QByteArray("[setting]\nLanguage=fr\ntray=1\nmessage=3\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\n");
    QTest::newRow("all off")
        << QByteArray("[setting]\ntray=0\nmessage=0\nsound=0\nusedefaultpath=0\nautosavenamepwd=0\nLanguage=en\n")
        << QByteArray("[setting]\ntray=0\nmessage=0\nsound=0\nusedefaultpath=0\nautosavenamepwd=0\nLanguage=en\n");
}

void TestSettings::readsAndWritesBackOptions()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, savedSetting);
    QVERIFY(testfiles::write(m_path, file));
    Settings settings(m_path.toStdWString(), kKey);
    settings.save();
    QCOMPARE(testfiles::read(m_path), savedSetting + "[data_one]\nlen=0\n");

    // The setters change memory, and a save brings every one of them to the file.
    settings.setTray(false);
    settings.setMessage(2);
    settings.setSound(true);
    settings.setUseDefaultPath(false);
    settings.setAutoSaveNamePwd(true);
    settings.setLanguage(L"en");
    settings.save();
    Settings reloaded(m_path.toStdWString(), kKey);
    QCOMPARE(reloaded.tray(), false);
    QCOMPARE(reloaded.message(), 2);
    QCOMPARE(reloaded.sound(), true);
    QCOMPARE(reloaded.useDefaultPath(), false);
    QCOMPARE(reloaded.autoSaveNamePwd(), true);
    QCOMPARE(reloaded.language(), std::wstring(L"en"));
}

void TestSettings::saveKeepsWhatItDoesNotOwn()
{
    const QByteArray before = "; hand-written\n[setting]\nloglevel=5\nstart_url=http://127.0.0.1:8080\n"
                              "sound_file=ding.wav\ncustom=x\n\n[other]\na=b\n";
    QVERIFY(testfiles::write(m_path, before));
    Settings settings(m_path.toStdWString(), kKey);
    QCOMPARE(settings.logLevel(), 5);
    QCOMPARE(settings.startUrl(), std::wstring(L"http://127.0.0.1:8080"));
    QCOMPARE(settings.soundFile(), std::wstring(L"ding.wav"));
    settings.save();
    QCOMPARE(testfiles::read(m_path),
        QByteArray("; hand-written\n[setting]\nloglevel=5\nstart_url=http://127.0.0.1:8080\nsound_file=ding.wav\n"
                   "custom=x\ntray=1\nmessage=3\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\nLanguage=zh\n\n"
                   "[other]\na=b\n[data_one]\nlen=0\n"));
}

void TestSettings::batchedSaveEqualsKeyByKeyWrites_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("no file") << QByteArray();
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("sections swapped, crlf") << QByteArray("[DATA_ONE]\r\n5=x\r\n\r\n[Setting]\r\nTRAY=0\r\n");
    QTest::newRow("duplicate sections and keys")
        << QByteArray("[setting]\ntray=0\ntray=1\n[setting]\nsound=1\n[data_one]");
    QTest::newRow("no final line end") << QByteArray("x\n[setting]\nmessage=9");
}

void TestSettings::batchedSaveEqualsKeyByKeyWrites()
{
    QFETCH(QByteArray, file);
    const QString oneByOne = m_dir->filePath("one-by-one.ini");
    if (!file.isNull()) {
        QVERIFY(testfiles::write(m_path, file));
        QVERIFY(testfiles::write(oneByOne, file));
    }
    Settings settings(m_path.toStdWString(), kKey);
    settings.addLogin(L"a", L"1");
    settings.addLogin(L"b", L"2");

    // The same writes, each a complete write of the file, in the order a save makes them.
    IniFile ini(oneByOne.toStdWString());
    ini.WriteBool(L"setting", L"tray", settings.tray());
    ini.WriteInt(L"setting", L"message", settings.message());
    ini.WriteBool(L"setting", L"sound", settings.sound());
    ini.WriteBool(L"setting", L"usedefaultpath", settings.useDefaultPath());
    ini.WriteBool(L"setting", L"autosavenamepwd", settings.autoSaveNamePwd());
    ini.WriteString(L"setting", L"Language", settings.language());
    ini.WriteInt(L"data_one", L"len", 2);
    ini.WriteString(L"data_one", L"1", encodeSetting(L"a;1", kKey));
    ini.WriteString(L"data_one", L"2", encodeSetting(L"b;2", kKey));
    QCOMPARE(testfiles::read(m_path), testfiles::read(oneByOne));
}

void TestSettings::loginsReadBackAfterRestart()
{
    {
        Settings settings(m_path.toStdWString(), kKey);
        settings.addLogin(L"agent01", L"p@ss w0rd");
        settings.addLogin(QString::fromUtf8("客服小王").toStdWString(), QString::fromUtf8("密码ü").toStdWString());
        settings.addLogin(L"x", L"");
    }
    const QByteArray file = testfiles::read(m_path);
    QVERIFY(file.contains("[data_one]\nlen=3\n1=" + scrambled("agent01;p@ss w0rd") + "\n"));
    QVERIFY(!file.contains("agent01")); // never in the clear
    Settings settings(m_path.toStdWString(), kKey);
    QCOMPARE(names(settings), (QStringList { "agent01|p@ss w0rd", QString::fromUtf8("客服小王|密码ü"), "x|" }));
}

void TestSettings::lenGapsAndStaleKeys_data()
{
    QTest::addColumn<QByteArray>("loginSection");
    QTest::addColumn<QStringList>("loaded");
    QTest::addColumn<QByteArray>("afterSave");

    const QByteArray a = scrambled("a;1");
    const QByteArray b = scrambled("b;2");
    const QByteArray c = scrambled("c;3");
    QTest::newRow("len missing: nothing loaded, keys stay")
        << QByteArray("[data_one]\n1=" + a + "\n2=" + b + "\n") << QStringList()
        << QByteArray("[data_one]\n1=" + a + "\n2=" + b + "\nlen=0\n");
    QTest::newRow("key 2 missing: 1 and 3 become 1 and 2, old 3 stays")
        << QByteArray("[data_one]\nlen=3\n1=" + a + "\n3=" + c + "\n") << QStringList { "a|1", "c|3" }
        << QByteArray("[data_one]\nlen=2\n1=" + a + "\n3=" + c + "\n2=" + c + "\n");
    QTest::newRow("len below the keys present reads only up to len")
        << QByteArray("[data_one]\nlen=1\n1=" + a + "\n2=" + b + "\n") << QStringList { "a|1" }
        << QByteArray("[data_one]\nlen=1\n1=" + a + "\n2=" + b + "\n");
    QTest::newRow("negative len reads nothing") << QByteArray("[data_one]\nlen=-4\n1=" + a + "\n") << QStringList()
                                                << QByteArray("[data_one]\nlen=0\n1=" + a + "\n");
    QTest::newRow("huge len costs only the keys present")
        << QByteArray("[data_one]\nlen=2147483647\n1=" + a + "\n") << QStringList { "a|1" }
        << QByteArray("[data_one]\nlen=1\n1=" + a + "\n");
    QTest::newRow("empty and undecodable values are skipped")
        << QByteArray("[data_one]\nlen=3\n1=\n2=" + b + "\n3=\"\"\n") << QStringList { "b|2" }
        << QByteArray("[data_one]\nlen=1\n1=" + b + "\n2=" + b + "\n3=\"\"\n");
    QTest::newRow("duplicates are kept") << QByteArray("[data_one]\nlen=2\n1=" + a + "\n2=" + a + "\n")
                                         << QStringList { "a|1", "a|1" }
                                         << QByteArray("[data_one]\nlen=2\n1=" + a + "\n2=" + a + "\n");
}

void TestSettings::lenGapsAndStaleKeys()
{
    QFETCH(QByteArray, loginSection);
    QFETCH(QStringList, loaded);
    QFETCH(QByteArray, afterSave);
    const QByteArray setting
        = "[setting]\ntray=1\nmessage=3\nsound=0\nusedefaultpath=1\nautosavenamepwd=0\nLanguage=zh\n";
    QVERIFY(testfiles::write(m_path, setting + loginSection));
    Settings settings(m_path.toStdWString(), kKey);
    QCOMPARE(names(settings), loaded);
    settings.save();
    QCOMPARE(testfiles::read(m_path), setting + afterSave);
}

void TestSettings::addAndRemoveTouchTheFirstMatchOnly()
{
    QVERIFY(testfiles::write(m_path,
        "[data_one]\nlen=3\n1=" + scrambled("a;1") + "\n2=" + scrambled("b;2") + "\n3=" + scrambled("a;3") + "\n"));
    Settings settings(m_path.toStdWString(), kKey);
    settings.addLogin(L"a", L"9");
    QCOMPARE(names(settings), (QStringList { "a|9", "b|2", "a|3" }));
    settings.addLogin(L"A", L"1"); // names match with letter case
    QCOMPARE(names(settings), (QStringList { "a|9", "b|2", "a|3", "A|1" }));
    settings.removeLogin(L"a");
    QCOMPARE(names(settings), (QStringList { "b|2", "a|3", "A|1" }));
    settings.removeLogin(L"nobody");
    QCOMPARE(Settings(m_path.toStdWString(), kKey).logins().size(), std::size_t(3));

    // Removing the last of three leaves len 2, keys 1 and 2 rewritten and the old key 3.
    settings.removeLogin(L"A");
    const QByteArray file = testfiles::read(m_path);
    QVERIFY(file.contains("len=2\n1=" + scrambled("b;2") + "\n2=" + scrambled("a;3") + "\n3=" + scrambled("A;1")));
    QCOMPARE(names(Settings(m_path.toStdWString(), kKey)), (QStringList { "b|2", "a|3" }));
}

void TestSettings::unchangedLoginWritesNothing()
{
    Settings settings(m_path.toStdWString(), kKey);
    settings.addLogin(L"a", L"1");
    const QByteArray before = testfiles::read(m_path);
    const ino_t inodeBefore = inode(m_path);
    settings.addLogin(L"a", L"1");
    settings.removeLogin(L"b");
    QCOMPARE(inode(m_path), inodeBefore);
    QCOMPARE(testfiles::read(m_path), before);
}

void TestSettings::semicolonInUserNameMovesToPassword()
{
    {
        Settings settings(m_path.toStdWString(), kKey);
        settings.addLogin(L"dept;agent", L"pw");
    }
    QCOMPARE(names(Settings(m_path.toStdWString(), kKey)), QStringList { "dept|agent;pw" });
    // A stored text without any ";" is both the user name and the password.
    QVERIFY(testfiles::write(m_path, "[data_one]\nlen=1\n1=" + scrambled("solo") + "\n"));
    QCOMPARE(names(Settings(m_path.toStdWString(), kKey)), QStringList { "solo|solo" });
}

void TestSettings::valuesAreCutAt511Characters()
{
    // 255 bytes scramble to 510 characters and read back whole; one more byte crosses the 511-character read.
    const QString fits = "u;" + QString(253, 'p');
    const QString tooLong = "u;" + QString(254, 'p');
    QVERIFY(testfiles::write(m_path, "[data_one]\nlen=2\n1=" + scrambled(fits) + "\n2=" + scrambled(tooLong) + "\n"));
    Settings settings(m_path.toStdWString(), kKey);
    const std::vector<LoginEntry> logins = settings.logins();
    QVERIFY(!logins.empty());
    QCOMPARE(QString::fromStdWString(logins[0].userName + L";" + logins[0].password), fits);
    if (logins.size() > 1)
        QVERIFY(QString::fromStdWString(logins[1].userName + L";" + logins[1].password) != tooLong);
}

void TestSettings::handWrittenLineBreakEscapes()
{
    // "\r" becomes a carriage return, which the hex reader skips as a leading blank: "\r475" reads as "0475".
    QVERIFY(testfiles::write(m_path, "[data_one]\nlen=1\n1=\\r475\n"));
    QCOMPARE(names(Settings(m_path.toStdWString(), kKey)), QStringList { "ab|ab" });
}

void TestSettings::malformedFilesGiveBoundedOutcomes_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("kept"); // bytes that must survive a save
    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary.append(char((i * 131 + 7) & 0xFF));
    QTest::newRow("binary") << binary << binary;
    QTest::newRow("binary around our sections")
        << binary + "\n[setting]\ntray=0\n[data_one]\nlen=1\n1=zz\n" + binary << binary;
    QTest::newRow("odd-length and non-hex values")
        << QByteArray("[data_one]\nlen=5\n1=047\n2=xyz\n3=-1-1\n4=0x0x\n5=\\n\\r\\\n") << QByteArray("[data_one]");
    QTest::newRow("nul bytes") << QByteArrayLiteral("[setting]\0\ntray=0\0\n[data_one]\nlen=1\n1=\0\n")
                               << QByteArrayLiteral("[setting]\0\n");
    QTest::newRow("only brackets") << QByteArray("[[[]]]\n]\n[\n=\n==\n") << QByteArray("[[[]]]\n]\n[\n=\n==\n");
    QTest::newRow("very long value") << QByteArray("[data_one]\nlen=1\n1=") + QByteArray(1 << 20, 'f') + "\n"
                                     << QByteArray("[data_one]\nlen=");
}

void TestSettings::malformedFilesGiveBoundedOutcomes()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, kept);
    QVERIFY(testfiles::write(m_path, file));
    Settings settings(m_path.toStdWString(), kKey);
    for (const LoginEntry &entry : settings.logins())
        QVERIFY(entry.userName.size() + entry.password.size() <= 512);
    settings.addLogin(L"agent", L"pw");
    QVERIFY(testfiles::read(m_path).contains(kept));
    Settings reloaded(m_path.toStdWString(), kKey);
    QVERIFY(!reloaded.logins().empty());
    QCOMPARE(QString::fromStdWString(reloaded.logins().back().userName), QStringLiteral("agent"));
}

void TestSettings::unwritableFileKeepsValuesInMemory()
{
    QDir(m_dir->path()).mkdir("quorvel.ini"); // cannot be replaced by a file
    Settings settings(m_path.toStdWString(), kKey);
    settings.setTray(false);
    settings.save();
    settings.addLogin(L"a", L"1");
    QCOMPARE(settings.tray(), false);
    QCOMPARE(names(settings), QStringList { "a|1" });
    QVERIFY(QFileInfo(m_path).isDir());
}

void TestSettings::failedSavesWarnOncePerRun_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("error");
    QTest::newRow("read-only file") << "file 0444" << EACCES;
    QTest::newRow("read-only folder") << "folder 0500" << EACCES;
    QTest::newRow("folder named quorvel.ini") << "folder in place" << EISDIR;
    QTest::newRow("missing folder") << "no folder" << ENOENT;
}

void TestSettings::failedSavesWarnOncePerRun()
{
    QFETCH(QString, setup);
    QFETCH(int, error);
    QString path = m_path;
    if (setup == "file 0444") {
        QVERIFY(testfiles::write(m_path, "[setting]\ntray=1\n"));
        QVERIFY(chmod(QFile::encodeName(m_path).constData(), 0444) == 0);
    } else if (setup == "folder 0500") {
        QUORVEL_ROW_AS_ORDINARY_USER();
        QVERIFY(chmod(QFile::encodeName(m_dir->path()).constData(), 0500) == 0);
    } else if (setup == "folder in place") {
        QVERIFY(QDir(m_dir->path()).mkdir("quorvel.ini"));
    } else {
        path = m_dir->filePath("gone/quorvel.ini");
    }
    const QByteArray before = testfiles::read(path);
    MessageLog log;
    {
        Settings settings(path.toStdWString(), kKey);
        // Every switch of the menus saves: the user hears of it once, not at every click.
        settings.setTray(false);
        settings.save();
        settings.setMessage(1);
        settings.save();
        settings.addLogin(L"agent", L"pw");
        QCOMPARE(settings.tray(), false);
        QCOMPARE(names(settings), QStringList { "agent|pw" });
    }
    chmod(QFile::encodeName(m_dir->path()).constData(), 0700);
    const QStringList warnings = log.of(QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(path), qPrintable(warnings.first()));
    QVERIFY2(warnings.first().contains(qt_error_string(error)), qPrintable(warnings.first()));
    QCOMPARE(testfiles::read(path), before);
}

void TestSettings::startAddressSaysWhereItCameFrom_data()
{
    QTest::addColumn<QByteArray>("file"); // "<none>": no file; "<folder>": a folder in its place
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QString>("said"); // a text the one message holds besides the file's path

    const QString builtIn = QString::fromStdWString(quorvel::kDefaultStartUrl);
    QTest::newRow("no scheme") << QByteArray("[setting]\nstart_url=127.0.0.1:8765\n") << "http://127.0.0.1:8765"
                               << false << "start_url \"127.0.0.1:8765\"";
    QTest::newRow("host name and port") << QByteArray("[setting]\nstart_url=localhost:9\n") << "http://localhost:9"
                                        << false << "start_url";
    QTest::newRow("full address") << QByteArray("[setting]\nstart_url=https://cs.example:8443\n")
                                  << "https://cs.example:8443" << false << "start_url";
    // The login capture looks for <start_url>/mo/agent: any text after the port makes it match nothing.
    QTest::newRow("path") << QByteArray("[setting]\nstart_url=localhost:9/mo\n") << "http://localhost:9/mo" << true
                          << "holds \"/mo\" after the host and port";
    QTest::newRow("trailing slash") << QByteArray("[setting]\nstart_url=https://cs.example:8443/\n")
                                    << "https://cs.example:8443/" << true << "holds \"/\"";
    QTest::newRow("query") << QByteArray("[setting]\nstart_url=http://cs.example?team=2\n")
                           << "http://cs.example?team=2" << true << "holds \"?team=2\"";
    QTest::newRow("password is not shown") << QByteArray("[setting]\nstart_url=http://agent:s3cret@cs.example\n")
                                           << "http://agent:s3cret@cs.example" << false << "http://agent@cs.example";
    QTest::newRow("no address") << QByteArray("[setting]\nstart_url=http://[::1\n") << builtIn << true
                                << "start_url \"http://[::1\" in [setting]";
    QTest::newRow("no host") << QByteArray("[setting]\nstart_url=http://\n") << builtIn << true << "is no address";
    QTest::newRow("empty value") << QByteArray("[setting]\nstart_url=\n") << builtIn << true << "No start_url";
    QTest::newRow("no key") << QByteArray("[setting]\ntray=1\n") << builtIn << true << "No start_url";
    QTest::newRow("no file") << QByteArray("<none>") << builtIn << true << "No options file";
    QTest::newRow("folder named quorvel.ini") << QByteArray("<folder>") << builtIn << true << "is a folder";
}

void TestSettings::startAddressSaysWhereItCameFrom()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, address);
    QFETCH(bool, warning);
    QFETCH(QString, said);
    if (file == "<folder>")
        QVERIFY(QDir(m_dir->path()).mkdir("quorvel.ini"));
    else if (file != "<none>")
        QVERIFY(testfiles::write(m_path, file));
    MessageLog log;
    const Settings settings(m_path.toStdWString(), kKey);
    QCOMPARE(log.count(), 0); // said where the address is used, when the log file may be on
    QCOMPARE(settings.startAddress(), QUrl(address));
    QCOMPARE(settings.startAddress(), QUrl(address));
    QCOMPARE(log.count(), 1);
    const QStringList messages = log.of(warning ? QtWarningMsg : QtInfoMsg);
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().contains(m_path), qPrintable(messages.first()));
    QVERIFY2(messages.first().contains(said), qPrintable(messages.first()));
    QVERIFY2(!messages.first().contains("s3cret"), qPrintable(messages.first()));
    if (warning && address == QString::fromStdWString(quorvel::kDefaultStartUrl))
        QVERIFY2(messages.first().contains(address), qPrintable(messages.first()));
}

void TestSettings::destructorSavesOnlyUnsavedChanges()
{
    {
        Settings settings(m_path.toStdWString(), kKey);
    }
    QVERIFY(!QFile::exists(m_path));
    {
        Settings settings(m_path.toStdWString(), kKey);
        settings.setMessage(1);
    }
    QCOMPARE(Settings(m_path.toStdWString(), kKey).message(), 1);
}

void TestSettings::scrambleKeySetting_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("key");
    QTest::newRow("no setting") << QByteArray() << "tarvink";
    QTest::newRow("seven lower-case letters") << QByteArray("[setting]\nscramble_key=qwertyu\n") << "qwertyu";
    QTest::newRow("too short") << QByteArray("[setting]\nscramble_key=abc\n") << "tarvink";
    QTest::newRow("upper case") << QByteArray("[setting]\nscramble_key=QWERTYU\n") << "tarvink";
    QTest::newRow("empty") << QByteArray("[setting]\nscramble_key=\n") << "tarvink";
}

void TestSettings::scrambleKeySetting()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, key);
    if (!file.isEmpty())
        QVERIFY(testfiles::write(m_path, file));
    QCOMPARE(QString::fromStdWString(AppContext::scrambleKeyFor(m_path.toStdWString())), key);

    AppContext::instance()->createSettings(m_path.toStdWString());
    AppContext::settings()->addLogin(L"agent", L"pw");
    QVERIFY(testfiles::read(m_path).contains(
        QString::fromStdWString(encodeSetting(L"agent;pw", key.toStdWString())).toLatin1()));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
