// Version rules, the manifest reader and the local list, as the update run meets them.
#include "testsupport.h"

#include "updatehelpers.h"
#include "updatelists.h"

#include <QSettings>
#include <QtTest>

using namespace testsupport;

// Registers std::string with Qt's metatype system so that it can be held in a QVariant, which is
// how QtTest stores row data.
Q_DECLARE_METATYPE(std::string)

namespace {

// JSON written with single quotes, to keep the tables readable.
QByteArray j(const char *singleQuoted)
{
    // Swaps every single quote for a double quote, so a table string built with it cannot contain
    // a literal apostrophe. Rows that need other raw bytes write the JSON directly instead.
    return QByteArray(singleQuoted).replace('\'', '"');
}

QString text(const VersionNumber &v)
{
    // Compares versions as dotted text through FormatVersion, so a failing row prints something
    // readable like 2.0.2017.3063 instead of a struct.
    return QString::fromStdString(FormatVersion(v));
}

// Points the code under test at an install folder through the client settings.
void setInstallDir(const QString &folder)
{
    const auto settings = clientSettings();
    // A null QString removes Install_Dir entirely instead of storing an empty value, which is how
    // the no-folder case is produced.
    if (folder.isNull())
        settings->remove("Install_Dir");
    else
        settings->setValue("Install_Dir", folder);
    // Flushes the change to storage before the code under test reads the settings.
    settings->sync();
}

} // namespace

// Each *_data slot fills a table and QtTest runs the matching slot once per row. The last three
// slots use the settings store and the real file system instead of tables.
class TestUpdateLists : public QObject
{
    Q_OBJECT
private slots:
    void parseVersion_data();
    void parseVersion();
    void compareVersionRange_data();
    void compareVersionRange();
    void splitVersionText_data();
    void splitVersionText();
    void manifestEntries_data();
    void manifestEntries();
    void manifestThatGivesNoEntries_data();
    void manifestThatGivesNoEntries();
    void setupOnly_data();
    void setupOnly();
    void plainFileName_data();
    void plainFileName();
    void localListIsOneCompactLine();
    void localListOfInstalledExecutables();
    void localListWithoutInstallFolderIsNotWritten();
};

// Rows expect exactly four pieces, or else all zeros. Each piece reads its leading number and
// gives 0 when there is none. Values keep 16 bits, so 70000 − 65536 = 4464 and −1 wraps to 65535.
// A number too big for int is expected to give 65535, and a leading blank and plus sign are
// accepted.
void TestUpdateLists::parseVersion_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("parsed");
    QTest::newRow("plain") << "2.0.2017.3063"
                           << "2.0.2017.3063";
    QTest::newRow("leading zero") << "2.0.2017.03063"
                                  << "2.0.2017.3063";
    QTest::newRow("three parts") << "2.0.2017"
                                 << "0.0.0.0";
    QTest::newRow("five parts") << "1.2.3.4.5"
                                << "0.0.0.0";
    QTest::newRow("empty piece") << "1..3.4"
                                 << "1.0.3.4";
    QTest::newRow("letters") << "1.x.3.4"
                             << "1.0.3.4";
    QTest::newRow("digits then letters") << "1.2b.3.4"
                                         << "1.2.3.4";
    QTest::newRow("over 16 bits") << "70000.0.0.0"
                                  << "4464.0.0.0";
    QTest::newRow("negative") << "-1.0.0.0"
                              << "65535.0.0.0";
    QTest::newRow("blank and sign") << " +7.0.0.0"
                                    << "7.0.0.0";
    QTest::newRow("beyond int") << "99999999999.0.0.0"
                                << "65535.0.0.0";
    QTest::newRow("empty") << ""
                           << "0.0.0.0";
    QTest::newRow("dots only") << "..."
                               << "0.0.0.0";
}

