// The download history's file as the manager writes it: the form QSettings writes and reads, both ways, every other
// line of the file kept, the forms that only QSettings follows, and a write that fails.

#include "historystore.h"
#include "lockedwriter.h"
#include "platform/storeread.h"
#include "settingsreadback.h"
#include "storevalues.h"
#include "writablestore.h"

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"
#include "downloads/inigroupeditor.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSize>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// The lines of a section, sorted: QSettings orders keys by their age in the file, the editor puts the keys it sets
// first, and readers take neither order into account.
QList<QByteArray> sectionLines(const QByteArray &data, const QByteArray &section)
{
    QList<QByteArray> lines;
    bool inside = false;
    for (const QByteArray &line : data.split('\n')) {
        if (line.startsWith('['))
            inside = line == '[' + section + ']';
        else if (inside && !line.isEmpty())
            lines << line;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Deletes the manager's first row as a user does, so that the save must shift and prune rows.
void deleteFirstRow(DownloadManager &manager)
{
    EditTableView *view = manager.downloadsView;
    view->setCurrentIndex(view->model()->index(0, 0));
    QTest::keyClick(view, Qt::Key_Delete);
}

// The url and location of rows 0 and 1, a line each, in the order the manager writes them.
QByteArray twoRows()
{
    return "download_0_url=http://127.0.0.1/0\n"
           "download_0_location=/d/0\n"
           "download_1_url=http://127.0.0.1/1\n"
           "download_1_location=/d/1\n";
}

} // namespace

class TestHistoryFile : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void valueForms_data();
    void valueForms();
    void oldStoreRoundTrip();
    void storedForms_data();
    void storedForms();
    void savedValuesEveryReaderReads_data();
    void savedValuesEveryReaderReads();
    void byteOrderMarkStoreKeepsOtherGroups();
    void typedFormsReadAsQSettingsReadsThem_data();
    void typedFormsReadAsQSettingsReadsThem();
    void otherContentKept_data();
    void otherContentKept();
    void formsLeftToQSettings_data();
    void formsLeftToQSettings();
    void handEditedReadsAsQSettingsWrites_data();
    void handEditedReadsAsQSettingsWrites();
    void peerBetweenReadAndWrite_data();
    void peerBetweenReadAndWrite();
    void failedWriteKeepsTheStore();
    void commitOwnerOnlyKeepsLink_data();
    void commitOwnerOnlyKeepsLink();
    void userFilesBesideTheStoreKept();
};

void TestHistoryFile::init()
{
    QFile::remove(storeFile());
    QFile::remove(QSettings(DownloadConstants::kSettingsOrganisation).fileName());
}

void TestHistoryFile::valueForms_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("location");

    const QUrl plain(QStringLiteral("https://workbench.example/files/7/report.bin?ticket=49"));
    QTest::newRow("plain") << plain << QStringLiteral("/home/agent/Desktop/customer report 7.bin");
    QTest::newRow("non-ASCII path") << plain << QStringLiteral("/home/agent/桌面/报告 é ü 😀.csv");
    QTest::newRow("leading @") << plain << QStringLiteral("@Variant(\\0\\0\\0\\x11)");
    QTest::newRow("leading @@") << plain << QStringLiteral("@@x");
    QTest::newRow("backslashes") << plain << QStringLiteral("C:\\Users\\agent\\a.csv\\");
    QTest::newRow("separators and quotes") << plain << QStringLiteral("/d/a;b=c,d \"q\" 'r' [s] #t");
    QTest::newRow("blanks at the ends") << plain << QStringLiteral(" /d/a.csv ");
    QTest::newRow("control characters") << plain
                                        << QString::fromUtf16(u"/d/\t\n\r\a\b\f\v|\x01"
                                                              u"f|\x7f"
                                                              u"a|")
            + QChar(0) + QStringLiteral("0b");
    QTest::newRow("empty location") << plain << QString();
    QTest::newRow("percent escapes") << QUrl(QStringLiteral("http://127.0.0.1/%E6%8A%A5%20a?q=%3D%3B%2C#%22"))
                                     << QStringLiteral("/d/%E6%8A%A5%20.csv");
    QTest::newRow("long data: address") << QUrl(
        QStringLiteral("data:text/plain;base64,") + QString(100000, QLatin1Char('A')))
                                        << QStringLiteral("/d/x");
    QTest::newRow("length byte above 0x7f")
        << QUrl(QStringLiteral("http://127.0.0.1/") + QString(111, 'x')) << QStringLiteral("/d/x");
    QTest::newRow("international host") << QUrl(QStringLiteral("http://bücher.example/ä ö")) << QStringLiteral("/d/x");
    QTest::newRow("empty address") << QUrl() << QStringLiteral("/d/x");
    QTest::newRow("invalid address") << QUrl(QStringLiteral("http://[::1")) << QStringLiteral("/d/x");
}

