// The real client ended as a desktop session ends it, with a download finished moments before: by SIGTERM (a logout
// or shutdown), by SIGHUP, and by its X server going away. The finished download's row must be in the history store
// that the next start reads, a running download must leave no part file, and a row removed just before the end
// must stay removed; nor may the engine's temporary of a download in the save dialog stay. A client started with a
// signal ignored (nohup, a background job) outlives that signal.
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

// The process's window with exactly this title, empty when there is none yet.
QString windowTitled(const QString &display, qint64 pid, const QString &title)
{
    const QStringList windows = runOn(display, QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
            QStringLiteral(".") })
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &window : windows) {
        if (runOn(display, QStringLiteral("xdotool"), { QStringLiteral("getwindowname"), window }) == title)
            return window;
    }
    return QString();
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
    downloads.partPath = QDir(desktop()).filePath(running + QStringLiteral(".download"));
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
    void removalJustBeforeSigtermStays();
    void lostDisplayLeavesNoEngineTemporary();
    void signalIgnoredAtStartStaysIgnored_data();
    void signalIgnoredAtStartStaysIgnored();

private:
    DownloadTestServer m_server;
};

void TestSessionEnd::finishedDownloadOutlivesTheSession_data()
{
    QTest::addColumn<int>("signalNumber"); // 0: the X server is killed instead

    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("X server killed") << 0;
}

void TestSessionEnd::finishedDownloadOutlivesTheSession()
{
    QFETCH(int, signalNumber);

    const SessionDownloads downloads = sessionDownloads(m_server);
    const QString &donePath = downloads.donePath;
    const QString &partPath = downloads.partPath;

    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(downloads.page.toString()));
    QProcess client;
    QVERIFY(startClient(client, install, display));

    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(donePath) && QFileInfo::exists(partPath), 30000);
    // The file is renamed into place just before the engine reports the end; well below the autosaver's delay.
    QTest::qWait(300);

    if (signalNumber != 0)
        QCOMPARE(::kill(pid_t(client.processId()), signalNumber), 0);
    else
        display.kill();
    QVERIFY(client.waitForFinished(20000));
    if (signalNumber != 0) {
        // Ended through its event loop, not by the signal.
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }
    // The running download went with its part file, on every road.
    QVERIFY(!QFileInfo::exists(partPath));

    const auto history = store();
    QCOMPARE(history->value(key(0, "location")).toString(), donePath);
    QCOMPARE(history->value(key(0, "done")).toBool(), true);
    QCOMPARE(history->value(key(0, "url")).toUrl().path(), QStringLiteral("/dl"));
}

void TestSessionEnd::removalJustBeforeSigtermStays()
{
    writeNumberedRows(2);
    store()->sync();

    OwnDisplay display;
    QVERIFY(display.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(m_server.pageUrl(QStringLiteral("unused.txt"), 16).toString()));
    QProcess client;
    QVERIFY(startClient(client, install, display));

    // The restored history opens the download dialog; Delete there removes the first row.
    QString dialog;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(dialog = windowTitled(display.name(), client.processId(), QStringLiteral("下载"))).isEmpty(), 30000);
    runOn(
        display.name(), QStringLiteral("xdotool"), { QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog });
    QTest::qWait(300);
    runOn(display.name(), QStringLiteral("xdotool"),
        { QStringLiteral("key"), QStringLiteral("--window"), dialog, QStringLiteral("Delete") });
    QTest::qWait(500);
    QCOMPARE(::kill(pid_t(client.processId()), SIGTERM), 0);
    QVERIFY(client.waitForFinished(20000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);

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

    QCOMPARE(::kill(pid_t(client.processId()), ignored), 0);
    QVERIFY(!client.waitForFinished(2000));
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
