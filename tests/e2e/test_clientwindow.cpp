// The real client program on the desktop: one instance only, its window at 1024 x 700, closing to the tray or
// ending (also on a desktop without a tray host), the popup of a page message at the bottom right of the screen
// for 10 seconds, and the updater's question above the window.
#include "../update/testsupport.h"
#include "demoserver.h"
#include "owndisplay.h"
#include "settings.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// The display the X tools below talk to; empty for this test's own.
QString g_display;

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    if (!g_display.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", g_display);
        process.setProcessEnvironment(env);
    }
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Visible windows of a process whose title matches the text.
QStringList windowsOf(qint64 pid, const QString &name)
{
    return run("xdotool", { "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", name })
        .split('\n', Qt::SkipEmptyParts);
}

QRect geometryOf(const QString &window);

// The popup: the process's visible 280 x 80 window titled "QtTray" (Qt gives its helper windows that title too).
QString popupOf(qint64 pid)
{
    for (const QString &window : windowsOf(pid, "^QtTray$")) {
        if (geometryOf(window).size() == QSize(280, 80))
            return window;
    }
    return QString();
}

QRect geometryOf(const QString &window)
{
    const QString info = run("xwininfo", { "-id", window });
    const auto number = [&info](const char *key) {
        const QRegularExpression re(QStringLiteral("%1:\\s+(-?\\d+)").arg(key));
        return re.match(info).captured(1).toInt();
    };
    return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
}

bool isMapped(const QString &window)
{
    return run("xwininfo", { "-id", window }).contains("Map State: IsViewable");
}

// The windows the window manager lists on the root, bottom first, as xdotool numbers them.
QStringList rootWindows(const char *property)
{
    QStringList windows;
    const QString line = run("xprop", { "-root", property });
    for (const QString &id : line.section('#', 1).split(',', Qt::SkipEmptyParts))
        windows << QString::number(id.trimmed().toULong(nullptr, 16));
    return windows;
}

void keys(const QString &window, const QStringList &names)
{
    run("xdotool", QStringList { "windowactivate", "--sync", window, "key", "--clearmodifiers" } + names);
}

// A display of the test's own with a window manager and, on request, a tray host, so that a desktop without a tray
// (stock GNOME has none) can be had while the suite's display has one. It ends what it started, by process.
class PrivateDesktop
{
public:
    PrivateDesktop() = default;
    PrivateDesktop(const PrivateDesktop &) = delete;
    PrivateDesktop &operator=(const PrivateDesktop &) = delete;
    ~PrivateDesktop()
    {
        g_display.clear();
        for (QProcess *process : { &m_tray, &m_windowManager }) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
    }

    // Starts the X server (on a free display that it reports itself) and the window manager, and points the X
    // tools of this test at them.
    bool start()
    {
        if (!m_server.start())
            return false;
        g_display = m_server.name();
        QElapsedTimer waited;
        waited.start();
        startOnDisplay(m_windowManager, "openbox", { "--sm-disable" });
        while (waited.elapsed() < 20000 && !run("xprop", { "-root", "_NET_SUPPORTING_WM_CHECK" }).contains("window id"))
            QTest::qWait(100);
        return run("xprop", { "-root", "_NET_SUPPORTING_WM_CHECK" }).contains("window id");
    }

    bool startTrayHost()
    {
        startOnDisplay(m_tray, "trayer", { "--edge", "bottom", "--align", "right" });
        if (m_tray.state() != QProcess::Running)
            return false;
        // The client finds a tray once the host owns the tray selection, which comes after its window maps.
        QProcess wait;
        wait.setProcessEnvironment(m_server.environment(QProcessEnvironment::systemEnvironment()));
        wait.setProcessChannelMode(QProcess::ForwardedChannels);
        wait.start(pythonProgram(),
            { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/wait-selection.py"), QStringLiteral("_NET_SYSTEM_TRAY_S0"),
                QString::number(m_tray.processId()), QStringLiteral("60") });
        return wait.waitForFinished(90000) && wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0;
    }

    void stopTrayHost()
    {
        m_tray.kill();
        m_tray.waitForFinished(10000);
    }

    // The client's environment, on this display.
    QProcessEnvironment environment() const { return m_server.environment(ClientInstall::environment()); }

private:
    void startOnDisplay(QProcess &process, const QString &program, const QStringList &arguments)
    {
        process.setProcessEnvironment(m_server.environment(QProcessEnvironment::systemEnvironment()));
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        process.waitForStarted(10000);
    }

    OwnDisplay m_server;
    QProcess m_windowManager;
    QProcess m_tray;
};

} // namespace

class TestClientWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), "demo server"); }

    void cleanup()
    {
        for (auto &process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        m_processes.clear();
        m_desktop.reset();
    }

    // A second start while one runs ends with 0 and shows nothing; the running one stays as it is.
    void secondStartEndsQuietly()
    {
        QProcess *first = start();
        QString window;
        QVERIFY(waitForMainWindow(first, &window));
        QProcess *second = start();
        const qint64 secondPid = second->processId();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(secondPid > 0);
        QVERIFY(windowsOf(secondPid, "Quorvel").isEmpty());
        QCOMPARE(first->state(), QProcess::Running);
    }

    // The XDG variables differ between a session's starts (a desktop entry, a shell, a service, a user's own
    // cache folder): the user with this HOME still gets one client, the second start ending as above.
    void oneClientWhateverTheEnvironment_data()
    {
        QTest::addColumn<QString>("firstRuntimeDir"); // "" unsets the variable
        QTest::addColumn<QString>("secondRuntimeDir");
        QTest::addColumn<QString>("secondCacheHome"); // "" keeps the first's
        const QString home = QDir::homePath();
        const QString run = home + "/run";
        QTest::newRow("runtime set, then unset") << run << QString() << QString();
        QTest::newRow("runtime unset, then set") << QString() << run << QString();
        QTest::newRow("runtime set, then another private folder") << run << home + "/run-other" << QString();
        QTest::newRow("another cache folder") << QString() << QString() << home + "/cache-other";
        QTest::newRow("another cache folder and runtime") << run << home + "/run-other" << home + "/cache-other";
    }

    void oneClientWhateverTheEnvironment()
    {
        QFETCH(QString, firstRuntimeDir);
        QFETCH(QString, secondRuntimeDir);
        QFETCH(QString, secondCacheHome);
        const auto environment = [](const QString &runtimeDir, const QString &cacheHome) {
            QProcessEnvironment env = ClientInstall::environment();
            env.remove("XDG_RUNTIME_DIR");
            if (!runtimeDir.isEmpty()) {
                QDir().mkpath(runtimeDir);
                QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                env.insert("XDG_RUNTIME_DIR", runtimeDir);
            }
            if (!cacheHome.isEmpty())
                env.insert("XDG_CACHE_HOME", cacheHome);
            return env;
        };
        QProcess *first = start(true, {}, {}, environment(firstRuntimeDir, QString()));
        QString window;
        QVERIFY(waitForMainWindow(first, &window));
        QProcess *second = start(true, {}, {}, environment(secondRuntimeDir, secondCacheHome));
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void tenStartsAtOnceLeaveOne()
    {
        std::vector<QProcess *> started;
        for (int i = 0; i < 10; ++i)
            started.push_back(start(false));
        for (QProcess *process : started)
            QVERIFY(process->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(runningCount(started) == 1, 30000);
        QTest::qWait(1000);
        QCOMPARE(runningCount(started), 1);
        for (QProcess *process : started) {
            if (process->state() == QProcess::NotRunning)
                QCOMPARE(process->exitCode(), 0);
        }
    }

    // Opens at 1024 x 700; the close button hides it to the tray and the program goes on.
    void closeHidesToTray()
    {
        QProcess *client = start();
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        const QRect geometry = geometryOf(window);
        QCOMPARE(geometry.size(), QSize(1024, 700));

        for (int attempt = 0; attempt < 3 && isMapped(window); ++attempt) {
            keys(window, { "alt+F4" });
            QElapsedTimer waited;
            waited.start();
            while (isMapped(window) && waited.elapsed() < 4000)
                QTest::qWait(100);
        }
        QVERIFY(!isMapped(window));
        QCOMPARE(client->state(), QProcess::Running);
        QVERIFY(waitForMainWindowGone(client, window));
    }

    void closeWithoutTrayEndsTheProgram()
    {
        QProcess *client = start(true, { "tray=0" });
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        for (int attempt = 0; attempt < 3 && client->state() == QProcess::Running; ++attempt) {
            keys(window, { "alt+F4" });
            client->waitForFinished(6000);
        }
        QCOMPARE(client->state(), QProcess::NotRunning);
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);
    }

    // Without a tray host, closing to the tray would leave no way back: the close ends the program as with the
    // option off, and the option itself stays on.
    void closeWithoutTrayHostEndsTheProgram()
    {
        m_desktop = std::make_unique<PrivateDesktop>();
        QVERIFY(m_desktop->start());
        QProcess *client = start(true, {}, {}, m_desktop->environment());
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        QVERIFY(closeUntilEnded(client, window));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);
        QVERIFY(Settings(m_installs.back()->iniPath().toStdWString(), L"tarvink").tray());
    }

    // The tray host goes while the window is hidden to the tray, and its icon with it: the window comes back,
    // and a close then ends the program.
    void trayHostGoingAwayBringsTheWindowBack()
    {
        m_desktop = std::make_unique<PrivateDesktop>();
        QVERIFY(m_desktop->start());
        QVERIFY(m_desktop->startTrayHost());
        QProcess *client = start(true, {}, {}, m_desktop->environment());
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        // Alt+F4 goes through the window manager, as the close button does; a key may be lost, so press again.
        for (int attempt = 0; attempt < 3 && isMapped(window); ++attempt) {
            keys(window, { "alt+F4" });
            if (QTest::qWaitFor([&window] { return !isMapped(window); }, 4000))
                break;
        }
        QVERIFY(waitForMainWindowGone(client, window));

        m_desktop->stopTrayHost();
        QTRY_VERIFY_WITH_TIMEOUT(isMapped(window), 15000);
        QCOMPARE(client->state(), QProcess::Running);
        QVERIFY(closeUntilEnded(client, window));
        QCOMPARE(client->exitCode(), 0);
    }

    // A start URL written without its scheme is the address a user means: the agent page loads and talks to the
    // client.
    void startUrlWithoutSchemeLoadsThePage()
    {
        const QString address = QStringLiteral("127.0.0.1:%1/mo/agent").arg(m_server.port());
        QProcess *client = start(true, {}, {}, ClientInstall::environment(), address);
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        // The page's first button sends a message: a popup shows that the page and its bridge are there.
        QTest::qWait(1500); // the shim arrives after the page has loaded
        const auto popupShown = [client] { return !popupOf(client->processId()).isEmpty(); };
        bool shown = false;
        for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
            keys(window, { "Tab", "Return" });
            shown = QTest::qWaitFor(popupShown, 3000);
        }
        QVERIFY(shown);
    }

    // The page's first button sends a new message: the popup stands at the bottom right of the available area
    // and goes after 10 seconds.
    void pageMessageShowsPopupForTenSeconds()
    {
        QProcess *client = start(true, {}, "/mo/agent");
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        QTest::qWait(1500); // the shim arrives after the page has loaded
        const qint64 pid = client->processId();
        QString popup;
        // Other tests share the desktop and may take the keyboard away: press again until the message is sent.
        for (int attempt = 0; attempt < 5 && popup.isEmpty(); ++attempt) {
            keys(window, { "Tab", "Return" });
            QElapsedTimer waited;
            waited.start();
            while ((popup = popupOf(pid)).isEmpty() && waited.elapsed() < 3000)
                QTest::qWait(100);
        }
        QVERIFY(!popup.isEmpty());
        QElapsedTimer shown;
        shown.start();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_COMPARE(geometryOf(popup).bottomRight(), QPoint(area.width() - 1, area.height() - 1));
        QTRY_VERIFY_WITH_TIMEOUT(!isMapped(popup), 15000);
        QVERIFY2(shown.elapsed() > 7000, qPrintable(QString::number(shown.elapsed())));
    }

    // A log folder that cannot be made: the box "日志启动失败", then the program ends with 0 and no window.
    void unusableLogFolderEndsAfterTheBox()
    {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("data"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QProcessEnvironment env = ClientInstall::environment();
        env.insert("XDG_DATA_HOME", blocker.fileName());
        QProcess *client = start(true, { "loglevel=1" }, {}, env);
        const qint64 pid = client->processId();
        QStringList boxes;
        QTRY_VERIFY_WITH_TIMEOUT(!(boxes = windowsOf(pid, "^提示$")).isEmpty(), 20000);
        QVERIFY(windowsOf(pid, "Quorvel").isEmpty());
        keys(boxes.first(), { "Return" });
        QVERIFY(client->waitForFinished(20000));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);
    }

    void updatePromptAboveTheWindow_data()
    {
        QTest::addColumn<bool>("clientStartsUpdater");
        // The client starts its updater copy before its window shows: the question maps first.
        QTest::newRow("prompt before the window") << true;
        QTest::newRow("prompt after the window") << false;
    }

    // A pending installer gives the updater's first question at once. It comes up on top of the desktop's stacking
    // order, above the client's window, whichever of the two maps first; shown after the window, it has the focus.
    void updatePromptAboveTheWindow()
    {
        QFETCH(bool, clientStartsUpdater);
        testsupport::trustTestCa();
        const QString temp = QString::fromStdWString(platform::privateTempFolder());
        QVERIFY(!temp.isEmpty());
        QFile::remove(temp + "vasko_kit/update"); // a copy from an earlier start would be started again
        const QString setup = temp + "quorvel/QuorvelClientSetup";
        QVERIFY(testsupport::writeFile(setup, "#!/bin/sh\nexit 0\n"));
        QVERIFY(testsupport::signAs(setup, "good"));
        m_desktop = std::make_unique<PrivateDesktop>();
        QVERIFY(m_desktop->start());

        const QStringList programs = clientStartsUpdater ? QStringList { "update" } : QStringList();
        QProcess *client = start(true, {}, {}, m_desktop->environment(), {}, programs);
        QString window;
        QVERIFY(waitForMainWindow(client, &window));
        QProcess updater;
        if (!clientStartsUpdater) {
            updater.setProcessEnvironment(m_desktop->environment());
            updater.start(QStringLiteral(QUORVEL_BINARY_DIR "/bin/update"), QStringList());
            QVERIFY(updater.waitForStarted(10000));
        }
        const auto visiblePrompts = [] {
            return run("xdotool", { "search", "--all", "--onlyvisible", "--name", "^客户升级提示$" })
                .split('\n', Qt::SkipEmptyParts);
        };
        QTRY_VERIFY_WITH_TIMEOUT(!visiblePrompts().isEmpty(), 20000);
        const QString prompt = visiblePrompts().value(0);
        QTest::qWait(1000); // both windows settled in the window manager's order
        const QStringList stacking = rootWindows("_NET_CLIENT_LIST_STACKING");
        QVERIFY(stacking.contains(window));
        QCOMPARE(stacking.value(stacking.size() - 1), prompt);
        if (!clientStartsUpdater)
            QCOMPARE(rootWindows("_NET_ACTIVE_WINDOW").value(0), prompt);

        // No: the updater ends and keeps the installer. An updater copy left by a failure ends with the display.
        keys(prompt, { "Escape" });
        QTRY_VERIFY_WITH_TIMEOUT(visiblePrompts().isEmpty(), 10000);
        if (updater.state() != QProcess::NotRunning)
            QVERIFY(updater.waitForFinished(10000));
        QVERIFY(QFile::remove(setup));
    }

