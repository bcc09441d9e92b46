// Where downloads are written: attachment names that carry folders, sent by a foreign page framed in the start
// page, go through the main window's real hand-off in the real engine and must land in the download folder only.

#include "downloadtestserver.h"
#include "downloadwait.h"
#include "urlsink.h"

#include "demoserver.h"

#include "appcontext.h"
#include "historystore.h"

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadtarget.h"
#include "downloads/downloadwidget.h"
#include "mywebengineview.h"
#include "quorvelclient.h"
#include "settings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineProfile>

#include <algorithm>
#include <memory>

namespace {

// A home inside the test's temporary HOME, so that even "../../x" from its download folder stays in the sandbox.
QString fakeHome()
{
    return QDir::home().filePath(QStringLiteral("home/agent"));
}

QString profileFolder()
{
    return QDir(fakeHome()).filePath(QStringLiteral("Downloads"));
}

// Every file under HOME, but the engine's own storage and caches.
QSet<QString> filesUnderHome()
{
    const QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
    const QStringList engineOwn { profile->persistentStoragePath(), profile->cachePath(),
        QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) };
    QSet<QString> files;
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const bool own = std::any_of(engineOwn.begin(), engineOwn.end(),
            [&path](const QString &folder) { return path.startsWith(folder + QLatin1Char('/')); });
        if (!own)
            files.insert(path);
    }
    return files;
}

// UTF-8, but a lone surrogate in the three bytes that careless servers send for it (ED A0 80 for U+D800), where
// toUtf8() would write a "?".
QByteArray generalizedUtf8(const QString &text)
{
    QByteArray bytes;
    int runStart = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (!text.at(i).isSurrogate())
            continue;
        bytes += text.mid(runStart, i - runStart).toUtf8();
        const ushort unit = text.at(i).unicode();
        bytes += char(0xE0 | (unit >> 12));
        bytes += char(0x80 | ((unit >> 6) & 0x3F));
        bytes += char(0x80 | (unit & 0x3F));
        runStart = i + 1;
    }
    return bytes + text.mid(runStart).toUtf8();
}

} // namespace

class TestDownloadTarget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void cleanFileName_data();
    void cleanFileName();
    void numberedNameStaysWithinTheLimit();
    void framedAttachmentsStayInTheFolder_data();
    void framedAttachmentsStayInTheFolder();
    void plantedLinkTakesTheName_data();
    void plantedLinkTakesTheName();
    void saveDialogOffersTheFolderAndTheUsersChoiceStands();

private:
    DownloadWidget *waitForNewRow(int rowsBefore);
    void loadFraming(const QStringList &names);

    DownloadTestServer m_server;
    QTemporaryDir m_iniDir;
    std::unique_ptr<QuorvelClient> m_window;
    // The desktop's file handler, so that nothing is launched.
    UrlSink m_ignored;
};

void TestDownloadTarget::initTestCase()
{
    QVERIFY(m_server.start());
    QVERIFY(m_iniDir.isValid());
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_ignored, "open");
    QVERIFY(QDir().mkpath(profileFolder()));
    // The folders that the attachment names aim at exist, so that only the rules keep the files out of them.
    for (const QString &folder : { QStringLiteral(".ssh"), QStringLiteral(".config/autostart"), QStringLiteral("abs"),
             QStringLiteral("Downloads/sub") })
        QVERIFY(QDir(fakeHome()).mkpath(folder));
    QWebEngineProfile::defaultProfile()->setDownloadPath(profileFolder());

    const QString iniPath = m_iniDir.filePath(QStringLiteral("quorvel.ini"));
    QFile ini(iniPath);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[setting]\nstart_url=http://127.0.0.1:%1/\nLanguage=en\n")
                  .arg(m_server.downloadUrl(QString(), 0).port())
                  .toUtf8());
    ini.close();
    QuorvelClient::setIniPath(iniPath.toStdWString());
    m_window = std::make_unique<QuorvelClient>();
    QSignalSpy loaded(m_window->view()->page(), &QWebEnginePage::loadFinished);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(loaded.count() > 0 || loaded.wait(30000));
}

void TestDownloadTarget::cleanup()
{
    openStore()->remove(DownloadConstants::kSettingsGroup);
    AppContext::settings()->setUseDefaultPath(true);
}