void TestHistoryFile::valueForms()
{
    QFETCH(QUrl, url);
    QFETCH(QString, location);
    QTemporaryDir folder;
    const QString reference = folder.filePath(QStringLiteral("reference.conf"));
    const QString edited = folder.filePath(QStringLiteral("edited.conf"));
    {
        const auto openedSettings = writableStore(reference);
        QSettings &settings = *openedSettings;
        settings.beginGroup(QStringLiteral("downloadmanager"));
        settings.setValue(QStringLiteral("removeDownloadsPolicy"), QStringLiteral("Never"));
        settings.setValue(QStringLiteral("size"), QSize(480, 360));
        settings.setValue(key(0, "url"), url);
        settings.setValue(key(0, "location"), location);
        settings.setValue(key(0, "done"), true);
    }
    IniGroupEditor editor(edited, QStringLiteral("downloadmanager"));
    QVERIFY(editor.open());
    editor.setValue(QStringLiteral("removeDownloadsPolicy"), QStringLiteral("Never"));
    editor.setValue(QStringLiteral("size"), QSize(480, 360));
    editor.setValue(key(0, "url"), url);
    editor.setValue(key(0, "location"), location);
    editor.setValue(key(0, "done"), true);
    QVERIFY(editor.commit());

    // Line for line what QSettings writes, so every reader of the store reads it as it reads QSettings' file.
    QCOMPARE(sectionLines(readFile(edited), "downloadmanager"), sectionLines(readFile(reference), "downloadmanager"));
    const platform::StoreSettings openedSettings = platform::openSettingsStore(edited);
    QSettings &settings = *openedSettings;
    settings.beginGroup(QStringLiteral("downloadmanager"));
    const QVariant storedUrl = settings.value(key(0, "url"));
    QCOMPARE(storedUrl.userType(), int(QMetaType::QUrl));
    QCOMPARE(storedUrl.toUrl(), url.isValid() ? url : QUrl());
    QCOMPARE(settings.value(key(0, "location")).toString(), location);
    QCOMPARE(settings.value(key(0, "done")).userType(), int(QMetaType::QString));
    QCOMPARE(settings.value(key(0, "done")).toBool(), true);
    QCOMPARE(settings.value(QStringLiteral("size")).toSize(), QSize(480, 360));
    QCOMPARE(settings.value(QStringLiteral("removeDownloadsPolicy")).toString(), QStringLiteral("Never"));
}

void TestHistoryFile::oldStoreRoundTrip()
{
    // A store as QSettings wrote it, rows with names that need escapes, restored and saved by the manager, then
    // read by QSettings and restored again.
    const QStringList names = { QStringLiteral("/d/报告 1.csv"), QStringLiteral("@/d/2.csv"),
        QStringLiteral("/d/a;b=c,\"3\".csv"), QStringLiteral("C:\\d\\4.csv"), QStringLiteral(" /d/5.csv ") };
    {
        const auto settings = store();
        settings->setValue(QStringLiteral("removeDownloadsPolicy"), QStringLiteral("Never"));
        settings->setValue(QStringLiteral("downloadDirectory"), QStringLiteral("/tmp/chosen 目录"));
        for (int i = 0; i < names.size(); ++i) {
            settings->setValue(key(i, "url"), QUrl(QStringLiteral("http://127.0.0.1/%1?a=%2").arg(i).arg(names.at(i))));
            settings->setValue(key(i, "location"), names.at(i));
            settings->setValue(key(i, "done"), true);
        }
    }
    {
        DownloadManager manager;
        QCOMPARE(locations(manager), names);
        manager.resize(510, 330);
        deleteFirstRow(manager);
    }
    const QStringList kept = names.mid(1);
    const auto settings = store();
    for (int i = 0; i < kept.size(); ++i) {
        QCOMPARE(settings->value(key(i, "location")).toString(), kept.at(i));
        QCOMPARE(settings->value(key(i, "url")).userType(), int(QMetaType::QUrl));
        QCOMPARE(settings->value(key(i, "url")).toUrl(),
            QUrl(QStringLiteral("http://127.0.0.1/%1?a=%2").arg(i + 1).arg(kept.at(i))));
        QCOMPARE(settings->value(key(i, "done")).toBool(), true);
    }
    QVERIFY(!settings->contains(key(kept.size(), "url")));
    QVERIFY(!settings->contains(key(kept.size(), "location")));
    QVERIFY(!settings->contains(key(kept.size(), "done")));
    QCOMPARE(settings->value(QStringLiteral("downloadDirectory")).toString(), QStringLiteral("/tmp/chosen 目录"));
    QCOMPARE(settings->value(QStringLiteral("size")).toSize(), QSize(510, 330));

    DownloadManager again;
    QCOMPARE(locations(again), kept);
    QCOMPARE(again.size(), QSize(510, 330));
}