private:
    // startUrl: the start_url value as written, in place of the demo's address + path; programs: other built
    // programs copied beside the client.
    QProcess *start(bool wait = true, const QStringList &settingLines = {}, const QString &path = {},
        const QProcessEnvironment &env = ClientInstall::environment(), const QString &startUrl = {},
        const QStringList &programs = {})
    {
        auto install = std::make_unique<ClientInstall>();
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString url = startUrl.isEmpty() ? m_server.baseUrl() + path : startUrl;
        bool copied = true;
        for (const QString &program : programs)
            copied = install->copyProgram(program) && copied;
        if (copied && install->isValid() && install->writeStartUrl(url, settingLines)) {
            process->setProcessEnvironment(env);
            process->setWorkingDirectory(install->folder());
            process->start(install->binaryPath(), QStringList());
            if (wait)
                process->waitForStarted(10000);
        }
        m_installs.push_back(std::move(install));
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    // Presses Alt+F4 (the window manager's close) until the program has ended; false when it still runs.
    static bool closeUntilEnded(QProcess *client, const QString &window)
    {
        for (int attempt = 0; attempt < 3 && client->state() == QProcess::Running; ++attempt) {
            keys(window, { "alt+F4" });
            client->waitForFinished(6000);
        }
        return client->state() == QProcess::NotRunning;
    }

    // The main window stays off the screen while the program runs on.
    static bool waitForMainWindowGone(QProcess *client, const QString &window)
    {
        QTest::qWait(500);
        return client->state() == QProcess::Running && !isMapped(window);
    }

    static int runningCount(const std::vector<QProcess *> &processes)
    {
        int running = 0;
        for (QProcess *process : processes)
            running += process->state() != QProcess::NotRunning ? 1 : 0;
        return running;
    }

    static bool waitForMainWindow(QProcess *client, QString *window)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && client->state() == QProcess::Running) {
            // The tray icon's window carries the program's name too: the main window is the large one.
            for (const QString &found : windowsOf(client->processId(), "Quorvel")) {
                if (geometryOf(found).width() > 100) {
                    *window = found;
                    return true;
                }
            }
            QTest::qWait(200);
        }
        return false;
    }

    DemoServer m_server;
    std::vector<std::unique_ptr<ClientInstall>> m_installs;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::unique_ptr<PrivateDesktop> m_desktop;
};

QTEST_MAIN(TestClientWindow)
#include "test_clientwindow.moc"
