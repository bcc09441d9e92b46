#include "reportevent.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// What the completion callbacks saw, filled on the worker threads.
struct Completions
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<str_cbreporttype> records;
    std::vector<std::thread::id> threads;

    ReportCallback callback()
    {
        return [this](void *raw) {
            auto *record = static_cast<str_cbreporttype *>(raw);
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(*record);
            threads.push_back(std::this_thread::get_id());
            delete record;
            changed.notify_all();
        };
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return records.size() >= count; });
    }
};

} // namespace

class TestReportEvent : public QObject
{
    Q_OBJECT

private slots:
    void requestText_data();
    void requestText();
    void everyEventCompletesOnAWorker();
    void workerRunWithoutCallbackFreesTheRecord();
};

void TestReportEvent::requestText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("request");
    QTest::newRow("start-up carries the system version")
        << int(ReportStartup) << "6.1.1.0"
        << "http://stats.quorvel.example/test.php?logver=0&ver=2.0.2017.09261&sysver=6.1.1.0&msglevel=1";
    QTest::newRow("menu event has no sysver")
        << int(ReportPopupOff) << ""
        << "http://stats.quorvel.example/test.php?logver=0&ver=2.0.2017.09261&msglevel=104";
}

void TestReportEvent::requestText()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(QString, request);
    const str_cbreporttype record(type, text.toStdString());
    QCOMPARE(QString::fromStdString(usageRequestText(record)), request);
}

void TestReportEvent::everyEventCompletesOnAWorker()
{
    Completions done;
    const int codes[] = { ReportStartup, ReportPopupOn, ReportPopupOff, ReportTrayExit };
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        for (const int code : codes) {
            auto *record = code == ReportStartup ? new str_cbreporttype(code, "6.1.0.0") : new str_cbreporttype(code);
            QCOMPARE(SendReport(record, true, done.callback()), 1);
            // The list never grows: each call drops the threads it detached.
            QCOMPARE(reportThreadCount(), 0);
        }
    }
    QVERIFY(done.waitFor(kRounds * 4));
    std::lock_guard<std::mutex> lock(done.mutex);
    int popupOn = 0;
    for (std::size_t i = 0; i < done.records.size(); ++i) {
        const str_cbreporttype &record = done.records[i];
        QCOMPARE(record.code, -1);
        QVERIFY(record.msg.empty());
        QCOMPARE(record.text, std::string(record.type == ReportStartup ? "6.1.0.0" : ""));
        QVERIFY(done.threads[i] != std::this_thread::get_id());
        popupOn += record.type == ReportPopupOn;
    }
    QCOMPARE(popupOn, kRounds);
}

void TestReportEvent::workerRunWithoutCallbackFreesTheRecord()
{
    // Run under a leak checker this shows the record is freed; here it must at least return the worker's code.
    QCOMPARE(SendReport(new str_cbreporttype(ReportHelp), false, ReportCallback()), -1);
    QCOMPARE(SendReport(nullptr, false, ReportCallback()), -1);
    QCOMPARE(SendReport(new str_cbreporttype(ReportAbout), true, ReportCallback()), 1);
}

QTEST_GUILESS_MAIN(TestReportEvent)
#include "test_reportevent.moc"
