// The download manager's figures, each as interleaved pairs (min/median/max of both sides and of their ratio, with
// the load average):
//   throughput  a 1 GB download through the client's download manager beside a bare engine profile of ours;
//   stall       the GUI thread's longest stall during five parallel 200 MB downloads, client beside bare profile;
//   history     the history restored to the list's first paint, 10,000 rows beside 1 row and 100,000 beside
//               10,000, and a save and the close (the manager's destruction) with 10,000 rows beside 1 row;
//   start       the real client started with 10,000 history rows beside 1 row, from exec to its download dialog
//               shown and its GUI thread idle.
// Usage: bench_downloads [--pairs N] [figure...]; without figure names it runs them all. It works in a temporary
// HOME of its own and ends every process that it starts, on errors and on Ctrl-C too. Without a display it starts
// its own, with a window manager (tools/xsession.sh).

#include "benchsetup.h"
#include "demoserver.h"
#include "downloadtestserver.h"
#include "pairs.h"

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kBigSize = 1000LL * 1000 * 1000;
constexpr qint64 kParallelSize = 200LL * 1000 * 1000;
constexpr int kParallelCount = 5;
constexpr int kDownloadTimeoutMs = 600000;
constexpr int kPaintTimeoutMs = 120000;
constexpr int kStartTimeoutMs = 60000;
// The client's GUI thread counts as idle once it has run and waited to run less than kBusyNs in each sample for
// this long.
constexpr int kQuietMs = 500;
constexpr qint64 kBusyNs = 1000000;
constexpr int kSampleUs = 2000;
const QByteArray kDialogTitle = QByteArrayLiteral("下载");

volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int)
{
    g_interrupted = 1;
}

double elapsedMs(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e6;
}