void TestUpdateLists::parseVersion()
{
    QFETCH(QString, input);
    QFETCH(QString, parsed);
    // Parses and formats in one step, so a row checks the round trip to text and not the raw
    // struct.
    QCOMPARE(text(ParseVersion(input.toStdString())), parsed);
}

void TestUpdateLists::compareVersionRange_data()
{
    QTest::addColumn<QString>("begin");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("result");
    QTest::newRow("inside") << "1.0.0.0"
                            << "3.0.0.0"
                            << "2.5.0.0" << 1;
    QTest::newRow("at begin") << "1.0.0.0"
                              << "3.0.0.0"
                              << "1.0.0.0" << 0;
    QTest::newRow("at end") << "1.0.0.0"
                            << "3.0.0.0"
                            << "3.0.0.0" << 0;
    QTest::newRow("below") << "1.0.0.0"
                           << "3.0.0.0"
                           << "0.9.0.0" << -1;
    QTest::newRow("above") << "1.0.0.0"
                           << "3.0.0.0"
                           << "3.0.0.1" << -1;
    QTest::newRow("revision decides") << "2.0.2017.3062"
                                      << "2.0.2017.3064"
                                      << "2.0.2017.3063" << 1;
    // 40000 is beyond a signed 16-bit range, yet it must still sort between 1 and 65535.
    QTest::newRow("parts unsigned") << "1.0.0.0"
                                    << "65535.0.0.0"
                                    << "40000.0.0.0" << 1;
    QTest::newRow("no begin") << ""
                              << "3.0.0.0"
                              << "2.0.0.0" << 1;
    QTest::newRow("no end") << "1.0.0.0"
                            << ""
                            << "2.0.0.0" << -1;
    QTest::newRow("unreadable installed") << ""
                                          << "3.0.0.0"
                                          << "0.0.0.0" << 0;
}

void TestUpdateLists::compareVersionRange()
{
    QFETCH(QString, begin);
    QFETCH(QString, end);
    QFETCH(QString, current);
    QFETCH(int, result);
    QCOMPARE(CompareVersionRange(ParseVersion(begin.toStdString()), ParseVersion(end.toStdString()),
                 ParseVersion(current.toStdString())),
        result);
}

// Empty pieces are kept: "" yields one empty piece and "1..2" yields three. This is why "1..3.4"
// still counts as four parts when parsed.
void TestUpdateLists::splitVersionText_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("empty") << "" << QStringList { "" };
    QTest::newRow("double dot") << "1..2" << QStringList { "1", "", "2" };
    QTest::newRow("final dot") << "1.2." << QStringList { "1", "2", "" };
}

void TestUpdateLists::splitVersionText()
{
    QFETCH(QString, input);
    QFETCH(QStringList, pieces);
    QStringList got;
    // Converted to a QStringList so that QCOMPARE can print both lists on a mismatch.
    for (const std::string &piece : SplitVersionText(input.toStdString()))
        got << QString::fromStdString(piece);
    QCOMPARE(got, pieces);
}

// A string "version" replaces end_version, while a non-string one is ignored. Members of the wrong
// type read as empty, a non-object element still yields an empty entry, comments are accepted, and
// unknown members are dropped.
void TestUpdateLists::manifestEntries_data()
{
    QTest::addColumn<QByteArray>("json");
    // Each entry as file|begin|end|url.
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("one entry") << QByteArray(
        j("[{'file':'QuorvelClientSetup','begin_version':'1.0.0.0', 'end_version':'3.0.0.0','url':'http://h/s'}]"))
                               << QStringList { "QuorvelClientSetup|1.0.0.0|3.0.0.0|http://h/s" };
    QTest::newRow("version wins over end_version")
        << QByteArray(j("[{'file':'a','end_version':'3.0.0.0','version':'4.0.0.0'}]")) << QStringList { "a||4.0.0.0|" };
    QTest::newRow("numeric version keeps end_version")
        << QByteArray(j("[{'file':'a','end_version':'3.0.0.0','version':4}]")) << QStringList { "a||3.0.0.0|" };
    QTest::newRow("members of wrong types are absent")
        << QByteArray(j("[{'file':7,'begin_version':null,'end_version':['3'],'url':{'u':1}}]"))
        << QStringList { "|||" };
    QTest::newRow("element that is no object")
        << QByteArray(j("[42,'x',{'file':'b'}]")) << QStringList { "|||", "|||", "b|||" };
    QTest::newRow("comments allowed") << QByteArray("// manifest\n[{\"file\":\"c\"} /* one */]")
                                      << QStringList { "c|||" };
    QTest::newRow("unknown members ignored")
        << QByteArray(j("[{'file':'d','size':12,'sha':'x'}]")) << QStringList { "d|||" };
    QTest::newRow("empty array") << QByteArray("[]") << QStringList {};
}

