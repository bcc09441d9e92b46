// Downloads started by clicking links on pages of the local test server, in the real engine, handed to the real
// download manager the way the main window hands them over; the files on disk and the rows are checked.

#include "downloadtestserver.h"
#include "downloadwait.h"
#include "urlsink.h"

#include "historystore.h"

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

namespace {

// The English text the stop button shows once a download has completed.
const QString kOpenPathEnglish = QStringLiteral("Open File Path");

// The Desktop is where the rules put a download when the engine's own folder is missing.
QString desktop()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

// The default profile's download folder. cleanup deletes it, so each test decides whether it
// exists.
QString engineFolder()
{
    return QWebEngineProfile::defaultProfile()->downloadPath();
}

// Returns true only when the file has exactly the given size and the bytes at 0, size/3, size/2
// and size - 1 match the server's pattern. For 20 bytes these are positions 0, 6, 10 and 19. A
// negative position is skipped.
bool fileHasPattern(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    for (qint64 position : { qint64(0), size / 3, size / 2, size - 1 }) {
        if (position < 0)
            continue;
        file.seek(position);
        char byte = 0;
        if (!file.getChar(&byte) || byte != DownloadTestServer::patternAt(position))
            return false;
    }
    return true;
}

} // namespace

class TestDownloadFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void savesInTheRuleFolder_data();
    void savesInTheRuleFolder();
    void neverReplacesAFileNobodyChose();
    void unusableDownloadDirectory_data();
    void unusableDownloadDirectory();
    void largeAndUnsizedBodies_data();
    void largeAndUnsizedBodies();
    void runningRowStopAndHiddenDialog();
    void interruptedDownload();
    void clearDeleteAndPolicies();
    void languageOfHandOffs();
    void historyAcrossRestart();

private:
    // Loads a page, clicks its link, and returns the manager's newest row, or null if no row
    // appeared.
    DownloadWidget *clickDownload(const QUrl &page);

    DownloadTestServer m_server;
    std::unique_ptr<QWebEngineView> m_view;
    // The manager is created in init and reset in cleanup. While it is null, download requests are
    // ignored.
    std::unique_ptr<DownloadManager> m_manager;
    // This language is handed to the manager on every hand-off, before the download itself.
    std::string m_language = "en";
    // The desktop's file handler: open buttons are seen and nothing is launched.
    UrlSink m_opened;
};

// Starts the server, routes file URLs to m_opened, makes sure a Desktop exists, and shows the
// view. It waits for the view to be exposed, since clicks on an unexposed view are lost.
void TestDownloadFlow::initTestCase()
{
    QVERIFY(m_server.start());
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");
    QVERIFY(QDir().mkpath(desktop()));

    m_view = std::make_unique<QWebEngineView>();
    m_view->resize(600, 400);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));

    // The main window's hand-off with the default-path option on: language, row, then accept.
    connect(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested, this,
        [this](QWebEngineDownloadItem *item) {
            // Without a manager the item is neither added nor accepted.
            if (!m_manager)
                return;
            m_manager->setLanguage(m_language);
            m_manager->download(item);
            item->accept();
        });
}

// Removes the history group and syncs it to disk before creating the manager, so every test starts
// from an empty history.
void TestDownloadFlow::init()
{
    const auto store = openStore();
    store->remove(DownloadConstants::kSettingsGroup);
    store->sync();
    m_language = "en";
    m_opened.opened.clear();
    m_manager = std::make_unique<DownloadManager>();
}

// The manager is reset before the engine folder is removed; resetting it saves the history, as
// historyAcrossRestart shows.
void TestDownloadFlow::cleanup()
{
    m_manager.reset();
    QDir(engineFolder()).removeRecursively();
}