void TestHistoryFile::storedForms_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("location");
    // Raw UTF-8, which a reader without a codec takes for Latin-1; every other form reads as it did without one.
    QTest::addColumn<bool>("utf8");

    const QByteArray header = "[downloadmanager]\ndownload_0_url=http://127.0.0.1/0\ndownload_0_location=";
    // As earlier builds wrote the store: ASCII, with escapes.
    QTest::newRow("ASCII") << header + "/d/a b.csv\n" << QStringLiteral("/d/a b.csv") << false;
    QTest::newRow("escapes") << header + "/d/\\x62a5\\x544a J\\xf6rg.csv\n"
                             << QString::fromUtf8("/d/报告 Jörg.csv") << false;
    QTest::newRow("escapes of a surrogate pair") << header + "/d/\\xd83d\\xde00.csv\n"
                                                 << QString::fromUtf8("/d/😀.csv") << false;
    QTest::newRow("escape, then a hex digit") << header + "/d/\\xe9\\x61.csv\n"
                                              << QString::fromUtf8("/d/éa.csv") << false;
    QTest::newRow("quoted, with escapes") << header + "\"/d/a;b \\x4e2d.csv\"\n"
                                          << QString::fromUtf8("/d/a;b 中.csv") << false;
    // As editors and shells write it.
    QTest::newRow("UTF-8") << header + QString::fromUtf8("/d/报告 Jörg 😀.csv\n").toUtf8()
                           << QString::fromUtf8("/d/报告 Jörg 😀.csv") << true;
    QTest::newRow("UTF-8, quoted") << header + QString::fromUtf8("\"/d/下载, 1.csv\"\n").toUtf8()
                                   << QString::fromUtf8("/d/下载, 1.csv") << true;
    QTest::newRow("UTF-8 after a byte order mark")
        << "\xef\xbb\xbf" + header + QString::fromUtf8("/d/下载.csv\n").toUtf8() << QString::fromUtf8("/d/下载.csv")
        << true;
    QTest::newRow("UTF-8 and a byte that is not, after a byte order mark")
        << "\xef\xbb\xbf" + header + "/d/\xe5\xb2\x9a\xe8\x88\x9f caf\xe9.csv\n"
        << QString::fromUtf8("/d/岚舟 café.csv") << true;
    // Written by hand in another encoding: each byte a Latin-1 character, as earlier builds read it.
    QTest::newRow("Latin-1 bytes") << header + "/d/J\xf6rg.csv\n" << QString::fromUtf8("/d/Jörg.csv") << false;
    QTest::newRow("GBK bytes") << header + "\"/d/\xb1\xa8\xb8\xe6.csv\"\n"
                               << QString::fromLatin1("/d/\xb1\xa8\xb8\xe6.csv") << false;
}

void TestHistoryFile::storedForms()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, location);
    QFETCH(bool, utf8);
    writeFile(storeFile(), file + "download_1_url=http://127.0.0.1/1\ndownload_1_location=/d/1\n");
    const QStringList rows = { location, QStringLiteral("/d/1") };
    {
        // Its save at the end writes every row anew.
        DownloadManager manager;
        QCOMPARE(locations(manager), rows);
    }
    DownloadManager again;
    QCOMPARE(locations(again), rows);
    QCOMPARE(store()->value(key(0, "location")).toString(), location);
    // Copies for QSettings without a codec: QSettings shares what it parsed of a file between its objects.
    QTemporaryDir folder;
    const QString stored = folder.filePath(QStringLiteral("stored.conf"));
    const QString saved = folder.filePath(QStringLiteral("saved.conf"));
    writeFile(stored, file);
    writeFile(saved, readFile(storeFile()));
    const QString locationKey = QStringLiteral("downloadmanager/download_0_location");
    if (!utf8)
        QCOMPARE(QSettings(stored, QSettings::IniFormat).value(locationKey).toString(), location);
    QCOMPARE(QSettings(saved, QSettings::IniFormat).value(locationKey).toString(), location);
}

void TestHistoryFile::savedValuesEveryReaderReads_data()
{
    addStoreValueRows();
}