void TestDownloadTarget::cleanupTestCase()
{
    m_window.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void TestDownloadTarget::cleanFileName_data()
{
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("name");

    const QString e = QStringLiteral("é");
    QTest::newRow("parent") << "../x"
                            << "x";
    QTest::newRow("backslashes") << "..\\..\\x.txt"
                                 << "x.txt";
    QTest::newRow("absolute") << "/etc/evil2.txt"
                              << "evil2.txt";
    QTest::newRow("trailing separator") << "sub/"
                                        << "download";
    QTest::newRow("control characters") << QStringLiteral("a\u0001b\u007fc\u0085d\te") << "abcde";
    QTest::newRow("leading dots and blanks") << " . .bashrc"
                                             << "bashrc";
    QTest::newRow("dots inside kept") << "v1.2 notes..pdf"
                                      << "v1.2 notes..pdf";
    QTest::newRow("dot") << "."
                         << "download";
    QTest::newRow("dot dot") << ".."
                             << "download";
    QTest::newRow("empty") << ""
                           << "download";
    QTest::newRow("only controls") << QStringLiteral("\u0001\u0002") << "download";
    // Format characters are invisible or reorder what the list shows: "invoice<RLO>fdp.sh" reads "invoicehs.pdf".
    QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.sh") << "invoicefdp.sh";
    QTest::newRow("embeddings and marks")
        << QStringLiteral("a\u202Ab\u202Bc\u202Cd\u202De\u200Ef\u200Fg\u061Ch") << "abcdefgh";
    QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069.desktop") << "abc.desktop";
    QTest::newRow("zero-width") << QStringLiteral("a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF.txt") << "abcde.txt";
    QTest::newRow("soft hyphen") << QStringLiteral("in\u00ADvoice.pdf") << "invoice.pdf";
    // Outside the basic plane: language tags are surrogate pairs, removed whole, never half.
    QTest::newRow("tag characters") << QStringLiteral("a\U000E0001b\U000E0041c.txt") << "abc.txt";
    QTest::newRow("four-byte character kept beside a tag")
        << QStringLiteral("\U0001F600\U000E007F.txt") << QStringLiteral("\U0001F600.txt");
    // Removed before the leading dots, so that no invisible character keeps a dot at the front.
    QTest::newRow("zero-width before a dot") << QStringLiteral("\u200B.bashrc") << "bashrc";
    QTest::newRow("only format characters") << QStringLiteral("\u202E\u200B\U000E0001") << "download";
    // Names take at most 246 bytes, so that the engine's "<name>.download" fits in 255. 2 bytes per "é": 121 of
    // them and the extension take 246 bytes, one more would take 248.
    QTest::newRow("300 characters") << e.repeated(296) + ".txt" << e.repeated(121) + ".txt";
    QTest::newRow("archive extension kept") << QString(300, 'a') + ".tar.gz" << QString(239, 'a') + ".tar.gz";
    QTest::newRow("no extension") << QString(300, 'a') << QString(246, 'a');
    // A character outside the basic plane (4 bytes) is never cut in half.
    QTest::newRow("four-byte characters")
        << QStringLiteral("😀").repeated(70) + ".txt" << QStringLiteral("😀").repeated(60) + ".txt";
    QTest::newRow("overlong extension goes with the name") << "x." + QString(300, 'b') << "x." + QString(244, 'b');
    // A lone surrogate has no UTF-8 form: the file would be named "x?.txt" while the list shows something else.
    const QString replacement(QChar::ReplacementCharacter);
    QTest::newRow("lone high surrogate") << "x" + QString(QChar(0xD800)) + ".txt"
                                         << "x" + replacement + ".txt";
    QTest::newRow("lone low surrogate at the end") << "x.t" + QString(QChar(0xDFFF)) << "x.t" + replacement;
    QTest::newRow("pair in reverse order")
        << QString(QChar(0xDE00)) + QChar(0xD83D) + "y" << replacement + replacement + "y";
    // They break the name across lines in the list, as a line feed would.
    QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029c.txt") << "abc.txt";
}

void TestDownloadTarget::cleanFileName()
{
    QFETCH(QString, proposed);
    QFETCH(QString, name);
    const QString cleaned = cleanDownloadFileName(proposed);
    QCOMPARE(cleaned, name);
    QVERIFY(cleaned.toUtf8().size() <= kMaxDownloadFileNameBytes);
}

void TestDownloadTarget::numberedNameStaysWithinTheLimit()
{
    // A name already at the limit that is taken: the number goes in before the extension, the name still fits.
    QTemporaryDir folder;
    const QString longest = QString(242, 'n') + QStringLiteral(".txt");
    QVERIFY(QFile(folder.filePath(longest)).open(QIODevice::WriteOnly));
    const QString numbered = QFileInfo(DownloadWidget::uniqueFilePath(folder.filePath(longest))).fileName();
    QCOMPARE(numbered, QString(238, 'n') + QStringLiteral(" (1).txt"));
    QFile file(folder.filePath(numbered));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
}

DownloadWidget *TestDownloadTarget::waitForNewRow(int rowsBefore)
{
    DownloadManager *manager = AppContext::downloadManager();
    for (int waited = 0; waited < 20000 && manager->downloadWidgets().count() == rowsBefore; waited += 50)
        QTest::qWait(50);
    return manager->downloadWidgets().count() > rowsBefore ? manager->downloadWidgets().last() : nullptr;
}

void TestDownloadTarget::loadFraming(const QStringList &names)
{
    QUrl url = m_server.downloadUrl(QString(), 0);
    url.setPath(QStringLiteral("/framing"));
    QUrlQuery query;
    for (const QString &name : names)
        query.addQueryItem(QStringLiteral("name"), QString::fromLatin1(generalizedUtf8(name).toPercentEncoding()));
    url.setQuery(query);
    m_window->view()->load(url);
}

void TestDownloadTarget::framedAttachmentsStayInTheFolder_data()
{
    QTest::addColumn<QString>("name"); // "<home>" stands for the fake home, for absolute names
    QTest::addColumn<bool>("configuredFolder"); // downloadDirectory set to a folder of the test
    QTest::addColumn<QString>("saved"); // the file name expected in the folder

    QTest::newRow("../x") << "../x" << false << "x";
    QTest::newRow("../../x") << "../../x" << false << "x";
    QTest::newRow("absolute") << "<home>/abs/x" << false << "x";
    QTest::newRow("..\\x") << "..\\x" << false << "x";
    QTest::newRow("sub/x") << "sub/x" << false << "x";
    QTest::newRow("control character") << QStringLiteral("a\u0001b") << false << "ab";
    QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.sh") << false << "invoicefdp.sh";
    QTest::newRow("disguised desktop entry")
        << QStringLiteral("report\u2067\u200Fpdf.\u2069desktop") << false << "reportpdf.desktop";
    QTest::newRow("zero-width and tags") << QStringLiteral("in\u200Bvo\uFEFFice\U000E0001.txt") << false
                                         << "invoice.txt";
    QTest::newRow("300 characters") << QStringLiteral("é").repeated(296) + ".txt" << false
                                    << QStringLiteral("é").repeated(121) + ".txt";
    // The engine drops a name that is not UTF-8 (here as "x%ED%A0%80.txt") and takes the URL's: the row names the
    // file on disk all the same.
    QTest::newRow("lone surrogate") << "x" + QString(QChar(0xD800)) + ".txt" << false << "dl";
    QTest::newRow("line separator") << QStringLiteral("a\u2028b.txt") << false << "ab.txt";
    QTest::newRow(".") << "." << false << "download";
    QTest::newRow("..") << ".." << false << "download";
    QTest::newRow("empty") << "" << false << "dl";
    QTest::newRow("ssh keys") << "../.ssh/authorized_keys" << false << "authorized_keys";
    QTest::newRow("autostart entry") << "../.config/autostart/x.desktop" << false << "x.desktop";
    QTest::newRow("configured folder") << "../x" << true << "x";
}

void TestDownloadTarget::framedAttachmentsStayInTheFolder()
{
    QFETCH(QString, name);
    QFETCH(bool, configuredFolder);
    QFETCH(QString, saved);

    name.replace(QLatin1String("<home>"), fakeHome());
    QTemporaryDir configured(QDir::home().filePath(QStringLiteral("configured-XXXXXX")));
    if (configuredFolder)
        openStore()->setValue(QStringLiteral("downloadmanager/downloadDirectory"), configured.path());
    const QString folder = configuredFolder ? configured.path() : profileFolder();

    const QSet<QString> before = filesUnderHome();
    const int rowsBefore = AppContext::downloadManager()->downloadWidgets().count();
    loadFraming({ name });
    DownloadWidget *row = waitForNewRow(rowsBefore);
    QVERIFY(row);
    QVERIFY2(waitCompleted(row), qPrintable(row->downloadInfoLabel->text()));

    const QString expected = QDir(folder).filePath(saved);
    QCOMPARE(row->m_file.absoluteFilePath(), expected);
    QCOMPARE(row->fileNameLabel->text(), saved);
    QCOMPARE(QFileInfo(expected).size(), qint64(16));
    // As a list, so that a failure names the files.
    QStringList added = (filesUnderHome() - before).values();
    added.sort();
    QCOMPARE(added, QStringList({ expected }));
    if (QDir::isAbsolutePath(name))
        QVERIFY(!QFileInfo::exists(name));
    QVERIFY(QFile::remove(expected));
}

void TestDownloadTarget::plantedLinkTakesTheName_data()
{
    QTest::addColumn<QString>("linkName"); // in the download folder
    QTest::addColumn<bool>("dangling");

    QTest::newRow("dangling at the name") << "report.txt" << true;
    QTest::newRow("live at the name") << "report.txt" << false;
    QTest::newRow("dangling at the engine's part file") << "report.txt.download" << true;
    QTest::newRow("live at the engine's part file") << "report.txt.download" << false;
}

void TestDownloadTarget::plantedLinkTakesTheName()
{
    QFETCH(QString, linkName);
    QFETCH(bool, dangling);

    // The target lies outside the fake home, as a planted link would aim at a file the user never meant to touch.
    QTemporaryDir outside(QDir::home().filePath(QStringLiteral("outside-XXXXXX")));
    const QString target = QDir(outside.path()).filePath(QStringLiteral("target"));
    const QByteArray kept("kept as it was");
    if (!dangling) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kept);
    }
    const QString link = QDir(profileFolder()).filePath(linkName);
    const QString expected = QDir(profileFolder()).filePath(QStringLiteral("report (1).txt"));
    QPointer<DownloadWidget> row;
    const auto removeFiles = qScopeGuard([&]() {
        QFile::remove(link);
        QFile::remove(expected);
        if (row)
            QFile::remove(row->m_file.absoluteFilePath());
    });
    QVERIFY(QFile::link(target, link));

    const int rowsBefore = AppContext::downloadManager()->downloadWidgets().count();
    loadFraming({ QStringLiteral("report.txt") });
    row = waitForNewRow(rowsBefore);
    QVERIFY(row);
    QVERIFY2(waitCompleted(row), qPrintable(row->downloadInfoLabel->text()));

    // Neither the link nor what it aims at changed, and nothing else appeared beside the target.
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        dangling ? QStringList() : QStringList { QStringLiteral("target") });
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    if (!dangling) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), kept);
    }
    QCOMPARE(row->m_file.absoluteFilePath(), expected);
    QVERIFY(!QFileInfo(expected).isSymLink());
    QCOMPARE(QFileInfo(expected).size(), qint64(16));
}