void TestDownloadFlow::cleanupTestCase()
{
    // The view goes after the manager, and the file handler is removed last.
    m_manager.reset();
    m_view.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Waits up to 15 s for the page to load and then clicks at (100, 100). It polls the row count in
// 50 ms steps for up to 15 s and returns the last row, which is the one the click added.
DownloadWidget *TestDownloadFlow::clickDownload(const QUrl &page)
{
    QSignalSpy loaded(m_view.get(), &QWebEngineView::loadFinished);
    m_view->load(page);
    if (!loaded.wait(15000))
        return nullptr;
    const int rowsBefore = m_manager->downloadWidgets().count();
    // QWebEngineView delivers input through its focus proxy when it has one, so the click is sent
    // there.
    QWidget *target = m_view->focusProxy() ? m_view->focusProxy() : m_view.get();
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    for (int waited = 0; waited < 15000 && m_manager->downloadWidgets().count() == rowsBefore; waited += 50)
        QTest::qWait(50);
    if (m_manager->downloadWidgets().count() == rowsBefore)
        return nullptr;
    return m_manager->downloadWidgets().last();
}

// The rules: with no downloadDirectory key, a missing engine folder sends the file to the Desktop
// and an existing one keeps it. A key names a folder that wins in both cases.
void TestDownloadFlow::savesInTheRuleFolder_data()
{
    QTest::addColumn<bool>("engineFolderExists");
    QTest::addColumn<QString>("downloadDirectory"); // "" for no key, "<tmp>" for a folder of the test
    QTest::addColumn<QString>("expectedFolder"); // "desktop", "engine" or "<tmp>"

    QTest::newRow("engine folder missing: Desktop") << false << QString() << "desktop";
    QTest::newRow("engine folder present: kept") << true << QString() << "engine";
    QTest::newRow("downloadDirectory replaces it") << true << "<tmp>"
                                                   << "<tmp>";
    QTest::newRow("downloadDirectory over the Desktop") << false << "<tmp>"
                                                        << "<tmp>";
}

void TestDownloadFlow::savesInTheRuleFolder()
{
    QFETCH(bool, engineFolderExists);
    QFETCH(QString, downloadDirectory);
    QFETCH(QString, expectedFolder);

    QTemporaryDir chosen;
    // Only rows expecting the engine folder create it. In the others it stays missing, because
    // cleanup removed it.
    if (engineFolderExists)
        QVERIFY(QDir().mkpath(engineFolder()));
    if (!downloadDirectory.isEmpty()) {
        const auto store = openStore();
        // The key is written before the click, so the hand-off that follows sees it.
        store->setValue(QStringLiteral("downloadmanager/downloadDirectory"), chosen.path());
    }
    const QString folder = expectedFolder == QLatin1String("desktop") ? desktop()
        : expectedFolder == QLatin1String("engine")                   ? engineFolder()
                                                                      : chosen.path();
    // The data tag makes each row's name unique. Tags such as "engine folder missing: Desktop"
    // contain a colon, which is replaced before the tag becomes part of a file name.
    const QString name = QStringLiteral("report %1.txt").arg(QTest::currentDataTag()).replace(':', '-');

    DownloadWidget *row = clickDownload(m_server.pageUrl(name, 20));
    QVERIFY(row);
    QVERIFY(waitCompleted(row));

    const QString path = QDir(folder).filePath(name);
    QVERIFY2(fileHasPattern(path, 20), qPrintable(path));
    QCOMPARE(row->m_file.absoluteFilePath(), path);
    QCOMPARE(row->fileNameLabel->text(), name);
    QCOMPARE(row->downloadInfoLabel->text(), QStringLiteral("20 bytes"));
    QCOMPARE(row->stopButton->text(), kOpenPathEnglish);
    QVERIFY(row->stopButton->isVisible());
    QCOMPARE(row->openButton->text(), QStringLiteral("Open File"));

    // The first hand-off shows the manager. The count names one row, and Clear is enabled because
    // that row has completed.
    QVERIFY(m_manager->isVisible());
    QCOMPARE(m_manager->windowTitle(), QStringLiteral("Downloads"));
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("1 Downloads"));
    QVERIFY(m_manager->cleanupButton->isEnabled());

    // After completion the stop button opens the folder, the open button the file.
    QTest::mouseClick(row->stopButton, Qt::LeftButton);
    QTest::mouseClick(row->openButton, Qt::LeftButton);
    // The stop button opens the folder and the open button the file, in that order.
    QCOMPARE(m_opened.opened, QList<QUrl>({ QUrl::fromLocalFile(folder), QUrl::fromLocalFile(path) }));
    // Files on the Desktop are not removed by cleanup, so the test deletes its own.
    QFile::remove(path);
}

