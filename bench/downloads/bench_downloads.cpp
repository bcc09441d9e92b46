// Prints: a 1 GB download through the client's download manager beside a bare engine profile of ours (one run,
// as a ratio), the GUI thread's longest stall during five parallel downloads, and the time of restoring 100,
// 1,000 and 10,000 history rows. Runs in a temporary HOME of its own; run under Xvfb.

#include "downloadtestserver.h"

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineDownloadItem>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr qint64 kBigSize = 1000LL * 1000 * 1000;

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
qint64 downloadAll(
    QWebEngineProfile *profile, const QList<QUrl> &urls, const std::function<void(QWebEngineDownloadItem *)> &handOff)
{
    QEventLoop loop;
    int pending = urls.size();
    bool allOk = true;
    QMetaObject::Connection request
        = QObject::connect(profile, &QWebEngineProfile::downloadRequested, &loop, [&](QWebEngineDownloadItem *item) {
              QObject::connect(item, &QWebEngineDownloadItem::finished, &loop, [&, item] {
                  allOk = allOk && item->state() == QWebEngineDownloadItem::DownloadCompleted;
                  if (--pending == 0)
                      loop.quit();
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
    loop.exec();
    const qint64 elapsed = clock.elapsed();
    QObject::disconnect(request);
    return allOk ? elapsed : -1;
}

void clearFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

void restoreTimes()
{
    QList<int> counts = { 100, 1000, 10000 };
    if (qEnvironmentVariableIsSet("BENCH_RESTORE_ROWS"))
        counts = { qEnvironmentVariableIntValue("BENCH_RESTORE_ROWS") };
    for (int rows : counts) {
        {
            QSettings settings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
            settings.clear();
            settings.beginGroup(DownloadConstants::kSettingsGroup);
            for (int i = 0; i < rows; ++i) {
                const QString prefix = QStringLiteral("download_%1_").arg(i);
                settings.setValue(prefix + "url", QUrl(QStringLiteral("http://127.0.0.1/file%1.bin").arg(i)));
                settings.setValue(prefix + "location", QStringLiteral("/home/agent/Desktop/file %1.bin").arg(i));
                settings.setValue(prefix + "done", true);
            }
        }
        QElapsedTimer clock;
        clock.start();
        auto manager = std::make_unique<DownloadManager>();
        const qint64 restoreMs = clock.elapsed();
        QApplication::processEvents();
        const qint64 shownMs = clock.elapsed();
        clock.restart();
        manager.reset();
        const qint64 saveAndCloseMs = clock.elapsed();
        std::printf("restore %5d rows: %6lld ms in the constructor, %6lld ms until first shown, %6lld ms to save "
                    "and close\n",
            rows, (long long)restoreMs, (long long)shownMs, (long long)saveAndCloseMs);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
        qputenv(name, QByteArray(home.path().toUtf8() + "/" + name));
    qputenv("HOME", home.path().toUtf8());
    QDir().mkpath(home.path() + "/Desktop");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    const bool onlyRestore = app.arguments().contains(QStringLiteral("--restore"));
    if (!onlyRestore) {
        DownloadTestServer server;
        if (!server.start()) {
            std::fprintf(stderr, "cannot start the download server\n");
            return 1;
        }
        QWebEngineProfile *clientProfile = QWebEngineProfile::defaultProfile();
        QWebEngineProfile bareProfile(QStringLiteral("bench-bare"));
        const QString bareFolder = home.path() + "/bare";
        clearFolder(bareFolder);
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);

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

        // Alternate the two, so that a warm cache or a busy moment favours neither.
        qint64 client = 0, bare = 0;
        for (int round = 0; round < 2; ++round) {
            const qint64 c = downloadAll(
                clientProfile, { server.downloadUrl(QStringLiteral("big%1.bin").arg(round), kBigSize) }, clientHandOff);
            clearFolder(desktop);
            const qint64 b = downloadAll(
                &bareProfile, { server.downloadUrl(QStringLiteral("big%1.bin").arg(round), kBigSize) }, bareHandOff);
            clearFolder(bareFolder);
            if (c < 0 || b < 0) {
                std::fprintf(stderr, "a 1 GB download failed\n");
                return 1;
            }
            client += c;
            bare += b;
        }
        std::printf("1 GB download: client %lld ms, bare profile %lld ms (two runs each), throughput ratio %.3f\n",
            (long long)client, (long long)bare, double(bare) / double(client));

        StallMeter meter;
        QList<QUrl> five;
        for (int i = 0; i < 5; ++i)
            five << server.downloadUrl(QStringLiteral("parallel%1.bin").arg(i), 200LL * 1000 * 1000);
        meter.start();
        const qint64 parallel = downloadAll(clientProfile, five, clientHandOff);
        const qint64 stall = meter.stop();
        std::printf("five parallel 200 MB downloads through the client: %lld ms, longest GUI stall %lld ms\n",
            (long long)parallel, (long long)stall);
        std::fflush(stdout);
        manager.reset();
        clearFolder(desktop);
    }

    restoreTimes();
    return 0;
}