void TestDownloadTarget::saveDialogOffersTheFolderAndTheUsersChoiceStands()
{
    AppContext::settings()->setUseDefaultPath(false);
    QTemporaryDir elsewhere(QDir::home().filePath(QStringLiteral("chosen-XXXXXX")));
    const QString chosen = QDir(elsewhere.path()).filePath(QStringLiteral("keys.txt"));

    // Reads what the dialog offers, then answers it as a user who types a name into another folder.
    QString offeredFolder, offeredName;
    auto *poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [&]() {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        poll->stop();
        auto *nameEdit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        offeredFolder = dialog->directory().absolutePath();
        offeredName = nameEdit ? nameEdit->text() : QString();
        dialog->setDirectory(elsewhere.path());
        if (nameEdit)
            nameEdit->setText(QFileInfo(chosen).fileName());
        static_cast<QDialog *>(dialog)->accept();
    });
    poll->start(50);

    const int rowsBefore = AppContext::downloadManager()->downloadWidgets().count();
    loadFraming({ QStringLiteral("../.ssh/authorized_keys") });
    DownloadWidget *row = waitForNewRow(rowsBefore);
    delete poll;
    QVERIFY(row);
    QCOMPARE(offeredFolder, profileFolder());
    QCOMPARE(offeredName, QStringLiteral("authorized_keys"));
    QVERIFY(waitCompleted(row));
    QCOMPARE(row->m_file.absoluteFilePath(), chosen);
    QCOMPARE(QFileInfo(chosen).size(), qint64(16));
    QVERIFY(!QFileInfo::exists(QDir(fakeHome()).filePath(QStringLiteral(".ssh/authorized_keys"))));
}

int main(int argc, char **argv)
{
    keepWebEngineLocal();
    QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QApplication::setApplicationName(QStringLiteral("QuorvelClient"));
    TestDownloadTarget test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_downloadtarget.moc"