// A history row saved by the manager from a store that holds it as a shell writes it (UTF-8 as it stands, in
// quotes), through the editor and through QSettings where the editor leaves the store to it (the group's section
// twice): the row's line is then what QSettings without a codec writes, and QSettings without a codec and the
// manager both read the row from it.
void TestHistoryFile::savedValuesEveryReaderReads()
{
    QFETCH(QString, value);
    // The value leads, where a run of raw bytes starts; a row without a location is dropped.
    const QString location = value + QStringLiteral("/f");
    const QByteArray row = "download_0_url=http://127.0.0.1/0\ndownload_0_location=" + quotedUtf8(location) + '\n';
    QTemporaryDir folder;
    const QString plainFile = folder.filePath(QStringLiteral("plain.conf"));
    QSettings(plainFile, QSettings::IniFormat)
        .setValue(QStringLiteral("downloadmanager/download_0_location"), location);
    const QByteArray plainLine = lineOf(readFile(plainFile), "download_0_location=");
    QVERIFY(!plainLine.isEmpty());

    const QList<QByteArray> tails = { QByteArray(), QByteArray("[downloadmanager]\nkept=1\n") };
    for (int road = 0; road < tails.size(); ++road) {
        writeFile(storeFile(), "[downloadmanager]\n" + row + tails.at(road));
        {
            DownloadManager manager;
            QCOMPARE(locations(manager), QStringList { location });
        }
        const QByteArray saved = readFile(storeFile());
        QCOMPARE(lineOf(saved, "download_0_location="), plainLine);
        const QString copy = folder.filePath(QStringLiteral("saved-%1.conf").arg(road));
        writeFile(copy, saved);
        QCOMPARE(QSettings(copy, QSettings::IniFormat).value(QStringLiteral("downloadmanager/download_0_location")),
            QVariant(location));
        DownloadManager again;
        QCOMPARE(locations(again), QStringList { location });
    }
}

void TestHistoryFile::byteOrderMarkStoreKeepsOtherGroups()
{
    // Saved by hand with a byte order mark: the names of the other group come through every save as they were.
    const QByteArray people = QString::fromUtf8("[people]\nname=Jörg 张\nescaped=J\\xf6rg\n\n").toUtf8();
    writeFile(storeFile(), "\xef\xbb\xbf" + people + "[downloadmanager]\n" + twoRows());
    for (int save = 0; save < 2; ++save) {
        DownloadManager manager;
        QCOMPARE(manager.downloadWidgets().count(), 2 - save);
        deleteFirstRow(manager);
    }
    const QByteArray saved = readFile(storeFile());
    QVERIFY2(saved.startsWith("\xef\xbb\xbf" + people), saved.constData());
    const auto settings = openStore();
    QCOMPARE(settings->value(QStringLiteral("people/name")).toString(), QString::fromUtf8("Jörg 张"));
    QCOMPARE(settings->value(QStringLiteral("people/escaped")).toString(), QString::fromUtf8("Jörg"));
}

void TestHistoryFile::typedFormsReadAsQSettingsReadsThem_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("raw UTF-8 address") << "download_0_url=" + rawUrlVariant("http://example.com/\xe4\xb8\xad.txt");
    QTest::newRow("raw UTF-8, two bytes") << "download_0_url=" + rawUrlVariant("http://example.com/caf\xc3\xa9.txt");
    QTest::newRow("quoted, raw UTF-8 after '='")
        << "download_0_url=\"" + rawUrlVariant("http://example.com/?a=b;c=\xe4\xb8\xad") + '"';
}

// A row whose address a hand edit left with raw bytes, and a byte array beside it, in the history's group and in
// another: the manager restores the row with the address that a plain QSettings reads, and its saves, through the
// editor and through QSettings where the editor leaves the store to it (the group's section twice), keep the row
// and the byte arrays as a plain QSettings reads them.
void TestHistoryFile::typedFormsReadAsQSettingsReadsThem()
{
    QFETCH(QByteArray, url);
    const QByteArray blob = "blob=@ByteArray(\xe4\xb8\xad\\0\xe9)\n";
    const QByteArray file = "[other]\n" + blob + "\n[downloadmanager]\n" + url
        + "\ndownload_0_location=/d/0\ndownload_1_url=http://127.0.0.1/1\ndownload_1_location=/d/1\n" + blob;
    QTemporaryDir folder;
    const QString original = folder.filePath(QStringLiteral("original.conf"));
    writeFile(original, file);
    QSettings plain(original, QSettings::IniFormat);
    const QByteArray plainUrl = plain.value(QStringLiteral("downloadmanager/download_0_url")).toUrl().toEncoded();
    const QByteArray plainBlob = storedForm(plain.value(QStringLiteral("downloadmanager/blob")));
    QVERIFY(!plainUrl.isEmpty());
    const QStringList rows = { QStringLiteral("/d/0"), QStringLiteral("/d/1") };

    const QList<QByteArray> tails = { QByteArray(), QByteArray("[downloadmanager]\nkept=1\n") };
    for (int road = 0; road < tails.size(); ++road) {
        writeFile(storeFile(), file + tails.at(road));
        {
            DownloadManager manager;
            QCOMPARE(locations(manager), rows);
            QCOMPARE(manager.downloadWidgets().first()->m_url.toEncoded(), plainUrl);
            // Its save at the end writes every row anew.
        }
        const QString copy = folder.filePath(QStringLiteral("saved-%1.conf").arg(road));
        writeFile(copy, readFile(storeFile()));
        QSettings saved(copy, QSettings::IniFormat);
        QCOMPARE(saved.value(QStringLiteral("downloadmanager/download_0_url")).toUrl().toEncoded(), plainUrl);
        QCOMPARE(saved.value(QStringLiteral("downloadmanager/download_0_location")).toString(), rows.at(0));
        QCOMPARE(storedForm(saved.value(QStringLiteral("downloadmanager/blob"))), plainBlob);
        QCOMPARE(storedForm(saved.value(QStringLiteral("other/blob"))), plainBlob);
        DownloadManager again;
        QCOMPARE(locations(again), rows);
    }
}

