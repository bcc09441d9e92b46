// The delayed save and the download history in the settings store: restore, save, pruning and damaged stores.

#include "downloads/autosaver.h"
#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineDownloadItem>

#include <memory>

namespace {

std::unique_ptr<QSettings> store()
{
    auto settings = std::make_unique<QSettings>(
        DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
    settings->beginGroup(DownloadConstants::kSettingsGroup);
    return settings;
}

QString key(int row, const char *name)
{
    return QStringLiteral("download_%1_%2").arg(row).arg(QLatin1String(name));
}

void writeRow(int row, const QVariant &url, const QVariant &location, const QVariant &done = QVariant())
{
    const auto settings = store();
    settings->setValue(key(row, "url"), url);
    settings->setValue(key(row, "location"), location);
    if (done.isValid())
        settings->setValue(key(row, "done"), done);
}

QStringList locations(const DownloadManager &manager)
{
    QStringList result;
    for (const DownloadWidget *row : manager.downloadWidgets())
        result << row->m_file.filePath();
    return result;
}

QStringList g_warnings;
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
    int saves = 0;
    QList<qint64> savedAt;
    QElapsedTimer clock;

public slots:
    void save()
    {
        ++saves;
        savedAt << clock.elapsed();
    }
};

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
};

void TestHistory::init()
{
    QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).clear();
    g_warnings.clear();
}

void TestHistory::autoSaverWaitsForQuiet()
{
    SaveCounter counter;
    AutoSaver *saver = new AutoSaver(&counter);
    counter.clock.start();
    saver->changeOccurred();
    QTest::qWait(1000);
    saver->changeOccurred(); // moves the save to 3000 ms after this change
    QTest::qWait(2500);
    QCOMPARE(counter.saves, 0);
    QTRY_COMPARE_WITH_TIMEOUT(counter.saves, 1, 3000);
    QVERIFY2(counter.savedAt.first() >= 4000, qPrintable(QString::number(counter.savedAt.first())));
    // Nothing pending: no further save, and saveIfPending does nothing.
    saver->saveIfPending();
    QTest::qWait(200);
    QCOMPARE(counter.saves, 1);
}

void TestHistory::autoSaverBoundsTheDelay()
{
    // Changes 1000 ms apart: the first change more than 15,000 ms after the first unsaved one saves at once.
    SaveCounter counter;
    AutoSaver *saver = new AutoSaver(&counter);
    counter.clock.start();
    for (int i = 0; i <= 17; ++i) {
        saver->changeOccurred();
        QTest::qWait(1000);
    }
    QCOMPARE(counter.saves, 1);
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
        QObject plain; // no save() slot
        AutoSaver *saver = new AutoSaver(&plain);
        saver->changeOccurred();
        saver->saveIfPending();
        QVERIFY(g_warnings.contains("AutoSaver: error invoking slot save() on parent"));

        g_warnings.clear();
        saver->changeOccurred();
        delete saver;
        QCOMPARE(g_warnings, QStringList({ "AutoSaver: still active when destroyed, changes not saved." }));
    }
    qInstallMessageHandler(nullptr);
}

