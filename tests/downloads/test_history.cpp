// The delayed save and the download history in the settings store: restore, save, pruning, damaged stores, the
// addresses it keeps, and long histories whose rows get their widgets as they come into view.

#include "historystore.h"
#include "urlsink.h"

#include "downloads/autosaver.h"
#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

namespace {

// Writes one history row into the store at the given index. The url and location keys are always
// written; the done key is written only when a valid variant is passed, so a row can be stored
// without it.
void writeRow(int row, const QVariant &url, const QVariant &location, const QVariant &done = QVariant())
{
    const auto settings = store();
    settings->setValue(key(row, "url"), url);
    settings->setValue(key(row, "location"), location);
    // An invalid QVariant leaves the done key out entirely instead of writing a null value. The
    // "done missing counts as done" case in restoreRows_data depends on this.
    if (done.isValid())
        settings->setValue(key(row, "done"), done);
}

// The rows that have a widget, by location.
QStringList rowsWithWidgets(const DownloadManager &manager)
{
    // findChildren searches all descendants, so this counts every DownloadWidget the manager
    // currently owns, whether or not it is scrolled into view.
    QStringList result;
    for (const DownloadWidget *row : manager.findChildren<DownloadWidget *>())
        result << row->m_file.filePath();
    // Sorted so that comparisons do not depend on the order in which rows got their widgets.
    result.sort();
    return result;
}

// Filled by collectWarnings only while that handler is installed. init empties it before each
// test.
QStringList g_warnings;
// Keeps the text of warnings and drops every other message type unprinted. Once installed it
// replaces the default handler, so each test that installs it puts nullptr back afterwards.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
}

} // namespace

// The object whose changes an AutoSaver collects.
class SaveCounter : public QObject
{
    Q_OBJECT

public:
    // Number of times AutoSaver has called save().
    int saves = 0;
    // Milliseconds on clock at each save. The clock must be started before the first change,
    // because elapsed() on a QElapsedTimer that was never started has no meaning.
    QList<qint64> savedAt;
    QElapsedTimer clock;

public slots:
    // AutoSaver calls a slot named save() on its parent, as the warning in autoSaverWarnings
    // shows, so this slot must keep that exact name.
    void save()
    {
        ++saves;
        savedAt << clock.elapsed();
    }
};

// A Qt Test class: each private slot is one test, a slot ending in _data supplies the rows for the
// test of the same name, and init runs before every test.
class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void autoSaverWaitsForQuiet();
    void autoSaverBoundsTheDelay();
    void autoSaverWarnings();

    void emptyStore();
    void restoreRows_data();
    void restoreRows();
    void restoredRowState();
    void policyText_data();
    void policyText();
    void storedSize_data();
    void storedSize();
    void exitSavesOnceAndPrunes();
    void exitPolicyWritesNoRows();
    void gapEndsRestoreAndPruning();
    void thousandsOfRows();
    void longHistoryMakesRowsInView();
    void historyUrl_data();
    void historyUrl();
    void oversizedStoredUrlsShrink();
    void bigDataUrlDownload();

private:
    // The desktop's file handler: open buttons are seen and nothing is launched.
    UrlSink m_opened;
};

void TestHistory::init()
{
    // QDesktopServices::openUrl for file: URLs now goes to m_opened's slot named open, so clicking
    // an open button records the URL instead of launching anything.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opened, "open");
    m_opened.opened.clear();
    // Each test starts from an empty history, so the only rows present are the ones it writes
    // itself.
    openStore()->clear();
    g_warnings.clear();
}

void TestHistory::autoSaverWaitsForQuiet()
{
    // counter is the saver's parent, so destroying counter at the end of the test also deletes the
    // saver.
    SaveCounter counter;
    AutoSaver *saver = new AutoSaver(&counter);
    counter.clock.start();
    saver->changeOccurred();
    QTest::qWait(1000);
    saver->changeOccurred(); // moves the save to 3000 ms after this change
    // About 3500 ms have passed at this point, about 500 ms before the save is due, so no save may
    // have happened yet.
    QTest::qWait(2500);
    QCOMPARE(counter.saves, 0);
    QTRY_COMPARE_WITH_TIMEOUT(counter.saves, 1, 3000);
    // The save must come no sooner than about 1000 + 3000 = 4000 ms: the second change plus the
    // quiet delay.
    QVERIFY2(counter.savedAt.first() >= 4000, qPrintable(QString::number(counter.savedAt.first())));
    // Nothing pending: no further save, and saveIfPending does nothing.
    saver->saveIfPending();
    // A short wait gives any stray timer a chance to fire before the count is checked.
    QTest::qWait(200);
    QCOMPARE(counter.saves, 1);
}

