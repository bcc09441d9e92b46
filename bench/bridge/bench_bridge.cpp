// From the page's cefQuery call to the popup on the screen, on the real main window: each message is stamped in
// the page with the wall clock and timed when the popup's window is exposed. The reference is a bare widget of
// the popup's own window flags, attribute and size, shown at the same place by the same page call (the popup bit
// of the options off for its messages, so that the whole road up to the window is the same). Messages of the two
// sides alternate one by one; each pair of runs gives the ratio of the two 99th percentiles (and of the medians).
// One command: bench_bridge [pairs] [messages per side]; without a display it starts its own.
#include "benchsetup.h"
#include "demoserver.h"
#include "pairs.h"
#include "startpage.h"

#include "appcontext.h"
#include "mypage.h"
#include "mywebengineview.h"
#include "qttray.h"
#include "quorvelclient.h"
#include "settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr int kDefaultPairs = 5;
constexpr int kDefaultMessages = 1000;
constexpr int kExposeTimeoutMs = 5000;
constexpr int kHideTimeoutMs = 500;

// Wall clock in milliseconds, the clock that the page's performance.timeOrigin + performance.now() reads.
double wallMs()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Notes the latency of one widget's expose from the stamp that the current message carried. It watches the
// whole application, so that the widget's native window need not exist before its first show.
class ExposeWatch : public QObject
{
public:
    ExposeWatch(QWidget *widget, std::function<double()> stamp)
        : m_widget(widget)
        , m_stamp(std::move(stamp))
    {
        qApp->installEventFilter(this);
    }

    double latencyMs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && latencyMs < 0 && watched == m_widget->windowHandle()
            && m_widget->windowHandle()->isExposed()) {
            const double sent = m_stamp();
            if (sent > 0)
                latencyMs = wallMs() - sent;
        }
        return false;
    }

private:
    QWidget *m_widget;
    std::function<double()> m_stamp;
};

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * fraction))];
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

} // namespace

int main(int argc, char *argv[])
{
    bench::ensureDisplay(argc, argv, QUORVEL_SOURCE_DIR);
    bench::allowWebEngineAsRoot();
    bench::TemporaryHome home(true);
    keepWebEngineLocal();
    QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);
    const int pairs = std::max(bench::kMinPairs, argc > 1 ? atoi(argv[1]) : kDefaultPairs);
    const int messages = std::max(100, argc > 2 ? atoi(argv[2]) : kDefaultMessages);

    StartPageServer server;
    if (!home.isValid() || !server.start()) {
        std::fprintf(stderr, "cannot set up the temporary home or the page server\n");
        return 1;
    }
    const QString ini = bench::writeClientOptions(home, server.url(), "message=1\n");
    if (ini.isEmpty())
        return 1;
    QuorvelClient::setIniPath(ini.toStdWString());

    int result = 0;
    {
        QuorvelClient window;
        window.show();
        if (!waitUntil([&] { return server.loads() > 0; }, 60000)) {
            std::fprintf(stderr, "the start page did not load\n");
            return 1;
        }
        QTest::qWait(500);
        QtTray *popup = window.popup();

        QWidget bare(nullptr, popup->windowFlags());
        bare.setAttribute(Qt::WA_ShowWithoutActivating, popup->testAttribute(Qt::WA_ShowWithoutActivating));
        bare.resize(popup->size());
        bool referenceTurn = false;
        double bareStampMs = 0;
        ExposeWatch popupWatch(popup, [popup] { return popup->message().toDouble(); });
        ExposeWatch bareWatch(&bare, [&bareStampMs] { return bareStampMs; });
        QObject::connect(window.view()->page(), &QWebEnginePage::loadFinished,
            [] { std::fprintf(stderr, "the page loaded again during the run\n"); });
        // Connected after the main window's own slot, as a second receiver of the same page message.
        QObject::connect(
            static_cast<mypage *>(window.view()->page()), &mypage::singal_message, &bare, [&](const QString &text) {
                if (!referenceTurn || !bare.isHidden())
                    return;
                const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
                bareStampMs = message.value("content").toString().toDouble();
                const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
                bare.move(area.width() - bare.width(), area.height() - bare.height());
                bare.show();
            });

        const QString send
            = QStringLiteral("window.cefQuery({request: JSON.stringify({type: 'new_message', content_title: "
                             "'客服小王', content: String(performance.timeOrigin + performance.now())})})");
        bench::Pairs p99("page call -> window exposed, p99", "ms");
        bench::Pairs median("page call -> window exposed, median", "ms");
        for (int pair = 0; pair < pairs && result == 0; ++pair) {
            std::vector<double> latencies[2];
            for (int i = 0; i < 2 * messages; ++i) {
                referenceTurn = i % 2 == 1;
                ExposeWatch &watch = referenceTurn ? bareWatch : popupWatch;
                QWidget *shown = referenceTurn ? static_cast<QWidget *>(&bare) : popup;
                AppContext::settings()->setMessage(referenceTurn ? 0 : 1);
                watch.latencyMs = -1;
                bareStampMs = 0;
                window.view()->page()->runJavaScript(send);
                if (!waitUntil([&] { return watch.latencyMs >= 0; }, kExposeTimeoutMs)) {
                    std::fprintf(stderr, "message %d of pair %d: the %s was not exposed\n", i / 2, pair,
                        referenceTurn ? "bare widget" : "popup");
                    result = 1;
                    break;
                }
                latencies[referenceTurn ? 1 : 0].push_back(watch.latencyMs);
                if (referenceTurn)
                    bare.hide();
                else
                    window.hidePopup();
                waitUntil([&] { return !shown->windowHandle()->isExposed(); }, kHideTimeoutMs);
            }
            if (result != 0)
                break;
            if (pair == 0)
                std::printf("first message of the run (native window made, first layout): popup %.2f ms, bare "
                            "widget %.2f ms\n",
                    latencies[0].front(), latencies[1].front());
            p99.add(percentile(latencies[0], 0.99), percentile(latencies[1], 0.99));
            median.add(percentile(latencies[0], 0.5), percentile(latencies[1], 0.5));
            std::printf("pair %d: popup median %.2f p99 %.2f ms, bare widget median %.2f p99 %.2f ms\n", pair,
                percentile(latencies[0], 0.5), percentile(latencies[0], 0.99), percentile(latencies[1], 0.5),
                percentile(latencies[1], 0.99));
            std::fflush(stdout);
        }
        if (result == 0) {
            std::printf("%d messages per side and pair\n", messages);
            p99.print("popup", "bare widget");
            median.print("popup", "bare widget");
            std::printf("goal: p99 ratio <= 1.10\n");
        }
    }
    return result;
}
