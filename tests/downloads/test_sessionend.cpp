// The real client ended as a desktop session ends it: by SIGTERM (a logout or shutdown), by SIGHUP, and by its X
// server going away. A finished download's row must stay in the history store that the next start reads, a running
// download must leave no part file, and a row removed just before the end must stay removed; nor may the engine's
// temporary of a download in the save dialog stay. A client started with a signal ignored (nohup, a background job)
// outlives that signal.
#include "demoserver.h"
#include "downloadtestserver.h"
#include "historystore.h"
#include "owndisplay.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

namespace {

QString desktop()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

// An X tool's output on the given display.
QString runOn(const QString &display, const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The process's one viewable window with exactly this title, empty while there is none. What other processes show
// on the display (the updater that the client starts) and what is not mapped, or no longer is, never counts; two
// such windows give none rather than a guess.
QString visibleWindowTitled(const QString &display, qint64 pid, const QString &title)
{
    const QStringList windows = runOn(display, QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
            QString::number(pid), QStringLiteral("--name"), QStringLiteral(".") })
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList titled;
    for (const QString &window : windows) {
        if (runOn(display, QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), window }) == title)
            titled << window;
    }
    return titled.size() == 1 ? titled.first() : QString();
}

bool isViewable(const QString &display, const QString &window)
{
    return runOn(display, QStringLiteral("xwininfo"), { QStringLiteral("-id"), window })
        .contains(QLatin1String("Map State: IsViewable"));
}

// Starts its program with one signal ignored, as nohup or a shell's background job does; the program inherits that
// through exec.
class ProcessIgnoringSignal : public QProcess
{
public:
    explicit ProcessIgnoringSignal(int signalNumber)
        : m_signal(signalNumber)
    {
    }

protected:
    void setupChildProcess() override { ::signal(m_signal, SIG_IGN); }

private:
    int m_signal;
};

// The session page's two downloads under a tag of the test: one done at once, one running for minutes.
struct SessionDownloads
{
    QUrl page;
    QString donePath;
    QString runningPath;
    QString partPath;
};

SessionDownloads sessionDownloads(const DownloadTestServer &server)
{
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString done = tag + QStringLiteral(".txt");
    const QString running = tag + QStringLiteral(".bin");
    SessionDownloads downloads;
    downloads.page = server.pageUrl(QString(), 0);
    downloads.page.setPath(QStringLiteral("/session"));
    downloads.page.setQuery(QStringLiteral("done=%1&running=%2").arg(done, running));
    downloads.donePath = QDir(desktop()).filePath(done);
    downloads.runningPath = QDir(desktop()).filePath(running);
    downloads.partPath = downloads.runningPath + QStringLiteral(".download");
    return downloads;
}

// The engine's own temporaries anywhere under HOME: a download whose target is not settled yet is written to one.
QStringList engineTemporaries()
{
    QStringList found;
    QDirIterator it(QDir::homePath(), { QStringLiteral(".org.chromium.Chromium.*") }, QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// The client of the install on the display, its error output passed through.
bool startClient(QProcess &client, const ClientInstall &install, const OwnDisplay &display)
{
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.setProcessEnvironment(display.environment(ClientInstall::environment()));
    client.setWorkingDirectory(install.folder());
    client.start(install.binaryPath(), QStringList());
    return client.waitForStarted(10000);
}

// Whether the history holds a row for the location with this "done" value and an address of the test server's
// downloads.
bool historyHolds(const QString &location, bool done)
{
    const auto history = store();
    const int row = rowOfLocation(*history, location);
    return row >= 0 && history->value(key(row, "done")).toBool() == done
        && history->value(key(row, "url")).toUrl().path() == QLatin1String("/dl");
}

// The ways a session ends the client, as a column "signalNumber" of the test's table: 0 stands for the X server
// being killed.
void addSessionEnds()
{
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("X server killed") << 0;
}

// Ends the session as the row says and waits for the client's end; a signal must end it through its event loop.
void endSession(QProcess &client, OwnDisplay &display, int signalNumber)
{
    if (signalNumber != 0)
        QCOMPARE(::kill(pid_t(client.processId()), signalNumber), 0);
    else
        display.kill();
    QVERIFY(client.waitForFinished(20000));
    if (signalNumber != 0) {
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }
}

// Whether the process ignores the signal now; the kernel then drops the signal as it is sent.
bool ignoresSignal(qint64 pid, int signalNumber)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:")) {
            bool ok = false;
            const quint64 mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && ((mask >> (signalNumber - 1)) & 1) != 0;
        }
    }
    return false;
}

} // namespace

class TestSessionEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_server.start()); }
    void init()
    {
        QFile::remove(storeFile());
        // Downloads go to the Desktop only while the profile's download folder does not exist.
        QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)).removeRecursively();
    }

    void finishedDownloadOutlivesTheSession_data();
    void finishedDownloadOutlivesTheSession();
    void removalJustBeforeTheEndStays_data();
    void removalJustBeforeTheEndStays();
    void lostDisplayLeavesNoEngineTemporary();
    void signalIgnoredAtStartStaysIgnored_data();
    void signalIgnoredAtStartStaysIgnored();

private:
    DownloadTestServer m_server;
};

void TestSessionEnd::finishedDownloadOutlivesTheSession_data()
{
    addSessionEnds();
}