void TestHistory::autoSaverBoundsTheDelay()
{
    // Changes 1000 ms apart: the first change more than 15,000 ms after the first unsaved one saves at once.
    SaveCounter counter;
    AutoSaver *saver = new AutoSaver(&counter);
    counter.clock.start();
    // Eighteen changes land at about 0, 1000, …, 17000 ms, each less than 3000 ms after the
    // previous one, so only the bound can trigger a save. The change at about 16000 ms is the
    // first one more than 15000 ms after the change at 0.
    for (int i = 0; i <= 17; ++i) {
        saver->changeOccurred();
        QTest::qWait(1000);
    }
    // Exactly one save occurs inside the loop. The change at about 17000 ms comes only about 1000
    // ms after the forced save, so it does not force another.
    QCOMPARE(counter.saves, 1);
    // The upper limit of 16900 ms leaves room for qWait slack around the change at about 16000 ms.
    QVERIFY2(counter.savedAt.first() > 15000 && counter.savedAt.first() < 16900,
        qPrintable(QString::number(counter.savedAt.first())));
    // The delay starts afresh with the change after the save.
    QTRY_COMPARE_WITH_TIMEOUT(counter.saves, 2, 4000);
    delete saver;
}

void TestHistory::autoSaverWarnings()
{
    qInstallMessageHandler(collectWarnings);
    {
        // Without a save() slot, every attempt AutoSaver makes to save fails.
        QObject plain; // no save() slot
        AutoSaver *saver = new AutoSaver(&plain);
        saver->changeOccurred();
        // With a change pending, saveIfPending tries to invoke save() immediately, and that
        // attempt logs the first warning.
        saver->saveIfPending();
        QVERIFY(g_warnings.contains("AutoSaver: error invoking slot save() on parent"));

        g_warnings.clear();
        // A fresh change leaves the saver active, so deleting it reports unsaved changes.
        // Comparing whole lists means this must be the only warning logged.
        saver->changeOccurred();
        delete saver;
        QCOMPARE(g_warnings, QStringList({ "AutoSaver: still active when destroyed, changes not saved." }));
    }
    // Restores the default handler so that later tests print their warnings normally.
    qInstallMessageHandler(nullptr);
}

void TestHistory::emptyStore()
{
    {
        // A manager over an empty store stays hidden and uses the default size of 480x360, the
        // Never policy and the Chinese labels it has until setLanguage is called.
        DownloadManager manager;
        QVERIFY(!manager.isVisible());
        QCOMPARE(manager.downloadWidgets().count(), 0);
        QCOMPARE(manager.size(), QSize(480, 360));
        QCOMPARE(manager.removePolicy(), DownloadManager::Never);
        QCOMPARE(manager.windowTitle(), QStringLiteral("下载"));
        QCOMPARE(manager.cleanupButton->text(), QStringLiteral("清空"));
        QCOMPARE(manager.itemCount->text(), QStringLiteral("0 Items"));
        QVERIFY(!manager.cleanupButton->isEnabled());
    }
    // Even with nothing changed, ending writes the policy and the size once.
    const auto settings = store();
    QCOMPARE(settings->value("removeDownloadsPolicy").toString(), QStringLiteral("Never"));
    QCOMPARE(settings->value("size").toSize(), QSize(480, 360));
    // An empty history writes no row keys at all, only the policy and the size.
    QVERIFY(!settings->contains(key(0, "url")));
}