void TestUpdateLists::manifestEntries()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, entries);
    QStringList got;
    for (const UpdateItem &item : UpdateItemsFromJson(json.toStdString())) {
        got << QString::fromStdString(item.file + "|" + item.begin_version + "|" + item.end_version + "|" + item.url);
        // Every parsed item starts with task_id -1 and downloaded false, whatever the JSON holds.
        QCOMPARE(item.task_id, -1);
        QVERIFY(!item.downloaded);
    }
    QCOMPARE(got, entries);
}

// A top level that is not an array, or input that is malformed or truncated, must yield an empty
// vector and no partial entries.
void TestUpdateLists::manifestThatGivesNoEntries_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not json") << QByteArray("<html>oops</html>");
    QTest::newRow("object") << QByteArray(j("{'file':'QuorvelClientSetup'}"));
    QTest::newRow("string") << QByteArray(j("'QuorvelClientSetup'"));
    QTest::newRow("number") << QByteArray("12");
    QTest::newRow("null") << QByteArray("null");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("truncated") << QByteArray(j("[{'file':'QuorvelClientSetup','url':'ht"));
    // One hundred thousand nested brackets are still expected to give no entries, and not a
    // failure of the test process.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') + QByteArray(100000, ']');
}

void TestUpdateLists::manifestThatGivesNoEntries()
{
    QFETCH(QByteArray, json);
    const std::vector<UpdateItem> items = UpdateItemsFromJson(json.toStdString());
    QVERIFY(items.empty());
    // An empty list never counts as setup-only.
    QVERIFY(!IsSetupOnly(items));
}

// The result is true only for a list with exactly one entry whose file matches the installer name
// with ASCII case ignored. A duplicate, a suffix or a differing non-ASCII letter gives false.
void TestUpdateLists::setupOnly_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("setupOnly");
    QTest::newRow("installer alone") << QByteArray(j("[{'file':'QuorvelClientSetup'}]")) << true;
    QTest::newRow("lower case") << QByteArray(j("[{'file':'quorvelclientsetup'}]")) << true;
    QTest::newRow("upper case") << QByteArray(j("[{'file':'QUORVELCLIENTSETUP'}]")) << true;
    QTest::newRow("installer twice") << QByteArray(j("[{'file':'QuorvelClientSetup'},{'file':'QuorvelClientSetup'}]"))
                                     << false;
    QTest::newRow("other file") << QByteArray(j("[{'file':'QuorvelClient'}]")) << false;
    QTest::newRow("name with suffix") << QByteArray(j("[{'file':'QuorvelClientSetup.exe'}]")) << false;
    QTest::newRow("non-ASCII case") << QByteArray("[{\"file\":\"QuorvelClientSetüp\"}]") << false;
    QTest::newRow("empty array") << QByteArray("[]") << false;
}

void TestUpdateLists::setupOnly()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, setupOnly);
    QCOMPARE(IsSetupOnly(UpdateItemsFromJson(json.toStdString())), setupOnly);
}