// Runs the event loop until done() holds; false on the timeout or an interrupt.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop while no event comes, so that a timeout or a signal is seen.
    QTimer wake;
    wake.start(50);
    while (!done()) {
        if (g_interrupted || clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A child process that the kernel ends when the benchmark ends, however it ends.
class BoundProcess : public QProcess
{
public:
    ~BoundProcess() override
    {
        if (state() == QProcess::NotRunning)
            return;
        terminate();
        if (!waitForFinished(10000)) {
            kill();
            waitForFinished(5000);
        }
    }

protected:
    void setupChildProcess() override { prctl(PR_SET_PDEATHSIG, SIGKILL); }
};

// Longest gap between ticks of a 1 ms timer on the GUI thread, while it runs.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_longest = qMax(m_longest, m_clock.restart()); });
    }
    void start()
    {
        m_longest = 0;
        m_clock.start();
        m_timer.start();
    }
    qint64 stop()
    {
        m_timer.stop();
        return m_longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

// Downloads the URLs through the profile in parallel; each request goes to the handler, which must accept it.
// Returns the milliseconds until all have finished, or -1 when one did not complete.
double downloadAll(
    QWebEngineProfile *profile, const QList<QUrl> &urls, const std::function<void(QWebEngineDownloadItem *)> &handOff)
{
    QObject scope;
    int pending = urls.size();
    bool allOk = true;
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, &scope, [&](QWebEngineDownloadItem *item) {
        QObject::connect(item, &QWebEngineDownloadItem::finished, &scope, [&, item] {
            allOk = allOk && item->state() == QWebEngineDownloadItem::DownloadCompleted;
            --pending;
        });
        handOff(item);
    });
    std::vector<std::unique_ptr<QWebEnginePage>> pages;
    QElapsedTimer clock;
    clock.start();
    for (const QUrl &url : urls) {
        pages.push_back(std::make_unique<QWebEnginePage>(profile));
        pages.back()->load(url);
    }
    const bool finished = waitFor([&] { return pending == 0; }, kDownloadTimeoutMs);
    const double elapsed = elapsedMs(clock);
    return finished && allOk ? elapsed : -1;
}

void clearFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

void printDifference(const char *what, const std::vector<double> &differences)
{
    const bench::Spread d = bench::spreadOf(differences);
    std::printf("  %-14s min %.2f  median %.2f  max %.2f ms\n", what, d.min, d.median, d.max);
}

// The throughput and stall figures: the client's download manager beside a bare profile of ours.
bool downloadFigures(const QString &home, int pairs, bool throughput, bool stall)
{
    DownloadTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "cannot start the download server\n");
        return false;
    }
    QWebEngineProfile *clientProfile = QWebEngineProfile::defaultProfile();
    QWebEngineProfile bareProfile(QStringLiteral("bench-bare"));
    const QString bareFolder = home + "/bare";
    clearFolder(bareFolder);
    const QStringList clientFolders
        = { QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), clientProfile->downloadPath() };

    auto manager = std::make_unique<DownloadManager>();
    auto clientHandOff = [&](QWebEngineDownloadItem *item) {
        manager->setLanguage("en");
        manager->download(item);
        item->accept();
    };
    auto bareHandOff = [&](QWebEngineDownloadItem *item) {
        item->setDownloadDirectory(bareFolder);
        item->accept();
    };
    auto clearAll = [&] {
        // Completed rows only; they would otherwise pile up over the rounds.
        manager->cleanup();
        for (const QString &folder : clientFolders)
            clearFolder(folder);
        clearFolder(bareFolder);
    };

    if (throughput) {
        bench::Pairs times("1 GB download through the client's download manager beside a bare profile", "ms");
        for (int round = 0; round < pairs; ++round) {
            const QUrl url = server.downloadUrl(QStringLiteral("big%1.bin").arg(round), kBigSize);
            double client = -1, bare = -1;
            // Each side goes first in every other round, so that a warm cache favours neither.
            for (int side = 0; side < 2; ++side) {
                if ((side + round) % 2 == 0)
                    client = downloadAll(clientProfile, { url }, clientHandOff);
                else
                    bare = downloadAll(&bareProfile, { url }, bareHandOff);
                clearAll();
            }
            if (client < 0 || bare < 0) {
                std::fprintf(stderr, "a 1 GB download failed or was interrupted\n");
                return false;
            }
            times.add(client, bare);
        }
        times.print("client", "bare profile");
    }

    if (stall) {
        bench::Pairs stalls("longest GUI stall during five parallel 200 MB downloads", "ms");
        StallMeter meter;
        for (int round = 0; round < pairs; ++round) {
            double client = -1, bare = -1;
            for (int side = 0; side < 2; ++side) {
                QList<QUrl> urls;
                for (int i = 0; i < kParallelCount; ++i)
                    urls << server.downloadUrl(QStringLiteral("parallel%1-%2.bin").arg(round).arg(i), kParallelSize);
                const bool clientSide = (side + round) % 2 == 0;
                meter.start();
                const double took = clientSide ? downloadAll(clientProfile, urls, clientHandOff)
                                               : downloadAll(&bareProfile, urls, bareHandOff);
                const double longest = double(meter.stop());
                (clientSide ? client : bare) = took < 0 ? -1 : longest;
                clearAll();
            }
            if (client < 0 || bare < 0) {
                std::fprintf(stderr, "a parallel download failed or was interrupted\n");
                return false;
            }
            stalls.add(client, bare);
        }
        stalls.print("client", "bare profile");
    }
    std::fflush(stdout);
    return true;
}

QString historyStorePath()
{
    return QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).fileName();
}

// Writes a history of `rows` finished rows once and keeps a copy of the file, which is put in place before each
// measurement: the file is then new to the settings store, so every restore reads it as a start does.
QString prepareStore(const QString &folder, int rows)
{
    const QString live = historyStorePath();
    QFile::remove(live);
    {
        QSettings settings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
        settings.beginGroup(DownloadConstants::kSettingsGroup);
        for (int i = 0; i < rows; ++i) {
            const QString prefix = QString::fromLatin1(DownloadConstants::kRowPrefix).arg(i);
            settings.setValue(prefix + DownloadConstants::kRowUrl,
                QUrl(QStringLiteral("https://workbench.example/files/%1/report.bin?ticket=%2").arg(i).arg(i * 7)));
            settings.setValue(prefix + DownloadConstants::kRowLocation,
                QStringLiteral("/home/agent/Desktop/customer report %1.bin").arg(i));
            settings.setValue(prefix + DownloadConstants::kRowDone, true);
        }
    }
    const QString copy = QStringLiteral("%1/history-%2.conf").arg(folder).arg(rows);
    QFile::remove(copy);
    return QFile::copy(live, copy) ? copy : QString();
}