void TestHistoryFile::otherContentKept_data()
{
    QTest::addColumn<QByteArray>("lineBreak");
    QTest::newRow("LF") << QByteArray("\n");
    QTest::newRow("CRLF") << QByteArray("\r\n");
}

void TestHistoryFile::otherContentKept()
{
    QFETCH(QByteArray, lineBreak);
    const QByteArray before = "; written by hand\n"
                              "top=1\n"
                              "[General]\n"
                              "startUrl=\"http://127.0.0.1/x;y\"\n"
                              "\n"
                              "[other]\n"
                              "list=a, b, \"c;d\"\n"
                              "  spaced = v  \n"
                              "continued=one\\\n"
                              "two\n"
                              "\n";
    const QByteArray group = "[downloadmanager]\n"
                             "; the history\n"
                             "downloadDirectory=/tmp/chosen dir\n"
                             "note=\"keep; me\"\n"
                             "nested\\key=1\n"
                             "download_0_url=http://127.0.0.1/0\n"
                             "download_0_location=/d/0\n"
                             "download_1_url=http://127.0.0.1/1\n"
                             "download_1_location=/d/1\n"
                             "download_1_done=true ; a comment after the value\n"
                             "download_2_url=http://127.0.0.1/2\n"
                             "download_2_location=/d/2\n"
                             "download_4_url=http://127.0.0.1/4\n"
                             "download_4_location=/d/4\n"
                             "\n";
    const QByteArray after = "[zzz]\n"
                             "k=v ; trailing comment\n"
                             "quoted=\"multi\n"
                             "line\"\n";
    auto withBreaks = [&lineBreak](QByteArray text) { return text.replace("\n", lineBreak); };
    writeFile(storeFile(), withBreaks(before + group + after));
    {
        DownloadManager manager;
        QCOMPARE(locations(manager), QStringList({ "/d/0", "/d/1", "/d/2" }));
        deleteFirstRow(manager);
    }
    const QByteArray saved = readFile(storeFile());
    // Everything outside the history's section stays as it was, to the byte.
    QVERIFY2(saved.startsWith(withBreaks(before + "[downloadmanager]")), saved.constData());
    QVERIFY2(saved.endsWith(withBreaks(after)), saved.constData());

    {
        const auto settings = store();
        QCOMPARE(settings->value(QStringLiteral("downloadDirectory")).toString(), QStringLiteral("/tmp/chosen dir"));
        QCOMPARE(settings->value(QStringLiteral("note")).toString(), QStringLiteral("keep; me"));
        QCOMPARE(settings->value(QStringLiteral("nested/key")).toString(), QStringLiteral("1"));
        QCOMPARE(settings->value(key(0, "location")).toString(), QStringLiteral("/d/1"));
        QCOMPARE(settings->value(key(0, "url")).toUrl(), QUrl("http://127.0.0.1/1"));
        QCOMPARE(settings->value(key(1, "location")).toString(), QStringLiteral("/d/2"));
        QVERIFY(!settings->contains(key(2, "url")));
        QVERIFY(!settings->contains(key(2, "location")));
        // Keys beyond the gap stay, as with QSettings.
        QCOMPARE(settings->value(key(4, "location")).toString(), QStringLiteral("/d/4"));
        settings->endGroup();
        QCOMPARE(settings->value(QStringLiteral("other/list")).toStringList(), QStringList({ "a", "b", "c;d" }));
        QCOMPARE(settings->value(QStringLiteral("zzz/quoted")).toString(), QString("multi" + lineBreak + "line"));
    }

    // A save with nothing changed writes the same file: nothing piles up from save to save.
    {
        DownloadManager unchanged;
    }
    QCOMPARE(readFile(storeFile()), saved);
}