void TestHistory::restoreRows_data()
{
    // The restored column lists the locations that should come back, in store order.
    QTest::addColumn<QVariantList>("rows"); // each row: QVariantList{url, location, done or invalid}
    QTest::addColumn<QStringList>("restored");

    const QUrl url(QStringLiteral("http://127.0.0.1/a"));
    // Each row is packed as a QVariantList inside a QVariant so that the rows column can hold a
    // list of lists. The default invalid d makes writeRow leave the done key out.
    auto row = [](const QVariant &u, const QVariant &l, const QVariant &d = QVariant()) {
        return QVariant(QVariantList({ u, l, d }));
    };
    QTest::newRow("done missing counts as done")
        << QVariantList({ row(url, "/d/a.txt") }) << QStringList({ "/d/a.txt" });
    // A row that is not done is skipped, but restoring continues with the next index. A gap in the
    // indices behaves differently (see gapEndsRestoreAndPruning).
    QTest::newRow("not done skipped, later kept")
        << QVariantList({ row(url, "/d/a", false), row(url, "/d/b", true) }) << QStringList({ "/d/b" });
    QTest::newRow("empty url skipped") << QVariantList({ row(QUrl(), "/d/a"), row(url, "/d/b") })
                                       << QStringList({ "/d/b" });
    QTest::newRow("empty location skipped")
        << QVariantList({ row(url, ""), row(url, "/d/b") }) << QStringList({ "/d/b" });
    // A URL stored as plain text is accepted as well as a stored QUrl.
    QTest::newRow("url as text") << QVariantList({ row("http://127.0.0.1/x", "/d/x") }) << QStringList({ "/d/x" });
    // A location that is not a string, such as a string list, drops the row.
    QTest::newRow("location of a wrong type")
        << QVariantList({ row(url, QStringList({ "a", "b" })), row(url, "/d/b") }) << QStringList({ "/d/b" });
    // done stored as the text "false" is read as false, the same as the bool.
    QTest::newRow("done as text false") << QVariantList({ row(url, "/d/a", "false"), row(url, "/d/b", "true") })
                                        << QStringList({ "/d/b" });
    // The location is used exactly as stored, with no escaping and no length limit: even 100,003
    // characters are kept.
    QTest::newRow("any characters in the name")
        << QVariantList({ row(url, QStringLiteral("/d/报告 \"1\" [a]%20;=,.csv")) })
        << QStringList({ QStringLiteral("/d/报告 \"1\" [a]%20;=,.csv") });
    QTest::newRow("huge location") << QVariantList({ row(url, "/d/" + QString(100000, 'x')) })
                                   << QStringList({ "/d/" + QString(100000, 'x') });
}

void TestHistory::restoreRows()
{
    QFETCH(QVariantList, rows);
    QFETCH(QStringList, restored);
    // Rows are written at consecutive indices, so any row that is missing was rejected by the
    // manager, not cut off by a gap.
    for (int i = 0; i < rows.count(); ++i) {
        const QVariantList row = rows.at(i).toList();
        writeRow(i, row.at(0), row.at(1), row.at(2));
    }
    DownloadManager manager;
    QCOMPARE(locations(manager), restored);
    // The manager shows itself only when at least one row was restored.
    QCOMPARE(manager.isVisible(), !restored.isEmpty());
}

void TestHistory::restoredRowState()
{
    // Row 0 has no done key and row 1 has done = true; both are restored.
    writeRow(0, QUrl("http://127.0.0.1/a.csv"), "/tmp/somewhere/a.csv");
    writeRow(1, QUrl("http://127.0.0.1/b.csv"), "relative/b.csv", true);
    DownloadManager manager;
    QVERIFY(manager.isVisible());
    QCOMPARE(manager.itemCount->text(), QStringLiteral("2 "));
    QVERIFY(!manager.cleanupButton->isEnabled());
    // countActiveDownloads counts every restored row, 2 here.
    QCOMPARE(manager.countActiveDownloads(), 2);

    // Index 1 is the second row written. Its relative path is kept exactly as stored, and the
    // label shows only the last path component.
    const DownloadWidget *row = manager.downloadWidgets().at(1);
    QCOMPARE(row->m_url, QUrl("http://127.0.0.1/b.csv"));
    QCOMPARE(row->m_file.filePath(), QStringLiteral("relative/b.csv"));
    QCOMPARE(row->fileNameLabel->text(), QStringLiteral("b.csv"));
    QVERIFY(row->stopButton->isHidden());
    QVERIFY(!row->stopButton->isEnabled());
    QVERIFY(row->progressBar->isHidden());
    QVERIFY(row->openButton->isVisible());
    QCOMPARE(row->openButton->text(), QStringLiteral("打开文件"));
    QVERIFY(row->downloadInfoLabel->text().isEmpty());
    QVERIFY(row->isFinishedOk());
    // Row 1, column 0 is the view cell that holds that row; it is expected to carry no tooltip.
    const QModelIndex index = manager.downloadsView->model()->index(1, 0);
    QVERIFY(!index.data(Qt::ToolTipRole).isValid());

    // A restored row never enables Clear, but Clear takes it.
    manager.cleanup();
    // cleanup removes restored rows even though the Clear button stays disabled for them.
    QCOMPARE(manager.downloadWidgets().count(), 0);
    QCOMPARE(manager.itemCount->text(), QStringLiteral("0 "));
}