bool installStore(const QString &store, const QString &target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile::remove(target);
    return QFile::copy(store, target);
}

// Notes the first paint of a widget.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

struct ManagerTimes
{
    double firstPaintMs = -1;
    double saveMs = -1;
    double closeMs = -1;
};

// Restores the store into a new manager and waits for the list's first paint, then saves, then destroys it.
ManagerTimes measureManager(const QString &store)
{
    ManagerTimes times;
    if (!installStore(store, historyStorePath()))
        return times;
    QElapsedTimer clock;
    clock.start();
    auto manager = std::make_unique<DownloadManager>();
    PaintWatch watch(manager->downloadsView->viewport());
    if (!waitFor([&] { return watch.painted; }, kPaintTimeoutMs))
        return times;
    const double firstPaint = elapsedMs(clock);

    clock.restart();
    if (!QMetaObject::invokeMethod(manager.get(), "save", Qt::DirectConnection))
        return times;
    const double save = elapsedMs(clock);
    // The save's refresh of the settings cache runs on a worker thread; let it end, so that the close frees the
    // cache itself as at the end of the program.
    QThreadPool::globalInstance()->waitForDone();

    clock.restart();
    manager.reset();
    const double close = elapsedMs(clock);
    // The rows' deferred deletes belong to the close as well.
    clock.restart();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    times.firstPaintMs = firstPaint;
    times.saveMs = save;
    times.closeMs = close + elapsedMs(clock);
    return times;
}

bool historyFigures(const QString &home, int pairs)
{
    const QList<int> sizes = { 1, 10000, 100000 };
    QMap<int, QString> stores;
    for (int rows : sizes) {
        stores[rows] = prepareStore(home, rows);
        if (stores[rows].isEmpty()) {
            std::fprintf(stderr, "cannot write a history of %d rows\n", rows);
            return false;
        }
    }

    bench::Pairs restore10k("restore to first paint, 10,000 rows beside 1 row", "ms");
    bench::Pairs restore100k("restore to first paint, 100,000 rows beside 10,000 rows", "ms");
    bench::Pairs save10k("save, 10,000 rows beside 1 row", "ms");
    bench::Pairs close10k("close (the manager's destruction, one save included), 10,000 rows beside 1 row", "ms");
    std::vector<double> restoreExtra;
    for (int round = 0; round < pairs; ++round) {
        QMap<int, ManagerTimes> times;
        // The order of the three sizes turns with each round.
        for (int i = 0; i < sizes.size(); ++i) {
            const int rows = sizes.at((i + round) % sizes.size());
            times[rows] = measureManager(stores[rows]);
            if (times[rows].closeMs < 0) {
                std::fprintf(stderr, "the restore of %d rows did not paint, or was interrupted\n", rows);
                return false;
            }
        }
        const ManagerTimes &one = times[1], &tenK = times[10000], &hundredK = times[100000];
        restore10k.add(tenK.firstPaintMs, one.firstPaintMs);
        restore100k.add(hundredK.firstPaintMs, tenK.firstPaintMs);
        save10k.add(tenK.saveMs, one.saveMs);
        close10k.add(tenK.closeMs, one.closeMs);
        restoreExtra.push_back(tenK.firstPaintMs - one.firstPaintMs);
    }
    restore10k.print("10,000 rows", "1 row");
    printDifference("difference", restoreExtra);
    restore100k.print("100,000 rows", "10,000 rows");
    save10k.print("10,000 rows", "1 row");
    close10k.print("10,000 rows", "1 row");
    std::fflush(stdout);
    return true;
}