void TestHistoryFile::formsLeftToQSettings_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("fallbackFile");
    QTest::addColumn<QStringList>("restored");

    const QByteArray rows = twoRows();
    const QByteArray third = "download_2_url=http://127.0.0.1/2\n"
                             "download_2_location=/d/2\n";
    const QStringList three = { "/d/0", "/d/1", "/d/2" };
    QTest::newRow("escaped key") << "[downloadmanager]\n" + rows
            + QByteArray(third).replace("download_2_url", "download%5F2_url")
                                 << QByteArray() << three;
    QTest::newRow("section twice") << "[downloadmanager]\n" + rows + "[other]\nk=v\n[downloadmanager]\n" + third
                                   << QByteArray() << three;
    // QSettings reads these only once something has parsed the general section; the restore never does.
    QTest::newRow("keys in the general section") << "[General]\n"
            + QByteArray(third).replace("download_", "downloadmanager\\download_") + "[downloadmanager]\n"
            + rows << QByteArray() << QStringList({ "/d/0", "/d/1" });
    QTest::newRow("keys in the general section, with slashes") << "[General]\n"
            + QByteArray(third).replace("download_", "downloadmanager/download_") + "[downloadmanager]\n"
            + rows << QByteArray() << QStringList({ "/d/0", "/d/1" });
    QTest::newRow("fallback file") << "[downloadmanager]\n" + rows + third << QByteArray("[downloadmanager]\nother=1\n")
                                   << three;
}

void TestHistoryFile::formsLeftToQSettings()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, fallbackFile);
    QFETCH(QStringList, restored);
    writeFile(storeFile(), file);
    const QString organisationFile = QSettings(DownloadConstants::kSettingsOrganisation).fileName();
    if (!fallbackFile.isEmpty())
        writeFile(organisationFile, fallbackFile);
    {
        DownloadManager manager;
        QCOMPARE(locations(manager), restored);
        deleteFirstRow(manager);
    }
    // The save went through QSettings, which shifts the rows and prunes the last one as ever.
    const QStringList kept = restored.mid(1);
    const auto settings = store();
    for (int i = 0; i < kept.size(); ++i) {
        QCOMPARE(settings->value(key(i, "location")).toString(), kept.at(i));
        QCOMPARE(settings->value(key(i, "url")).toUrl(), QUrl("http://127.0.0.1/" + kept.at(i).mid(3)));
    }
    QVERIFY(!settings->contains(key(kept.size(), "url")));
    QVERIFY(!settings->contains(key(kept.size(), "location")));
    if (!fallbackFile.isEmpty())
        QCOMPARE(readFile(organisationFile), fallbackFile);

    DownloadManager again;
    QCOMPARE(locations(again), kept);
}

void TestHistoryFile::handEditedReadsAsQSettingsWrites_data()
{
    QTest::addColumn<QByteArray>("file");
    // Whether the editor follows the file's form; when it does not, the save goes through QSettings.
    QTest::addColumn<bool>("editorWrites");

    const QByteArray rows = twoRows();
    QTest::newRow("blanks around the header names") << "[ downloadmanager ]\ndownloadDirectory=/tmp/chosen\n" + rows
            + "[ other ]\nk=v\n" << true;
    QTest::newRow("tabs around the header names, CRLF")
        << QByteArray("[\tother\t]\r\nk=v\r\n[\tdownloadmanager ]\r\ndownloadDirectory=/tmp/chosen\r\n"
                      "download_0_url=http://127.0.0.1/0\r\ndownload_1_url=http://127.0.0.1/1\r\n")
        << true;
    QTest::newRow("comment, then indented keys") << "[downloadmanager]\n; note\n  download_0_url=http://127.0.0.1/old\n"
            + rows + "; next\n\tdownload_1_location=/d/old\n"
                                                 << true;
    QTest::newRow("comment, then an indented key, CRLF")
        << QByteArray("[downloadmanager]\r\n; note\r\n  download_0_url=http://127.0.0.1/old\r\n") << true;
    QTest::newRow("comment, then an indented header")
        << "[downloadmanager]\n" + rows + "; next\n  [other]\ndownload_0_location=keep-me\n"
        << true;
    QTest::newRow("comment, then an indented header, CRLF")
        << "[downloadmanager]\n" + rows + "; next\r\n\t [other]\r\ndownload_1_url=keep-me\r\n"
        << true;
    QTest::newRow("slash after the name") << "[downloadmanager/]\nk=1\n[downloadmanager]\n" + rows << false;
    QTest::newRow("backslash after the name") << "[downloadmanager\\]\nk=1\n[downloadmanager]\n" + rows << false;
    QTest::newRow("slash before the name")
        << "[downloadmanager]\n" + rows + "[/downloadmanager]\ndownload_2_url=http://127.0.0.1/2\n"
        << false;
    QTest::newRow("header without a name") << "[downloadmanager]\n" + rows + "[ ]\nk=v\n" << false;
    // The editor's line break after the header would pair with the escaped one and join the next line to it.
    QTest::newRow("header ending with an escaped line break") << "[downloadmanager]\\\r\r" + rows << false;
    QTest::newRow("key of the general section with a leading backslash")
        << "[General]\n\\downloadmanager\\download_2_url=http://127.0.0.1/2\n[downloadmanager]\n" + rows << false;
    QTest::newRow("key of another group ending with a slash") << "[downloadmanager]\n" + rows + "[other]\nx/=1\nk=v\n"
                                                              << false;
    QTest::newRow("quote never closed, no section of the history")
        << QByteArray("[other]\nk=v\nquoted=\"one\ntwo\n") << false;
    QTest::newRow("header of a subgroup") << "[downloadmanager]\n" + rows + "[downloadmanager/a]\nk=v\n" << false;
    QTest::newRow("byte order mark") << "\xef\xbb\xbf[downloadmanager]\n" + rows + "download_2_url=http://127.0.0.1/2\n"
                                     << true;
    // Removing a key removes the keys below it, with either separator; keys below a key that stays, stay.
    QTest::newRow("keys below the removed row's keys") << "[downloadmanager]\n" + rows
            + "download_1_url/no=d\ndownload_1_location\\x\\y=1\ndownload_1_done//z=2\ndownload_0_url/kept=3\n"
                                                       << true;
}