void TestHistory::policyText_data()
{
    // Only the exact, case-sensitive key names stored as strings map to their policies. Every
    // other value falls back to Never: lower case, a scoped name, the number 1, combined flags, a
    // leading blank, non-Latin text and a list.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("policy");

    QTest::newRow("Never") << QVariant("Never") << int(DownloadManager::Never);
    QTest::newRow("Exit") << QVariant("Exit") << int(DownloadManager::Exit);
    QTest::newRow("SuccessFullDownload") << QVariant("SuccessFullDownload")
                                         << int(DownloadManager::SuccessFullDownload);
    QTest::newRow("letter case") << QVariant("exit") << int(DownloadManager::Never);
    QTest::newRow("scoped name") << QVariant("DownloadManager::Exit") << int(DownloadManager::Never);
    QTest::newRow("number") << QVariant(1) << int(DownloadManager::Never);
    QTest::newRow("two keys") << QVariant("Exit|SuccessFullDownload") << int(DownloadManager::Never);
    QTest::newRow("blank around") << QVariant(" Exit") << int(DownloadManager::Never);
    QTest::newRow("non-Latin text") << QVariant(QStringLiteral("退出")) << int(DownloadManager::Never);
    QTest::newRow("list") << QVariant(QStringList({ "Exit", "Never" })) << int(DownloadManager::Never);
}

void TestHistory::policyText()
{
    QFETCH(QVariant, stored);
    QFETCH(int, policy);
    store()->setValue("removeDownloadsPolicy", stored);
    DownloadManager manager;
    QCOMPARE(int(manager.removePolicy()), policy);
    // The removePolicy property must read the same value as the accessor.
    QCOMPARE(manager.property("removePolicy").toInt(), policy);
}

void TestHistory::storedSize_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QSize>("expected");

    // The "huge" row expects the primary screen's available size in both dimensions, so its
    // expected value depends on the machine running the test.
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    QTest::newRow("valid") << QVariant(QSize(600, 400)) << QSize(600, 400);
    // A negative width or text that is not a size falls back to the default of 480x360.
    QTest::newRow("negative") << QVariant(QSize(-1, 400)) << QSize(480, 360);
    QTest::newRow("text") << QVariant("big") << QSize(480, 360);
    QTest::newRow("huge") << QVariant(QSize(1000000, 1000000)) << screen;
}

void TestHistory::storedSize()
{
    QFETCH(QVariant, stored);
    QFETCH(QSize, expected);
    store()->setValue("size", stored);
    DownloadManager manager;
    QCOMPARE(manager.size(), expected);
}

void TestHistory::exitSavesOnceAndPrunes()
{
    for (int i = 0; i < 3; ++i)
        writeRow(i, QUrl(QStringLiteral("http://127.0.0.1/%1").arg(i)), QStringLiteral("/d/%1").arg(i));

    qInstallMessageHandler(collectWarnings);
    {
        DownloadManager manager;
        QCOMPARE(manager.downloadWidgets().count(), 3);
        // This resize is what makes the saved size 520x300, checked after the manager is
        // destroyed.
        manager.resize(520, 300);
        // Delete on the last row (restored rows count as finished ok): the row goes, the one above is selected.
        EditTableView *view = manager.downloadsView;
        // The current index is set to the last row before Delete is pressed on the view.
        view->setCurrentIndex(view->model()->index(2, 0));
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(locations(manager), QStringList({ "/d/0", "/d/1" }));
        QCOMPARE(view->currentIndex().row(), 1);
    }
    qInstallMessageHandler(nullptr);
    // No warning is logged during the manager's whole life, so the "still active when destroyed"
    // warning from autoSaverWarnings does not appear here.
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));

    const auto settings = store();
    QCOMPARE(settings->value(key(1, "location")).toString(), QStringLiteral("/d/1"));
    // done reads true although row 1 was written without a done key, because saving writes that
    // key explicitly.
    QCOMPARE(settings->value(key(1, "done")).toBool(), true);
    // All three keys of the deleted third row are removed from the store, so a later restore
    // cannot bring that row back.
    QVERIFY(!settings->contains(key(2, "url")));
    QVERIFY(!settings->contains(key(2, "location")));
    QVERIFY(!settings->contains(key(2, "done")));
    QCOMPARE(settings->value("size").toSize(), QSize(520, 300));
}