// Finds the window manager's mapped top-level windows of a process by title.
class XWindows
{
public:
    XWindows()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection)) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
            return;
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_clientList = atom("_NET_CLIENT_LIST");
        m_pid = atom("_NET_WM_PID");
        m_name = atom("_NET_WM_NAME");
        m_utf8 = atom("UTF8_STRING");
    }
    ~XWindows()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }
    XWindows(const XWindows &) = delete;
    XWindows &operator=(const XWindows &) = delete;

    bool isValid() const { return m_connection; }

    bool hasMappedWindow(qint64 pid, const QByteArray &title)
    {
        for (xcb_window_t window : windows()) {
            if (cardinal(window, m_pid) == pid && property(window, m_name, m_utf8) == title && isViewable(window))
                return true;
        }
        return false;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply
            = xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, strlen(name), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return result;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, name, type, 0, 1 << 16), nullptr);
        QByteArray value;
        if (reply && reply->type == type)
            value = QByteArray(
                static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    qint64 cardinal(xcb_window_t window, xcb_atom_t name)
    {
        const QByteArray value = property(window, name, XCB_ATOM_CARDINAL);
        return value.size() == 4 ? qint64(*reinterpret_cast<const quint32 *>(value.constData())) : -1;
    }

    // The window manager's list of managed windows; without one, the root's children.
    std::vector<xcb_window_t> windows()
    {
        std::vector<xcb_window_t> result;
        const QByteArray list = property(m_root, m_clientList, XCB_ATOM_WINDOW);
        if (!list.isEmpty()) {
            const auto *ids = reinterpret_cast<const xcb_window_t *>(list.constData());
            result.assign(ids, ids + list.size() / int(sizeof(xcb_window_t)));
            return result;
        }
        xcb_query_tree_reply_t *tree
            = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (tree) {
            const xcb_window_t *children = xcb_query_tree_children(tree);
            result.assign(children, children + xcb_query_tree_children_length(tree));
            free(tree);
        }
        return result;
    }

    bool isViewable(xcb_window_t window)
    {
        xcb_get_window_attributes_reply_t *reply
            = xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return viewable;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_clientList = XCB_ATOM_NONE;
    xcb_atom_t m_pid = XCB_ATOM_NONE;
    xcb_atom_t m_name = XCB_ATOM_NONE;
    xcb_atom_t m_utf8 = XCB_ATOM_NONE;
};

// Time that a thread ran or waited to run, from the scheduler's statistics; -1 once it is gone.
qint64 threadDemandNs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/schedstat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() >= 2 ? fields.at(0).toLongLong() + fields.at(1).toLongLong() : -1;
}

// Starts the installed client in a HOME of its own whose history is the store, and returns the milliseconds from
// the exec to the moment after which its download dialog is mapped and its GUI thread stays idle; -1 on failure.
double measureStart(const ClientInstall &install, const QString &store, XWindows &windows)
{
    QTemporaryDir home;
    const QDir homeDir(home.path());
    for (const char *sub : { ".config", ".cache", ".local/share", "run", "Desktop" })
        homeDir.mkpath(QLatin1String(sub));
    QFile::setPermissions(
        homeDir.filePath("run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!installStore(store,
            homeDir.filePath(QStringLiteral(".config/%1/%2.conf")
                                 .arg(QLatin1String(DownloadConstants::kSettingsOrganisation),
                                     QLatin1String(DownloadConstants::kSettingsApplication)))))
        return -1;

    QProcessEnvironment env = ClientInstall::environment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", homeDir.filePath(".config"));
    env.insert("XDG_CACHE_HOME", homeDir.filePath(".cache"));
    env.insert("XDG_DATA_HOME", homeDir.filePath(".local/share"));
    env.insert("XDG_RUNTIME_DIR", homeDir.filePath("run"));
    if (geteuid() == 0)
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");

    BoundProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(install.folder());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(install.binaryPath(), QStringList());
    if (!process.waitForStarted(10000))
        return -1;
    const qint64 pid = process.processId();

    double shownAt = -1, busyAt = 0;
    qint64 demand = threadDemandNs(pid);
    while (!g_interrupted && clock.elapsed() < kStartTimeoutMs) {
        const timespec pause { 0, kSampleUs * 1000L };
        nanosleep(&pause, nullptr);
        // Lets the process object see the client end.
        QCoreApplication::processEvents();
        if (process.state() == QProcess::NotRunning)
            break;
        const double now = elapsedMs(clock);
        const qint64 nextDemand = threadDemandNs(pid);
        if (nextDemand < 0)
            break;
        if (nextDemand - demand >= kBusyNs)
            busyAt = now;
        demand = nextDemand;
        if (shownAt < 0 && windows.hasMappedWindow(pid, kDialogTitle))
            shownAt = now;
        if (shownAt >= 0 && now - qMax(busyAt, shownAt) >= kQuietMs)
            return qMax(busyAt, shownAt);
    }
    std::fprintf(stderr, "client start: %s after %.0f ms, dialog %s, GUI thread last busy at %.0f ms\n",
        process.state() == QProcess::NotRunning ? "ended" : "still running", elapsedMs(clock),
        shownAt < 0 ? "never shown" : "shown", busyAt);
    return -1;
}

