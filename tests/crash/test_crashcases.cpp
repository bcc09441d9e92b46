// Real crashes of a program that installs the dump writer as the client does: each must end the process at once
// by its signal, without a core of the system, and leave exactly one compressed core that gdb understands.
#include "crashcheck.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace crashcheck;

// Each case starts the crasher with a mode through runUntilEnd, then looks for a system core in
// the work folder and for dumps in the dump folder.
class CrashCasesTest : public QObject
{
    Q_OBJECT

private slots:
    // Rows give a crasher mode, the function that must be on the faulting thread's stack, the
    // signal that gdb reports and the least number of threads.
    void crashLeavesOneDumpThatGdbReads_data();
    void crashLeavesOneDumpThatGdbReads();
    void faultInsideTheHandlerEndsTheProcess();
    void noSystemCoreWhereTheHandlerCannotRun();
    void noDumpFromTheSoftwareOpenGlModule();
    void noDumpWithoutTheTessmiraFolder();
    void noDumpWhenOneOfTheSameSecondExists();
    void handlersOutliveTheWebEngine();

private:
    // A data folder with "Quorvel/Tessmira" in it, and a working folder where a system core would land.
    struct Folders
    {
        // Both folders are removed when the test ends, so dumps of one row never reach the next.
        QTemporaryDir data;
        QTemporaryDir work;
    };
    // A failing QVERIFY here returns only from this helper; the failure stays recorded for the
    // test.
    static void makeTessmira(const QString &dataHome) { QVERIFY(QDir().mkpath(dataHome + "/Quorvel/Tessmira")); }
    static void checkOneDump(
        const CrashRun &run, const QString &dataHome, const QString &workFolder, QString *dumpPath);
};

void CrashCasesTest::checkOneDump(
    const CrashRun &run, const QString &dataHome, const QString &workFolder, QString *dumpPath)
{
    // Checks stop at the first failure and dumpPath is set only when all of them pass, so callers
    // test currentTestFailed before using it.
    QVERIFY2(run.finished, "the crashed process hung");
    QVERIFY2(run.crashed, qPrintable(run.output));
    QCOMPARE(folderEntries(workFolder), QStringList()); // no core of the system
    const QStringList dumps = folderEntries(dumpFolder(dataHome));
    // Exactly one entry: any file in the dump folder counts, whatever its name.
    QCOMPARE(dumps.size(), 1);
    const qint64 named = dumpNameSeconds(dumps.first());
    QVERIFY2(named >= 0, qPrintable(dumps.first()));
    // With TZ at eight hours east, a crash at 10:00:00 UTC is named 18:00:00, and dumpNameSeconds
    // maps that back to 10:00:00. A name written in UTC would parse eight hours early and fall
    // outside the run.
    QVERIFY2(named >= run.startedUtc && named <= run.endedUtc, qPrintable(dumps.first())); // local time, to the second
    *dumpPath = dumpFolder(dataHome) + "/" + dumps.first();
}

void CrashCasesTest::crashLeavesOneDumpThatGdbReads_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<int>("threads");
    QTest::newRow("bad pointer") << "segv"
                                 << "crashBadPointer"
                                 << "SIGSEGV" << 1;
    QTest::newRow("abort") << "abort"
                           << "crashAbort"
                           << "SIGABRT" << 1;
    QTest::newRow("division by zero") << "fpe"
                                      << "crashDivideByZero"
                                      << "SIGFPE" << 1;
    // The crashing thread plus the main thread waiting in join.
    QTest::newRow("second thread") << "thread"
                                   << "crashInSecondThread"
                                   << "SIGSEGV" << 2;
    // The four faulting threads plus the main thread waiting in join make five.
    QTest::newRow("four threads at once") << "together"
                                          << "crashBadPointer"
                                          << "SIGSEGV" << 5;
    QTest::newRow("stack overflow") << "overflow"
                                    << "crashStackOverflow"
                                    << "SIGSEGV" << 1;
    QTest::newRow("abort inside malloc") << "heap"
                                         << "crashInsideMalloc"
                                         << "SIGABRT" << 1;
    // The only mode signalled from outside: runUntilEnd sends SIGSEGV after the crasher prints
    // "ready".
    QTest::newRow("SIGSEGV from outside") << "wait"
                                          << "waitForSignal"
                                          << "SIGSEGV" << 1;
}

void CrashCasesTest::crashLeavesOneDumpThatGdbReads()
{
    QFETCH(QString, mode);
    QFETCH(QString, function);
    QFETCH(QString, signal);
    QFETCH(int, threads);
    Folders folders;
    makeTessmira(folders.data.path());

    const CrashRun run = runUntilEnd(
        QUORVEL_CRASHER, { mode }, folders.data.path(), folders.work.path(), mode == QLatin1String("wait"));
    QString dump;
    checkOneDump(run, folders.data.path(), folders.work.path(), &dump);
    // Stops before gunzipping when no dump path was set.
    if (QTest::currentTestFailed())
        return;

    const QString core = folders.work.path() + "/core.elf";
    QVERIFY(gunzipFile(dump, core));
    const QString report = gdbReport(QUORVEL_CRASHER, core, { "bt 40", "info threads" });
    QVERIFY2(report.contains("Program terminated with signal " + signal), qPrintable(report));
    // The faulting thread is gdb's current one, and its stack holds the function that crashed.
    const QString backtrace = report.section(QLatin1String("\n  Id "), 0, 0);
    QVERIFY2(backtrace.contains(" " + function + " ("), qPrintable(report));
    // Counts "(LWP n)" mentions as a lower bound on the threads in the core.
    QVERIFY2(report.count(QRegularExpression("\\(LWP \\d+\\)")) >= threads, qPrintable(report));
}