void TestDownloadFlow::neverReplacesAFileNobodyChose()
{
    // The engine folder is missing, so the rules move the download to the Desktop, where the name is taken.
    const QString name = QStringLiteral("notes.tar.gz");
    // The user's file holds the 19 bytes checked again below.
    const QString taken = QDir(desktop()).filePath(name);
    {
        QFile file(taken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the user's own file");
    }

    // Both links are clicked before either is waited for, so the two downloads run at the same
    // time and must not pick the same free name.
    DownloadWidget *first = clickDownload(m_server.pageUrl(name, 64));
    QVERIFY(first);
    DownloadWidget *second = clickDownload(m_server.pageUrl(name, 64));
    QVERIFY(second);
    QVERIFY(waitCompleted(first));
    QVERIFY(waitCompleted(second));

    QFile original(taken);
    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(original.readAll(), QByteArray("the user's own file"));
    // The counter goes before the whole ".tar.gz", not before the last extension, and the original
    // file keeps its 19 bytes.
    QCOMPARE(first->m_file.absoluteFilePath(), QDir(desktop()).filePath(QStringLiteral("notes (1).tar.gz")));
    QCOMPARE(second->m_file.absoluteFilePath(), QDir(desktop()).filePath(QStringLiteral("notes (2).tar.gz")));
    QVERIFY(fileHasPattern(first->m_file.absoluteFilePath(), 64));
    QVERIFY(fileHasPattern(second->m_file.absoluteFilePath(), 64));
    QCOMPARE(second->fileNameLabel->text(), QStringLiteral("notes (2).tar.gz"));

    // In its own existing folder the engine keeps its proposals free as well.
    QVERIFY(QDir().mkpath(engineFolder()));
    const QString inEngine = QDir(engineFolder()).filePath(name);
    QVERIFY(QFile::copy(taken, inEngine));
    DownloadWidget *third = clickDownload(m_server.pageUrl(name, 64));
    QVERIFY(third);
    QVERIFY(waitCompleted(third));
    // The third download lands in the engine folder under another name, and the 19-byte copy is
    // left untouched.
    QVERIFY(third->m_file.absoluteFilePath() != inEngine);
    QCOMPARE(third->m_file.absolutePath(), engineFolder());
    QCOMPARE(QFileInfo(inEngine).size(), qint64(19));
    QVERIFY(fileHasPattern(third->m_file.absoluteFilePath(), 64));

    // The third file lies in the engine folder, which cleanup deletes.
    for (const QString &path : { taken, first->m_file.absoluteFilePath(), second->m_file.absoluteFilePath() })
        QFile::remove(path);
}

void TestDownloadFlow::unusableDownloadDirectory_data()
{
    QTest::addColumn<QString>("folder"); // below the test's temporary folder
    QTest::addColumn<bool>("written");

    QTest::newRow("missing: the engine creates it") << "not/there" << true;
    // plain-file is a regular file, so no folder can be made below it.
    QTest::newRow("below a file: cannot be made") << "plain-file/sub" << false;
}

void TestDownloadFlow::unusableDownloadDirectory()
{
    QFETCH(QString, folder);
    QFETCH(bool, written);

    // A folder named by the store is used as it stands; nothing lands anywhere else.
    QTemporaryDir base;
    QFile plain(base.filePath(QStringLiteral("plain-file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The store names the folder directly. The engine folder is created so it would exist as a
    // place for the file if the rules fell back to it.
    const QString named = base.filePath(folder);
    openStore()->setValue(QStringLiteral("downloadmanager/downloadDirectory"), named);
    QVERIFY(QDir().mkpath(engineFolder()));

    DownloadWidget *row = clickDownload(m_server.pageUrl(QStringLiteral("lost.txt"), 20));
    QVERIFY(row);
    // The target is the named folder plus the file name even when that folder cannot be created.
    QCOMPARE(row->m_file.absoluteFilePath(), named + QStringLiteral("/lost.txt"));
    if (written) {
        QVERIFY(waitCompleted(row));
        QVERIFY(fileHasPattern(named + QStringLiteral("/lost.txt"), 20));
    } else {
        // The engine reports a target it cannot create as cancelled, a write that fails as interrupted.
        QTRY_VERIFY_WITH_TIMEOUT(row->downloadInfoLabel->text() == QLatin1String("Download cancelled")
                || row->downloadInfoLabel->text() == QLatin1String("Download interrupted"),
            30000);
        QVERIFY(!row->isFinishedOk());
    }
    // In both cases nothing is written to the Desktop or the engine folder.
    QVERIFY(!QFileInfo::exists(QDir(desktop()).filePath(QStringLiteral("lost.txt"))));
    QVERIFY(!QFileInfo::exists(QDir(engineFolder()).filePath(QStringLiteral("lost.txt"))));
}

void TestDownloadFlow::largeAndUnsizedBodies_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<QString>("finishedText");

    // The rate value goes to the server as a query item only when it is above zero. The finished
    // text shows the size in whole MB, so 3 MiB + 5 bytes reads "3 MB".
    QTest::newRow("50 MB") << "normal" << qint64(50) * 1024 * 1024 << qint64(0) << "50 MB";
    QTest::newRow("no Content-Length") << "nolength" << qint64(3) * 1024 * 1024 + 5 << qint64(2) * 1024 * 1024
                                       << "3 MB";
}

void TestDownloadFlow::largeAndUnsizedBodies()
{
    QFETCH(QString, mode);
    QFETCH(qint64, size);
    QFETCH(qint64, rate);
    QFETCH(QString, finishedText);

    const QString name = QStringLiteral("body-%1.bin").arg(mode);
    DownloadWidget *row = clickDownload(m_server.pageUrl(name, size, mode, rate));
    QVERIFY(row);
    if (mode == QLatin1String("nolength")) {
        // While no total is known: the busy bar and "?" for the total, with no remaining time.
        QTRY_VERIFY_WITH_TIMEOUT(row->downloadInfoLabel->text().contains(QLatin1String(" of ?")), 10000);
        // Without a total the text is "received of ? (speed/sec) ", with a trailing space and no
        // remaining time.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(^\d+ (bytes|kB|MB) of \? \(\d+ (bytes|kB|MB)/sec\) $)"))
                     .match(row->downloadInfoLabel->text())
                     .hasMatch(),
            qPrintable(row->downloadInfoLabel->text()));
        // A maximum of 0 turns the QProgressBar into a busy indicator.
        QCOMPARE(row->progressBar->maximum(), 0);
    }
    // The 50 MB body gets twice the default wait.
    QVERIFY(waitCompleted(row, 60000));
    QVERIFY(fileHasPattern(row->m_file.absoluteFilePath(), size));
    QCOMPARE(row->downloadInfoLabel->text(), finishedText);
    QFile::remove(row->m_file.absoluteFilePath());
}

void TestDownloadFlow::runningRowStopAndHiddenDialog()
{
    const qint64 size = 8 * 1024 * 1024;
    // The server is asked for a rate of 256 * 1024 on an 8 MiB body, which keeps the row running
    // while the checks below are made.
    DownloadWidget *row = clickDownload(m_server.pageUrl(QStringLiteral("slow.bin"), size, "normal", 256 * 1024));
    QVERIFY(row);
    QSignalSpy status(row, &DownloadWidget::statusChanged);

    // The remaining-time part is optional, because the label can also lack it.
    const QRegularExpression running(QStringLiteral(
        R"(^\d+ (bytes|kB|MB) of 8 MB \(\d+ (bytes|kB|MB)/sec\) (- \d+ (seconds|minutes) remaining)?$)"));
    QTRY_VERIFY_WITH_TIMEOUT(row->downloadInfoLabel->text().contains(QLatin1String("remaining")), 10000);
    QVERIFY2(running.match(row->downloadInfoLabel->text()).hasMatch(), qPrintable(row->downloadInfoLabel->text()));
    // While the row runs, the view's tooltip for it repeats the info label.
    const QModelIndex index = m_manager->downloadsView->model()->index(0, 0);
    QCOMPARE(index.data(Qt::ToolTipRole).toString(), row->downloadInfoLabel->text());
    // With only a running row, Clear is disabled.
    QVERIFY(!m_manager->cleanupButton->isEnabled());

    // A closed dialog does not turn the running row into a stopped or finished one.
    m_manager->close();
    QVERIFY(!row->isFinishedOk());
    QTest::qWait(1200);
    QVERIFY2(running.match(row->downloadInfoLabel->text()).hasMatch(), qPrintable(row->downloadInfoLabel->text()));
    m_manager->show();

    // Stop emits statusChanged once, at once. It hides and disables the button and marks the row
    // finished, and the "Download cancelled" text that comes later emits nothing more.
    QTest::mouseClick(row->stopButton, Qt::LeftButton);
    QCOMPARE(status.count(), 1);
    QVERIFY(row->stopButton->isHidden());
    QVERIFY(!row->stopButton->isEnabled());
    QVERIFY(row->isFinishedOk());
    QTRY_COMPARE_WITH_TIMEOUT(row->downloadInfoLabel->text(), QStringLiteral("Download cancelled"), 10000);
    QCOMPARE(status.count(), 1);
    // Once the row has stopped, the tooltip is gone.
    QVERIFY(!index.data(Qt::ToolTipRole).isValid());
    // A stopped row still counts as active, so Clear stays off; Clear itself does take it.
    QVERIFY(!m_manager->cleanupButton->isEnabled());
    // cleanup() is called directly here rather than through the disabled button.
    m_manager->cleanup();
    QCOMPARE(m_manager->downloadWidgets().count(), 0);
}

// The server's "broken" mode cuts the body off. The row then reads "Download interrupted" without
// any statusChanged.
void TestDownloadFlow::interruptedDownload()
{
    DownloadWidget *row = clickDownload(m_server.pageUrl(QStringLiteral("broken.bin"), 4 * 1024 * 1024, "broken"));
    QVERIFY(row);
    QSignalSpy status(row, &DownloadWidget::statusChanged);
    QVERIFY(m_manager->hasRunningDownload(row->downloadId()));
    QTRY_COMPARE_WITH_TIMEOUT(row->downloadInfoLabel->text(), QStringLiteral("Download interrupted"), 30000);
    QCOMPARE(status.count(), 0);
    // The engine's restart after the break is the same download: one row, the same file.
    QCOMPARE(m_manager->downloadWidgets().count(), 1);
    QCOMPARE(row->m_file.fileName(), QStringLiteral("broken.bin"));
    // An interrupted row still offers Stop and is not finished.
    QCOMPARE(row->stopButton->text(), QStringLiteral("Stop"));
    QVERIFY(row->stopButton->isVisible());
    QVERIFY(!row->isFinishedOk());

    // Unlike the stopped row in runningRowStopAndHiddenDialog, an interrupted row survives
    // cleanup().
    m_manager->cleanup();
    QCOMPARE(m_manager->downloadWidgets().count(), 1);

    // Only the user's stop ends it, with one statusChanged.
    QTest::mouseClick(row->stopButton, Qt::LeftButton);
    QCOMPARE(status.count(), 1);
    QVERIFY(row->isFinishedOk());
}

void TestDownloadFlow::clearDeleteAndPolicies()
{
    DownloadWidget *done = clickDownload(m_server.pageUrl(QStringLiteral("done.txt"), 100));
    QVERIFY(done);
    QVERIFY(waitCompleted(done));
    DownloadWidget *slow
        = clickDownload(m_server.pageUrl(QStringLiteral("slow2.bin"), 8 * 1024 * 1024, "normal", 256 * 1024));
    QVERIFY(slow);
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("2 Downloads"));

    // Delete on the running row keeps it and selects it again.
    EditTableView *view = m_manager->downloadsView;
    view->setFocus();
    // Row 1 is the running slow download.
    view->setCurrentIndex(view->model()->index(1, 0));
    // Delete on a running row removes nothing and leaves row 1 selected.
    QTest::keyClick(view, Qt::Key_Delete);
    QCOMPARE(m_manager->downloadWidgets().count(), 2);
    QCOMPARE(view->currentIndex().row(), 1);

    // Clear takes the completed row and keeps the running one.
    QVERIFY(m_manager->cleanupButton->isEnabled());
    // Clear keeps only the running row, and the count follows.
    QTest::mouseClick(m_manager->cleanupButton, Qt::LeftButton);
    QCOMPARE(m_manager->downloadWidgets(), QList<DownloadWidget *>({ slow }));
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("1 Downloads"));
    QVERIFY(m_manager->cleanupButton->isEnabled());

    // Backspace on a finished-ok last row removes it and selects the row above.
    DownloadWidget *second = clickDownload(m_server.pageUrl(QStringLiteral("second.txt"), 10));
    QVERIFY(second);
    QVERIFY(waitCompleted(second));
    // With the slow row at 0, the new completed row is row 1.
    view->setCurrentIndex(view->model()->index(1, 0));
    // Backspace removes the finished row, and the selection moves up to row 0.
    QTest::keyClick(view, Qt::Key_Backspace);
    QCOMPARE(m_manager->downloadWidgets(), QList<DownloadWidget *>({ slow }));
    QCOMPARE(view->currentIndex().row(), 0);

    // With SuccessFullDownload a row goes as soon as it completes; the count keeps its number.
    m_manager->setProperty("removePolicy", DownloadManager::SuccessFullDownload);
    // The third download is given a short 64 KiB body at a low rate. It appears as a row, raising
    // the count to 2, before it completes and is removed. The count then keeps reading 2, and the
    // file stays on the Desktop.
    DownloadWidget *third
        = clickDownload(m_server.pageUrl(QStringLiteral("third.txt"), 64 * 1024, "normal", 32 * 1024));
    QVERIFY(third);
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("2 Downloads"));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->downloadWidgets(), QList<DownloadWidget *>({ slow }), 15000);
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("2 Downloads"));
    QVERIFY(QFileInfo::exists(QDir(desktop()).filePath(QStringLiteral("third.txt"))));
    // ... and when the user stops it.
    QTest::mouseClick(slow->stopButton, Qt::LeftButton);
    QTRY_VERIFY(m_manager->downloadWidgets().isEmpty());
}