void TestHistory::exitPolicyWritesNoRows()
{
    store()->setValue("removeDownloadsPolicy", "Exit");
    writeRow(0, QUrl("http://127.0.0.1/0"), "/d/0");
    writeRow(1, QUrl("http://127.0.0.1/1"), "/d/1");
    {
        // Under the Exit policy, cleanup empties the view, but destroying the manager leaves the
        // stored rows untouched.
        DownloadManager manager;
        QCOMPARE(manager.downloadWidgets().count(), 2);
        manager.cleanup();
        QCOMPARE(manager.downloadWidgets().count(), 0);
    }
    // The rows stay in the store, so the same rows come back at every start.
    DownloadManager again;
    QCOMPARE(locations(again), QStringList({ "/d/0", "/d/1" }));
    QCOMPARE(again.removePolicy(), DownloadManager::Exit);

    // A policy change is noted and saved with the policy's key name.
    again.setRemovePolicy(DownloadManager::SuccessFullDownload);
    // The 5000 ms timeout is longer than the 3000 ms quiet delay seen in autoSaverWaitsForQuiet.
    QTRY_COMPARE_WITH_TIMEOUT(
        store()->value("removeDownloadsPolicy").toString(), QStringLiteral("SuccessFullDownload"), 5000);
}

void TestHistory::gapEndsRestoreAndPruning()
{
    writeRow(0, QUrl("http://127.0.0.1/0"), "/d/0");
    // Index 1 is left empty on purpose to create the gap.
    writeRow(2, QUrl("http://127.0.0.1/2"), "/d/2");
    {
        DownloadManager manager;
        // Restoring stops at index 1, the first index with no row, so row 2 is never loaded.
        QCOMPARE(locations(manager), QStringList({ "/d/0" }));
    }
    const auto settings = store();
    QVERIFY(settings->contains(key(0, "url")));
    QVERIFY(!settings->contains(key(1, "url")));
    // Pruning also stops at the gap: row 1 stays absent and row 2 is left in the store as written.
    QCOMPARE(settings->value(key(2, "location")).toString(), QStringLiteral("/d/2"));
}

void TestHistory::thousandsOfRows()
{
    const int rows = 3000;
    // Fills the store with rows whose locations follow the pattern "/d/file N.bin", as the check
    // on the last row shows.
    writeNumberedRows(rows);
    DownloadManager manager;
    // downloadWidgets() has one entry per restored row, 3000 in all, and the last entry is row
    // 2999.
    QCOMPARE(manager.downloadWidgets().count(), rows);
    QCOMPARE(manager.downloadWidgets().last()->m_file.filePath(), QStringLiteral("/d/file 2999.bin"));
    QCOMPARE(manager.itemCount->text(), QStringLiteral("3000 "));
}