void TestHistory::emptyStore()
{
    {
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
    QVERIFY(!settings->contains(key(0, "url")));
}

void TestHistory::restoreRows_data()
{
    QTest::addColumn<QVariantList>("rows"); // each row: QVariantList{url, location, done or invalid}
    QTest::addColumn<QStringList>("restored");

    const QUrl url(QStringLiteral("http://127.0.0.1/a"));
    auto row = [](const QVariant &u, const QVariant &l, const QVariant &d = QVariant()) {
        return QVariant(QVariantList({ u, l, d }));
    };
    QTest::newRow("done missing counts as done")
        << QVariantList({ row(url, "/d/a.txt") }) << QStringList({ "/d/a.txt" });
    QTest::newRow("not done skipped, later kept")
        << QVariantList({ row(url, "/d/a", false), row(url, "/d/b", true) }) << QStringList({ "/d/b" });
    QTest::newRow("empty url skipped") << QVariantList({ row(QUrl(), "/d/a"), row(url, "/d/b") })
                                       << QStringList({ "/d/b" });
    QTest::newRow("empty location skipped")
        << QVariantList({ row(url, ""), row(url, "/d/b") }) << QStringList({ "/d/b" });
    QTest::newRow("url as text") << QVariantList({ row("http://127.0.0.1/x", "/d/x") }) << QStringList({ "/d/x" });
    QTest::newRow("location of a wrong type")
        << QVariantList({ row(url, QStringList({ "a", "b" })), row(url, "/d/b") }) << QStringList({ "/d/b" });
    QTest::newRow("done as text false") << QVariantList({ row(url, "/d/a", "false"), row(url, "/d/b", "true") })
                                        << QStringList({ "/d/b" });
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
    for (int i = 0; i < rows.count(); ++i) {
        const QVariantList row = rows.at(i).toList();
        writeRow(i, row.at(0), row.at(1), row.at(2));
    }
    DownloadManager manager;
    QCOMPARE(locations(manager), restored);
    QCOMPARE(manager.isVisible(), !restored.isEmpty());
}

void TestHistory::restoredRowState()
{
    writeRow(0, QUrl("http://127.0.0.1/a.csv"), "/tmp/somewhere/a.csv");
    writeRow(1, QUrl("http://127.0.0.1/b.csv"), "relative/b.csv", true);
    DownloadManager manager;
    QVERIFY(manager.isVisible());
    QCOMPARE(manager.itemCount->text(), QStringLiteral("2 "));
    QVERIFY(!manager.cleanupButton->isEnabled());
    QCOMPARE(manager.countActiveDownloads(), 2);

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
    const QModelIndex index = manager.downloadsView->model()->index(1, 0);
    QVERIFY(!index.data(Qt::ToolTipRole).isValid());

    // A restored row never enables Clear, but Clear takes it.
    manager.cleanup();
    QCOMPARE(manager.downloadWidgets().count(), 0);
    QCOMPARE(manager.itemCount->text(), QStringLiteral("0 "));
}

void TestHistory::policyText_data()
{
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
    QCOMPARE(manager.property("removePolicy").toInt(), policy);
}

void TestHistory::storedSize_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QSize>("expected");

    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    QTest::newRow("valid") << QVariant(QSize(600, 400)) << QSize(600, 400);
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
        manager.resize(520, 300);
        // Delete on the last row (restored rows count as finished ok): the row goes, the one above is selected.
        EditTableView *view = manager.downloadsView;
        view->setCurrentIndex(view->model()->index(2, 0));
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(locations(manager), QStringList({ "/d/0", "/d/1" }));
        QCOMPARE(view->currentIndex().row(), 1);
    }
    qInstallMessageHandler(nullptr);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));

    const auto settings = store();
    QCOMPARE(settings->value(key(1, "location")).toString(), QStringLiteral("/d/1"));
    QCOMPARE(settings->value(key(1, "done")).toBool(), true);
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
    QTRY_COMPARE_WITH_TIMEOUT(
        store()->value("removeDownloadsPolicy").toString(), QStringLiteral("SuccessFullDownload"), 5000);
}

void TestHistory::gapEndsRestoreAndPruning()
{
    writeRow(0, QUrl("http://127.0.0.1/0"), "/d/0");
    writeRow(2, QUrl("http://127.0.0.1/2"), "/d/2");
    {
        DownloadManager manager;
        QCOMPARE(locations(manager), QStringList({ "/d/0" }));
    }
    const auto settings = store();
    QVERIFY(settings->contains(key(0, "url")));
    QVERIFY(!settings->contains(key(1, "url")));
    QCOMPARE(settings->value(key(2, "location")).toString(), QStringLiteral("/d/2"));
}

void TestHistory::thousandsOfRows()
{
    const int rows = 3000;
    {
        const auto settings = store();
        for (int i = 0; i < rows; ++i) {
            settings->setValue(key(i, "url"), QUrl(QStringLiteral("http://127.0.0.1/%1").arg(i)));
            settings->setValue(key(i, "location"), QStringLiteral("/d/file %1.bin").arg(i));
        }
    }
    DownloadManager manager;
    QCOMPARE(manager.downloadWidgets().count(), rows);
    QCOMPARE(manager.downloadWidgets().last()->m_file.filePath(), QStringLiteral("/d/file 2999.bin"));
    QCOMPARE(manager.itemCount->text(), QStringLiteral("3000 "));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_history.moc"