void TestHistoryFile::handEditedReadsAsQSettingsWrites()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, editorWrites);
    const QString group = QLatin1String(DownloadConstants::kSettingsGroup);
    QTemporaryDir folder;
    const QString edited = folder.filePath(QStringLiteral("edited.conf"));
    const QString reference = folder.filePath(QStringLiteral("reference.conf"));
    writeFile(edited, file);
    writeFile(reference, file);

    {
        IniGroupEditor editor(edited, group);
        QCOMPARE(editor.open(), editorWrites);
        if (editorWrites) {
            saveFirstRowOnly(editor);
            QVERIFY(editor.commit());
        }
    }
    if (!editorWrites) {
        QCOMPARE(readFile(edited), file);
        const auto openedSettings = writableStore(edited);
        QSettings &settings = *openedSettings;
        settings.beginGroup(group);
        saveFirstRowOnly(settings);
    }
    {
        const auto openedSettings = writableStore(reference);
        QSettings &settings = *openedSettings;
        settings.beginGroup(group);
        saveFirstRowOnly(settings);
    }

    QStringList groupKeys = { QStringLiteral("downloadDirectory"), QStringLiteral("size"), QStringLiteral("k") };
    for (int row = 0; row < 3; ++row)
        groupKeys << key(row, "url") << key(row, "location") << key(row, "done");
    QCOMPARE(settingsRead(readFile(edited), folder.path(), group, groupKeys),
        settingsRead(readFile(reference), folder.path(), group, groupKeys));
}

void TestHistoryFile::failedWriteKeepsTheStore()
{
    writeNumberedRows(200);
    const QByteArray original = readFile(storeFile());
    QVERIFY(original.size() > 4096);
    {
        DownloadManager manager;
        deleteFirstRow(manager);
        // The disk fills up: no write may go beyond 1 KiB, for root as well.
        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        QMetaObject::invokeMethod(&manager, "save", Qt::DirectConnection);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previousHandler);
        QCOMPARE(readFile(storeFile()), original);
        const QStringList leftOver = QDir(QFileInfo(storeFile()).absolutePath()).entryList(QDir::Files);
        QCOMPARE(leftOver, QStringList({ QFileInfo(storeFile()).fileName() }));
    }
    // The save at the end of the program went through: 199 rows.
    DownloadManager again;
    QCOMPARE(again.downloadWidgets().count(), 199);
    QCOMPARE(again.downloadWidgets().first()->m_file.filePath(), QStringLiteral("/d/file 1.bin"));
}

void TestHistoryFile::peerBetweenReadAndWrite_data()
{
    addPeerValueRows();
}

// A peer (a second client sharing the store, another process's other save) holds the store's lock when a save
// through QSettings begins (fallback files present, so the history's editor stays out), and rewrites the store once
// the save has tried the lock, before it writes: the save writes the store as it then stands, read by the store's
// rules, and every value of the peer reads back as the peer wrote it, in this build and in a plain QSettings.
void TestHistoryFile::peerBetweenReadAndWrite()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, reads);
    QFETCH(bool, byteOrderMark);
    writeFile(storeFile(), "[downloadmanager]\n" + twoRows());
    const QString organisationFile = QSettings(DownloadConstants::kSettingsOrganisation).fileName();
    writeFile(organisationFile, "[downloadmanager]\nother=1\n");
    const QByteArray peer = QByteArray(byteOrderMark ? "\xef\xbb\xbf" : "") + "[downloadmanager]\n" + twoRows()
        + "downloadDirectory=" + value + "\n[peer]\nname=" + value + "\n";

    DownloadManager manager;
    deleteFirstRow(manager);
    {
        LockedWriter writer(storeFile(), peer);
        QVERIFY(writer.isArmed());
        QVERIFY(QMetaObject::invokeMethod(&manager, "save", Qt::DirectConnection));
        QVERIFY(writer.waitForEnd());
    }

    const QByteArray saved = readFile(storeFile());
    QVERIFY2(isAscii(saved), saved.constData());
    QTemporaryDir folder;
    for (const bool plain : { false, true }) {
        const QString copy = folder.filePath(plain ? QStringLiteral("plain.conf") : QStringLiteral("build.conf"));
        writeFile(copy, saved);
        const platform::StoreSettings opened = plain
            ? platform::StoreSettings(new QSettings(copy, QSettings::IniFormat))
            : platform::openSettingsStore(copy);
        QSettings &settings = *opened;
        QCOMPARE(settings.value(QStringLiteral("downloadmanager/downloadDirectory")).toString(), reads);
        QCOMPARE(settings.value(QStringLiteral("peer/name")).toString(), reads);
        QCOMPARE(
            settings.value(QStringLiteral("downloadmanager/") + key(0, "location")).toString(), QStringLiteral("/d/1"));
        QVERIFY(!settings.contains(QStringLiteral("downloadmanager/") + key(1, "url")));
    }
    QCOMPARE(readFile(organisationFile), QByteArray("[downloadmanager]\nother=1\n"));
}