void TestHistory::longHistoryMakesRowsInView()
{
    const int rows = 3000;
    writeNumberedRows(rows);
    {
        DownloadManager manager;
        EditTableView *view = manager.downloadsView;
        QCOMPARE(view->model()->rowCount(), rows);
        QCOMPARE(manager.itemCount->text(), QStringLiteral("3000 "));
        QCOMPARE(manager.countActiveDownloads(), rows);
        QVERIFY(!manager.cleanupButton->isEnabled());

        // Only the rows on screen have widgets, and rows without one are as high as the rows with one.
        const int rowHeight = view->rowHeight(0);
        QVERIFY(rowHeight > 0);
        // Row 0 has a widget and row 2999 does not yet, so comparing their heights tests the rule
        // stated above.
        QCOMPARE(view->rowHeight(rows - 1), rowHeight);
        // The + 1 counts a partly visible row. For example, a viewport 300 pixels high with rows
        // 24 pixels high gives 12 + 1 = 13.
        const int onScreen = view->viewport()->height() / rowHeight + 1;
        QStringList made = rowsWithWidgets(manager);
        QVERIFY2(made.count() >= 1 && made.count() <= onScreen, qPrintable(made.join(", ")));
        QVERIFY(made.contains(QStringLiteral("/d/file 0.bin")));

        // Scrolled to the end, the last row shows as a restored row, and its open button opens its file.
        view->scrollToBottom();
        const DownloadWidget *last = nullptr;
        // Scrolling must create a widget for row 2999 right away, because it is looked up here
        // before any wait.
        for (const DownloadWidget *row : manager.findChildren<DownloadWidget *>()) {
            if (row->m_file.filePath() == QLatin1String("/d/file 2999.bin"))
                last = row;
        }
        QVERIFY(last);
        // The widgets made for the top page may remain, so up to two screenfuls of rows can have
        // widgets.
        QVERIFY(rowsWithWidgets(manager).count() <= 2 * onScreen);
        // QTRY waits because the widget may become visible only after events are processed.
        QTRY_VERIFY(last->openButton->isVisible());
        QVERIFY(last->stopButton->isHidden());
        QVERIFY(last->progressBar->isHidden());
        QCOMPARE(last->fileNameLabel->text(), QStringLiteral("file 2999.bin"));
        QCOMPARE(last->openButton->text(), QStringLiteral("打开文件"));
        QCOMPARE(last->m_url, QUrl("http://127.0.0.1/2999"));
        QTest::mouseClick(last->openButton, Qt::LeftButton);
        // The click reaches m_opened as a file: URL built from the local path, so nothing is
        // launched.
        QCOMPARE(m_opened.opened, QList<QUrl>({ QUrl::fromLocalFile(QStringLiteral("/d/file 2999.bin")) }));

        // A language switch reaches the rows made later as well.
        manager.setLanguage("en");
        QCOMPARE(last->openButton->text(), QStringLiteral("Open File"));
        // Scrolling back to the top shows or creates the top rows; each of them must already carry
        // the English text.
        view->scrollToTop();
        for (const DownloadWidget *row : manager.findChildren<DownloadWidget *>())
            QCOMPARE(row->openButton->text(), QStringLiteral("Open File"));

        // Delete on a row in the middle takes that row, whether or not it has been shown.
        view->setCurrentIndex(view->model()->index(1500, 0));
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(view->model()->rowCount(), rows - 1);
        // The current index stays at 1500, which now holds the row that was at 1501.
        QCOMPARE(view->currentIndex().row(), 1500);
    }
    // The rows that never had a widget are saved as they were restored.
    const auto settings = store();
    // Rows before the deleted one keep their indices. Every row after it moves down by one, with
    // its url and done value intact, and the last index, 2999, is removed.
    QCOMPARE(settings->value(key(1499, "location")).toString(), QStringLiteral("/d/file 1499.bin"));
    QCOMPARE(settings->value(key(1500, "location")).toString(), QStringLiteral("/d/file 1501.bin"));
    QCOMPARE(settings->value(key(2998, "url")).toUrl(), QUrl("http://127.0.0.1/2999"));
    QCOMPARE(settings->value(key(2998, "done")).toBool(), true);
    QVERIFY(!settings->contains(key(2999, "url")));
}