bool startFigure(const QString &home, int pairs)
{
    XWindows windows;
    if (!windows.isValid()) {
        std::fprintf(stderr, "no X display for the start figure\n");
        return false;
    }
    DownloadTestServer server;
    ClientInstall install;
    if (!server.start() || !install.isValid()
        || !install.writeStartUrl(server.pageUrl(QStringLiteral("start.bin"), 16).toString())) {
        std::fprintf(stderr, "cannot prepare the client's start page and folder\n");
        return false;
    }
    const QString one = prepareStore(home, 1), tenK = prepareStore(home, 10000);
    if (one.isEmpty() || tenK.isEmpty())
        return false;

    bench::Pairs starts("client start, exec to download dialog shown and client idle, 10,000 rows beside 1 row", "ms");
    for (int round = 0; round < pairs; ++round) {
        double big = -1, small = -1;
        for (int side = 0; side < 2; ++side) {
            if ((side + round) % 2 == 0)
                big = measureStart(install, tenK, windows);
            else
                small = measureStart(install, one, windows);
        }
        if (big < 0 || small < 0) {
            std::fprintf(stderr, "a start did not show its download dialog and settle, or was interrupted\n");
            return false;
        }
        starts.add(big, small);
    }
    starts.print("10,000 rows", "1 row");
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bench::ensureDisplay(argc, argv, QUORVEL_SOURCE_DIR);
    for (int signal : { SIGINT, SIGTERM, SIGHUP })
        std::signal(signal, onSignal);

    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
        qputenv(name, QByteArray(home.path().toUtf8() + "/" + name));
    qputenv("HOME", home.path().toUtf8());
    QDir().mkpath(home.path() + "/Desktop");
    keepWebEngineLocal();
    bench::allowWebEngineAsRoot();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    int pairs = bench::kMinPairs;
    QStringList figures;
    const QStringList arguments = app.arguments().mid(1);
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--pairs") && i + 1 < arguments.size())
            pairs = qMax(bench::kMinPairs, arguments.at(++i).toInt());
        else
            figures << arguments.at(i);
    }
    const QStringList known = { "throughput", "stall", "history", "start" };
    for (const QString &figure : figures) {
        if (!known.contains(figure)) {
            std::fprintf(stderr, "usage: bench_downloads [--pairs N] [%s...]\n", qPrintable(known.join('|')));
            return 2;
        }
    }
    auto wanted = [&](const char *figure) { return figures.isEmpty() || figures.contains(QLatin1String(figure)); };

    bool ok = true;
    if (wanted("throughput") || wanted("stall"))
        ok = downloadFigures(home.path(), pairs, wanted("throughput"), wanted("stall")) && ok;
    if (ok && wanted("history"))
        ok = historyFigures(home.path(), pairs);
    if (ok && wanted("start"))
        ok = startFigure(home.path(), pairs);
    return ok && !g_interrupted ? 0 : 1;
}