void TestHistoryFile::commitOwnerOnlyKeepsLink_data()
{
    QTest::addColumn<int>("before"); // the mode of the file the commit replaces; 0 for none
    QTest::addColumn<int>("mask"); // the umask of the commit
    QTest::addColumn<bool>("throughLink");

    // Owner-only whatever the file was or the umask says: download addresses may carry tokens.
    QTest::newRow("existing 0640") << 0640 << 022 << false;
    QTest::newRow("existing 0604, other umask") << 0604 << 077 << false;
    QTest::newRow("existing, through a link") << 0640 << 022 << true;
    QTest::newRow("new, umask 022") << 0 << 022 << false;
    QTest::newRow("new, umask 077") << 0 << 077 << false;
    // A store kept elsewhere and linked to, before its file is made: the save makes it, and the link stays.
    QTest::newRow("new, through a link") << 0 << 022 << true;
    // The owner always keeps reading and writing the store it made.
    QTest::newRow("new, umask 0277") << 0 << 0277 << false;
}

void TestHistoryFile::commitOwnerOnlyKeepsLink()
{
    QFETCH(int, before);
    QFETCH(int, mask);
    QFETCH(bool, throughLink);
    QTemporaryDir folder;
    const QString real = folder.filePath(QStringLiteral("real.conf"));
    const QString named = throughLink ? folder.filePath(QStringLiteral("named.conf")) : real;
    if (before) {
        writeFile(real, "[other]\nkey=1\n");
        QVERIFY(::chmod(QFile::encodeName(real).constData(), mode_t(before)) == 0);
    }
    if (throughLink)
        QVERIFY(QFile::link(real, named));

    const mode_t saved = ::umask(mode_t(mask));
    IniGroupEditor editor(named, QStringLiteral("downloadmanager"));
    const bool opened = editor.open();
    if (opened)
        editor.setValue(key(0, "location"), QStringLiteral("/d/x"));
    const bool committed = opened && editor.commit();
    ::umask(saved);
    QVERIFY(opened);
    QVERIFY(committed);

    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(real).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), 0600);
    QCOMPARE(QFileInfo(named).isSymLink(), throughLink);
    const platform::StoreSettings openedSettings = platform::openSettingsStore(named);
    QSettings &settings = *openedSettings;
    QCOMPARE(
        settings.value(QStringLiteral("downloadmanager/") + key(0, "location")).toString(), QStringLiteral("/d/x"));
    if (before)
        QCOMPARE(settings.value(QStringLiteral("other/key")).toInt(), 1);
}

void TestHistoryFile::userFilesBesideTheStoreKept()
{
    // Names that end in six characters after the store's, as a user's backups do, and a temporary of the form a
    // save makes, of a process id above any the kernel gives.
    const QFileInfo info(storeFile());
    const QString prefix = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QLatin1Char('.');
    const QStringList userFiles = { prefix + "bak001", prefix + "Backup", prefix + "2024v1" };
    const QString stale = prefix + "999999905.tmp";
    writeFile(storeFile(), "[downloadmanager]\n" + twoRows());
    for (const QString &file : userFiles + QStringList { stale })
        writeFile(file, file.toUtf8());
    {
        DownloadManager manager;
        deleteFirstRow(manager);
    }
    for (const QString &file : userFiles) {
        QVERIFY2(QFile::exists(file), qPrintable(file));
        QCOMPARE(readFile(file), file.toUtf8());
        QFile::remove(file);
    }
    QVERIFY(!QFile::exists(stale));
    QCOMPARE(locations(DownloadManager()), QStringList({ "/d/1" }));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestHistoryFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_historyfile.moc"