// A plain name is non-empty, is not "." or "..", and has no slash, backslash, colon or zero byte.
// Dots inside a name are allowed.
void TestUpdateLists::plainFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::newRow("installer") << "QuorvelClientSetup" << true;
    QTest::newRow("with dots") << "a.b.c" << true;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("up and out") << "../x" << false;
    QTest::newRow("absolute") << "/etc/x" << false;
    QTest::newRow("backslash") << "a\\b" << false;
    QTest::newRow("colon") << "c:x" << false;
    // Builds a two-character string with an embedded NUL. std::string carries its own length, so
    // the NUL survives toStdString.
    QTest::newRow("zero byte") << QString(QChar(0)) + "x" << false;
}

void TestUpdateLists::plainFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    QCOMPARE(IsPlainFileName(name.toStdString()), plain);
}

// Output has only begin_version, end_version and file, in that key order, with no spaces and a
// closing newline. url and task_id are dropped, and quote, backslash and tab are escaped.
void TestUpdateLists::localListIsOneCompactLine()
{
    UpdateItem a;
    a.file = "QuorvelClient";
    a.begin_version = "2.0.2017.3063";
    a.url = "not written";
    a.task_id = 7;
    UpdateItem b;
    b.file = "up\"da\\te\t";
    b.begin_version = "0.0.0.0";
    QCOMPARE(QByteArray::fromStdString(UpdateItemsToJson({ a, b })),
        QByteArray("[{\"begin_version\":\"2.0.2017.3063\",\"end_version\":\"\",\"file\":\"QuorvelClient\"},"
                   "{\"begin_version\":\"0.0.0.0\",\"end_version\":\"\",\"file\":\"up\\\"da\\\\te\\t\"}]\n"));
    // An empty list is written as null, not [].
    QCOMPARE(QByteArray::fromStdString(UpdateItemsToJson({})), QByteArray("null\n"));
}

// Needs the built updater. It is copied into a temporary install folder next to a client script
// with no version note, and the updater reports its own version in the list.
void TestUpdateLists::localListOfInstalledExecutables()
{
    const QString updater = binaryDir() + "/bin/update";
    if (!QFile::exists(updater))
        QSKIP("update not built");
    QTemporaryDir install;
    QVERIFY(QFile::copy(updater, install.filePath("update")));
    // A client without a version note reads as 0.0.0.0.
    QVERIFY(writeFile(install.filePath("QuorvelClient"), "#!/bin/sh\n"));
    // A stale file with CRLF lines must be replaced whole, not appended to.
    QVERIFY(writeFile(install.filePath("update.json"), "stale\r\nlines\r\n"));
    setInstallDir(install.path());

    QVERIFY(SaveLocalUpdateList());
    const QByteArray expected = j("[{'begin_version':'0.0.0.0','end_version':'','file':'QuorvelClient'},"
                                  "{'begin_version':'2.0.2016.12262','end_version':'','file':'update'}]\n");
    QCOMPARE(readFile(install.filePath("update.json")), expected);
    // The token is the same list as a wide string; trimmed removes the trailing newline that the
    // file keeps.
    QCOMPARE(QString::fromStdWString(ReadLocalListToken()), QString::fromLatin1(expected.trimmed()));
    // No update.json.part may be left behind once the save has finished.
    QVERIFY(!QFile::exists(install.filePath("update.json.part")));
    // Clears the setting so that later slots start with no install folder.
    setInstallDir(QString());
}

void TestUpdateLists::localListWithoutInstallFolderIsNotWritten()
{
    setInstallDir(QString());
    QCOMPARE(text(GetInstalledVersion("QuorvelClient")), QStringLiteral("0.0.0.0"));
    QVERIFY(SaveLocalUpdateList());
    QVERIFY(ReadLocalListToken().empty());
    QVERIFY(!QFile::exists("/update.json"));
}

// Runs the tests with a QCoreApplication and no GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateLists)
#include "test_updatelists.moc"