void TestSessionEnd::finishedDownloadOutlivesTheSession()
{
    QFETCH(int, signalNumber);

    const SessionDownloads downloads = sessionDownloads(m_server);

    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(downloads.page.toString()));
    QProcess client;
    QVERIFY(startClient(client, install, display));

    // The engine moves the finished file into place before it tells the client so; the client's save of the
    // history, with that row done and the other one running, shows that it was told. The two downloads start at
    // once in two frames, so their rows are found by location, in whichever order they came.
    QTRY_VERIFY_WITH_TIMEOUT(historyHolds(downloads.donePath, true) && historyHolds(downloads.runningPath, false)
            && QFileInfo::exists(downloads.donePath) && QFileInfo::exists(downloads.partPath),
        30000);

    endSession(client, display, signalNumber);
    if (QTest::currentTestFailed())
        return;
    // The running download went with its part file, on every road.
    QVERIFY(!QFileInfo::exists(downloads.partPath));

    const auto history = store();
    const int doneRow = rowOfLocation(*history, downloads.donePath);
    QVERIFY(doneRow >= 0);
    QCOMPARE(history->value(key(doneRow, "done")).toBool(), true);
    QCOMPARE(history->value(key(doneRow, "url")).toUrl().path(), QStringLiteral("/dl"));
    const int runningRow = rowOfLocation(*history, downloads.runningPath);
    QVERIFY(runningRow >= 0);
    QCOMPARE(history->value(key(runningRow, "done")).toBool(), false);
    QCOMPARE(history->value(key(runningRow, "url")).toUrl().path(), QStringLiteral("/dl"));
}

void TestSessionEnd::removalJustBeforeTheEndStays_data()
{
    addSessionEnds();
}

void TestSessionEnd::removalJustBeforeTheEndStays()
{
    QFETCH(int, signalNumber);
    writeNumberedRows(2);
    store()->sync();

    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(m_server.pageUrl(QStringLiteral("unused.txt"), 16).toString()));
    QProcess client;
    QVERIFY(startClient(client, install, display));

    // The restored history opens the download dialog.
    QString dialog;
    QTRY_VERIFY_WITH_TIMEOUT(client.state() != QProcess::Running
            || !(dialog = visibleWindowTitled(display.name(), client.processId(), QStringLiteral("下载"))).isEmpty(),
        30000);
    QCOMPARE(client.state(), QProcess::Running);

    // The X server hands the client its events in order: the focus, on which the dialog's list makes its first
    // row the current one, then Delete, which removes that row, then Escape, which closes the dialog. The dialog
    // is unmapped once the removal is made; its save still waits for the autosaver.
    runOn(
        display.name(), QStringLiteral("xdotool"), { QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog });
    runOn(display.name(), QStringLiteral("xdotool"),
        { QStringLiteral("key"), QStringLiteral("--window"), dialog, QStringLiteral("Delete"),
            QStringLiteral("Escape") });
    QTRY_VERIFY_WITH_TIMEOUT(!isViewable(display.name(), dialog), 30000);

    endSession(client, display, signalNumber);
    if (QTest::currentTestFailed())
        return;

    const auto history = store();
    QCOMPARE(history->value(key(0, "location")).toString(), QStringLiteral("/d/file 1.bin"));
    QVERIFY(!history->contains(key(1, "url")));
}

// With the save dialog open, the engine already writes the download into a temporary file of its own in the
// profile's download folder; the display going away must not leave it behind.
void TestSessionEnd::lostDisplayLeavesNoEngineTemporary()
{
    QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)));
    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    const QUrl slowDownload
        = m_server.downloadUrl(QStringLiteral("save-dialog.bin"), 8 << 20, QStringLiteral("normal"), 65536);
    QVERIFY(install.writeStartUrl(slowDownload.toString(), { QStringLiteral("usedefaultpath=0") }));
    QProcess client;
    QVERIFY(startClient(client, install, display));
    QTRY_VERIFY_WITH_TIMEOUT(!engineTemporaries().isEmpty(), 30000);

    display.kill();
    QVERIFY(client.waitForFinished(20000));
    QVERIFY2(engineTemporaries().isEmpty(), qPrintable(engineTemporaries().join(QLatin1Char(' '))));
}

void TestSessionEnd::signalIgnoredAtStartStaysIgnored_data()
{
    QTest::addColumn<int>("ignored");

    QTest::newRow("SIGHUP (nohup)") << int(SIGHUP);
    QTest::newRow("SIGINT (background job)") << int(SIGINT);
}

// The signal arrives once the web engine runs, which sets up signal handling of its own as it starts.
void TestSessionEnd::signalIgnoredAtStartStaysIgnored()
{
    QFETCH(int, ignored);
    const SessionDownloads downloads = sessionDownloads(m_server);

    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(downloads.page.toString()));
    ProcessIgnoringSignal client(ignored);
    QVERIFY(startClient(client, install, display));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(downloads.donePath) && QFileInfo::exists(downloads.partPath), 30000);

    // Ignored as it is sent, the signal does nothing afterwards: no wait for an end that should not come.
    QVERIFY(ignoresSignal(client.processId(), ignored));
    QCOMPARE(::kill(pid_t(client.processId()), ignored), 0);
    QVERIFY(ignoresSignal(client.processId(), ignored));
    QCOMPARE(client.state(), QProcess::Running);
    QVERIFY(QFileInfo::exists(downloads.partPath));

    // SIGTERM, which nobody ignored, still ends it through its event loop.
    QCOMPARE(::kill(pid_t(client.processId()), SIGTERM), 0);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(downloads.partPath));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TestSessionEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sessionend.moc"