void TestDownloadFlow::languageOfHandOffs()
{
    // The language is set before the hand-off, so the manager and the first row use the Chinese
    // texts.
    m_language = "zh";
    DownloadWidget *first = clickDownload(m_server.pageUrl(QStringLiteral("zh.txt"), 10));
    QVERIFY(first);
    QVERIFY(waitCompleted(first));
    QCOMPARE(m_manager->windowTitle(), QStringLiteral("下载"));
    QCOMPARE(m_manager->cleanupButton->text(), QStringLiteral("清空"));
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("1 下载"));
    QCOMPARE(first->stopButton->text(), QStringLiteral("打开目录"));
    QCOMPARE(first->openButton->text(), QStringLiteral("打开文件"));

    // The next hand-off in English switches the manager and the earlier row back to English.
    m_language = "en";
    DownloadWidget *second
        = clickDownload(m_server.pageUrl(QStringLiteral("en.bin"), 8 * 1024 * 1024, "normal", 256 * 1024));
    QVERIFY(second);
    QCOMPARE(m_manager->windowTitle(), QStringLiteral("Downloads"));
    QCOMPARE(m_manager->cleanupButton->text(), QStringLiteral("Clear"));
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("2 Downloads"));
    QCOMPARE(first->stopButton->text(), kOpenPathEnglish);
    QCOMPARE(first->openButton->text(), QStringLiteral("Open File"));
    QCOMPARE(second->stopButton->text(), QStringLiteral("Stop"));
    QCOMPARE(second->openButton->text(), QStringLiteral("Open File"));
}