void TestHistory::historyUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QUrl>("kept");

    // A 100,000-character body makes the dropped part of each URL large.
    const QString body = QString(100000, 'A');
    QTest::newRow("http stays") << QUrl("http://127.0.0.1:8080/a/b.csv?x=1#f") << QString()
                                << QUrl("http://127.0.0.1:8080/a/b.csv?x=1#f");
    // For data: URLs only "data:" and the media type are kept. Parameters and the payload are
    // dropped, and "application%2Fpdf" is decoded to "application/pdf".
    QTest::newRow("data with parameters")
        << QUrl("data:text/plain;charset=utf-8;base64," + body) << QString() << QUrl("data:text/plain");
    QTest::newRow("data, type only") << QUrl("data:image/svg+xml," + body) << QString() << QUrl("data:image/svg+xml");
    QTest::newRow("data without type") << QUrl("data:," + body) << QString() << QUrl("data:");
    QTest::newRow("data, encoded type") << QUrl("data:application%2Fpdf;base64,JVBERi0=") << QString()
                                        << QUrl("data:application/pdf");
    // Text that is not a media type, or a type with no terminating comma, leaves just "data:".
    QTest::newRow("data, no media type syntax")
        << QUrl("data:<script>alert(1)</script>," + body) << QString() << QUrl("data:");
    QTest::newRow("data, endless type") << QUrl("data:text/" + body) << QString() << QUrl("data:");
    // For data: URLs the address's own type is kept, even when the item reports a different one.
    QTest::newRow("data, the item's type is not the address's")
        << QUrl("data:text/csv,a,b") << "application/pdf" << QUrl("data:text/csv");
    // For blob: URLs the address is replaced by "blob:" plus the item's MIME type. It is plain
    // "blob:" when that type is empty or invalid, as with the embedded newline.
    QTest::newRow("blob with the item's type")
        << QUrl("blob:http://127.0.0.1:8080/0a1b2c3d-0000-4000-8000-000000000000") << "application/pdf"
        << QUrl("blob:application/pdf");
    QTest::newRow("blob without type") << QUrl("blob:http://127.0.0.1/0a1b") << QString() << QUrl("blob:");
    QTest::newRow("blob, bad type") << QUrl("blob:http://127.0.0.1/0a1b") << "text/plain\nX: y" << QUrl("blob:");
}

void TestHistory::historyUrl()
{
    QFETCH(QUrl, url);
    QFETCH(QString, mimeType);
    QFETCH(QUrl, kept);
    // historyUrl is static, so it can be tested without constructing a manager.
    QCOMPARE(DownloadManager::historyUrl(url, mimeType), kept);
}

void TestHistory::oversizedStoredUrlsShrink()
{
    // Stores written before addresses were shortened: a long query, a long path with escapes, a big data: URL.
    const QString query = QStringLiteral("http://127.0.0.1/report.csv?token=") + QString(20000, 'q');
    QString escapes = QStringLiteral("http://127.0.0.1/");
    for (int i = 0; i < 3000; ++i)
        escapes += QStringLiteral("%E6%8A%A5");
    // 3 * 1024 * 1024 = 3,145,728 characters, which makes the store file larger than 3 MiB before
    // the manager runs.
    const QUrl data(QStringLiteral("data:text/csv;base64,") + QString(3 * 1024 * 1024, 'Q'));
    writeRow(0, QUrl(query), "/d/query.csv");
    // 3000 repetitions of a nine-character escape group give a path of 27,000 encoded bytes.
    writeRow(1, QUrl::fromEncoded(escapes.toLatin1()), "/d/escapes.csv");
    writeRow(2, data, "/d/data.csv");
    QVERIFY(QFileInfo(storeFile()).size() > 3 * 1024 * 1024);
    {
        DownloadManager manager;
        QCOMPARE(locations(manager), QStringList({ "/d/query.csv", "/d/escapes.csv", "/d/data.csv" }));
        // A data: URL is already shortened when it is restored, not only when it is saved.
        QCOMPARE(manager.downloadWidgets().at(2)->m_url, QUrl("data:text/csv"));
    }
    // After the manager rewrites the store, the file must be under 64 KiB.
    QVERIFY2(QFileInfo(storeFile()).size() < 64 * 1024, qPrintable(QString::number(QFileInfo(storeFile()).size())));

    const auto settings = store();
    const QUrl shortQuery = settings->value(key(0, "url")).toUrl();
    QVERIFY(shortQuery.isValid());
    QVERIFY(shortQuery.toEncoded().size() <= DownloadConstants::kMaxHistoryUrlBytes);
    // The shortened query URL must be a prefix of the original text.
    QVERIFY(query.startsWith(shortQuery.toString()));
    const QUrl shortEscapes = settings->value(key(1, "url")).toUrl();
    QVERIFY(shortEscapes.isValid());
    QVERIFY(shortEscapes.toEncoded().size() <= DownloadConstants::kMaxHistoryUrlBytes);
    // The shortened path ends with "%A5", the last escape of the repeated group, so the cut does
    // not leave part of an escape group behind.
    QVERIFY(shortEscapes.toEncoded().endsWith("%A5"));
    QCOMPARE(settings->value(key(2, "url")).toUrl(), QUrl("data:text/csv"));

    // The shortened rows come back as they were.
    DownloadManager again;
    QCOMPARE(locations(again), QStringList({ "/d/query.csv", "/d/escapes.csv", "/d/data.csv" }));
}