void CrashCasesTest::faultInsideTheHandlerEndsTheProcess()
{
    Folders folders;
    makeTessmira(folders.data.path());
    // A 20 s limit; in "nested" the handler faults itself, so only ending by a signal and leaving
    // no system core are checked, not the dump.
    const CrashRun run
        = runUntilEnd(QUORVEL_CRASHER, { "nested" }, folders.data.path(), folders.work.path(), false, 20000);
    QVERIFY2(run.finished, "a fault inside the handler hung the process");
    QVERIFY(run.crashed);
    QCOMPARE(folderEntries(folders.work.path()), QStringList());
}

void CrashCasesTest::noSystemCoreWhereTheHandlerCannotRun()
{
    // A second thread overflowing its own stack has no alternate stack to run the handler on: no dump then,
    // but no core of the system either.
    Folders folders;
    makeTessmira(folders.data.path());
    const CrashRun run = runUntilEnd(QUORVEL_CRASHER, { "threadoverflow" }, folders.data.path(), folders.work.path());
    QVERIFY(run.finished);
    QVERIFY(run.crashed);
    // The dump folder is not looked at here.
    QCOMPARE(folderEntries(folders.work.path()), QStringList());
}

void CrashCasesTest::noDumpFromTheSoftwareOpenGlModule()
{
    Folders folders;
    makeTessmira(folders.data.path());
    // The crasher loads the module at this path and calls its crash function; if the load or the
    // symbol fails, it exits normally with 2, which fails run.crashed.
    const CrashRun run
        = runUntilEnd(QUORVEL_CRASHER, { "opengl32sw", QUORVEL_OPENGL32SW }, folders.data.path(), folders.work.path());
    QVERIFY(run.finished);
    QVERIFY2(run.crashed, qPrintable(run.output));
    QCOMPARE(folderEntries(folders.work.path()), QStringList());
    // Left before the folder is even made: nothing written, nothing pruned.
    QCOMPARE(folderEntries(folders.data.path() + "/Quorvel/Tessmira"), QStringList());
}

void CrashCasesTest::noDumpWithoutTheTessmiraFolder()
{
    Folders folders;
    // Only the parent exists, and it must stay empty: the writer may not create the missing
    // folder.
    QVERIFY(QDir().mkpath(folders.data.path() + "/Quorvel"));
    const CrashRun run = runUntilEnd(QUORVEL_CRASHER, { "segv" }, folders.data.path(), folders.work.path());
    QVERIFY(run.finished);
    QVERIFY(run.crashed);
    QCOMPARE(folderEntries(folders.work.path()), QStringList());
    QCOMPARE(folderEntries(folders.data.path() + "/Quorvel"), QStringList());
}

void CrashCasesTest::noDumpWhenOneOfTheSameSecondExists()
{
    Folders folders;
    const QString folder = dumpFolder(folders.data.path());
    QVERIFY(QDir().mkpath(folder));
    // Every second the crash may fall in already has its dump.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList existing;
    // Makes 22 files, from one second before now to twenty after. The check on endedUtc below
    // fails the test if the run outlasts that window, where a free second could exist.
    for (qint64 second = now - 1; second <= now + 20; ++second) {
        QFile file(folder + "/" + dumpNameAt(second));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier dump");
        existing << dumpNameAt(second);
    }
    // folderEntries sorts by name, and these fixed-width names compare directly as a sorted list.
    existing.sort();
    const CrashRun run = runUntilEnd(QUORVEL_CRASHER, { "segv" }, folders.data.path(), folders.work.path());
    QVERIFY(run.finished);
    QVERIFY(run.crashed);
    QVERIFY(run.endedUtc <= now + 20);
    QCOMPARE(folderEntries(folder), existing);
    for (const QString &name : existing) {
        QFile file(folder + "/" + name);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Each earlier dump keeps its bytes: nothing was overwritten or pruned.
        QCOMPARE(file.readAll(), QByteArray("earlier dump"));
    }
}

void CrashCasesTest::handlersOutliveTheWebEngine()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run under Xvfb)");
    Folders folders;
    makeTessmira(folders.data.path());
    const CrashRun run = runUntilEnd(QUORVEL_CRASHER, { "webengine" }, folders.data.path(), folders.work.path());
    // The crasher prints this before crashing; "replaced" would mean the web engine swapped the
    // fatal signal handlers.
    QVERIFY2(run.output.contains("handlers in force"), qPrintable(run.output));
    QString dump;
    checkOneDump(run, folders.data.path(), folders.work.path(), &dump);
    if (QTest::currentTestFailed())
        return;
    const QString core = folders.work.path() + "/core.elf";
    QVERIFY(gunzipFile(dump, core));
    const QString report = gdbReport(QUORVEL_CRASHER, core, { "bt 40" });
    // The overflow runs on the main thread after the engine started, so this frame in the dump
    // shows that the alternate stack was still in place.
    QVERIFY2(report.contains(" crashStackOverflow ("), qPrintable(report));
}

// The test process itself needs no display; only the webengine mode of the crasher creates a
// QApplication.
QTEST_GUILESS_MAIN(CrashCasesTest)
#include "test_crashcases.moc"