// Saves a history with one completed and one running row by destroying the manager. It checks the
// stored keys, then creates a new manager and checks what it restores.
void TestDownloadFlow::historyAcrossRestart()
{
    DownloadWidget *done = clickDownload(m_server.pageUrl(QStringLiteral("kept.txt"), 30));
    QVERIFY(done);
    QVERIFY(waitCompleted(done));
    const QString keptPath = done->m_file.filePath();
    const QUrl keptUrl = done->m_url;
    DownloadWidget *running
        = clickDownload(m_server.pageUrl(QStringLiteral("gone.bin"), 8 * 1024 * 1024, "normal", 256 * 1024));
    QVERIFY(running);
    // The dialog size is saved with the history and restored below.
    m_manager->resize(500, 300);

    // Ending the program saves once; the running row is written as not done and not restored.
    m_manager.reset();
    {
        const auto store = openStore();
        store->beginGroup(DownloadConstants::kSettingsGroup);
        QCOMPARE(store->value(QStringLiteral("download_0_location")).toString(), keptPath);
        QCOMPARE(store->value(QStringLiteral("download_0_done")).toBool(), true);
        QCOMPARE(store->value(QStringLiteral("download_1_done")).toBool(), false);
        QCOMPARE(store->value(QStringLiteral("removeDownloadsPolicy")).toString(), QStringLiteral("Never"));
    }

    // The new manager restores on construction. Only the completed row comes back, without a stop
    // button or progress bar.
    m_manager = std::make_unique<DownloadManager>();
    QVERIFY(m_manager->isVisible());
    QCOMPARE(m_manager->size(), QSize(500, 300));
    QCOMPARE(m_manager->downloadWidgets().count(), 1);
    DownloadWidget *restored = m_manager->downloadWidgets().first();
    QCOMPARE(restored->m_file.filePath(), keptPath);
    QCOMPARE(restored->m_url, keptUrl);
    QCOMPARE(restored->fileNameLabel->text(), QStringLiteral("kept.txt"));
    QVERIFY(restored->stopButton->isHidden());
    QVERIFY(restored->progressBar->isHidden());
    // No hand-off has set a language yet. The restored manager shows the Chinese open button and
    // title and a count with no word after the number, and Clear is disabled.
    QCOMPARE(restored->openButton->text(), QStringLiteral("打开文件"));
    QCOMPARE(m_manager->itemCount->text(), QStringLiteral("1 "));
    QCOMPARE(m_manager->windowTitle(), QStringLiteral("下载"));
    QVERIFY(!m_manager->cleanupButton->isEnabled());
    // The restored row's open button still opens the saved file.
    QTest::mouseClick(restored->openButton, Qt::LeftButton);
    QCOMPARE(m_opened.opened, QList<QUrl>({ QUrl::fromLocalFile(keptPath) }));
    QFile::remove(keptPath);
}

int main(int argc, char **argv)
{
    // Qt WebEngine needs shared OpenGL contexts, and the attribute must be set before the
    // application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestDownloadFlow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_downloadflow.moc"