void TestHistory::bigDataUrlDownload()
{
    // A page offers a file of 1.5 MB as a data: link; the engine downloads it through the manager.
    QWebEngineView view;
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
    // The link fills the top 300 pixels of the page. The script builds a data: URL carrying 1536 *
    // 1024 = 1,572,864 bytes of text, and the http base URL gives the page an http origin.
    view.setHtml(QStringLiteral("<!doctype html><body style='margin:0'><a id='link' download='notes.txt' "
                                "style='display:block;width:100%;height:300px'>notes</a>"
                                "<script>document.getElementById('link').href = "
                                "'data:text/plain;charset=utf-8,' + 'x'.repeat(1536 * 1024);</script></body>"),
        QUrl(QStringLiteral("http://127.0.0.1/")));
    QVERIFY(loaded.wait(15000));

    // The manager is created only after the page has loaded. The lambda captures it by reference,
    // so the pointer must stay alive while the connection exists.
    auto manager = std::make_unique<DownloadManager>();
    QMetaObject::Connection handOff = connect(QWebEngineProfile::defaultProfile(),
        &QWebEngineProfile::downloadRequested, this, [&manager](QWebEngineDownloadItem *item) {
            // English is set so that the stop button's text can be compared with "Open File Path".
            manager->setLanguage("en");
            manager->download(item);
            item->accept();
        });
    // Input goes to the focus proxy when the view has one; otherwise it goes to the view itself.
    QWidget *target = view.focusProxy() ? view.focusProxy() : &view;
    // The point (100, 100) lies inside the link's 300-pixel-high block.
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QTRY_COMPARE_WITH_TIMEOUT(manager->downloadWidgets().count(), 1, 15000);
    DownloadWidget *row = manager->downloadWidgets().first();
    QCOMPARE(row->m_url.scheme(), QStringLiteral("data"));
    // The stop button is relabelled "Open File Path" once the download has finished. The 30-second
    // limit allows for the size of the file.
    QTRY_COMPARE_WITH_TIMEOUT(row->stopButton->text(), QStringLiteral("Open File Path"), 30000);
    const QString path = row->m_file.absoluteFilePath();
    // The file saved to disk must hold exactly the 1,572,864 payload bytes.
    QCOMPARE(QFileInfo(path).size(), qint64(1536 * 1024));
    // Disconnecting before reset ensures that a later download request cannot reach the lambda
    // after the pointer it uses has been cleared.
    disconnect(handOff);

    // Destroying the manager writes the history. Only "data:text/plain" and the absolute location
    // are stored, which keeps the file under 4096 bytes.
    manager.reset();
    QVERIFY2(QFileInfo(storeFile()).size() < 4096, qPrintable(QString::number(QFileInfo(storeFile()).size())));
    QCOMPARE(store()->value(key(0, "url")).toUrl(), QUrl("data:text/plain"));
    QCOMPARE(store()->value(key(0, "location")).toString(), path);

    // The restored row is the download as before: its name, and its open button opens the file.
    DownloadManager restored;
    QCOMPARE(locations(restored), QStringList({ path }));
    DownloadWidget *again = restored.downloadWidgets().first();
    // The restored label shows notes.txt, the name given by the link's download attribute.
    QCOMPARE(again->fileNameLabel->text(), QStringLiteral("notes.txt"));
    QCOMPARE(again->m_url, QUrl("data:text/plain"));
    QTest::mouseClick(again->openButton, Qt::LeftButton);
    QCOMPARE(m_opened.opened, QList<QUrl>({ QUrl::fromLocalFile(path) }));
    // The downloaded file lies outside the store, so clearing the store in init does not remove
    // it.
    QFile::remove(path);
}

int main(int argc, char **argv)
{
    // Qt WebEngine needs shared OpenGL contexts, and this attribute must be set before the
    // QApplication is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_history.moc"
