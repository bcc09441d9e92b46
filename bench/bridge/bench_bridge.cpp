// From the page's cefQuery call to the popup on the screen: the real main window on the demo workbench, 1,000
// messages, each stamped in the page with the wall clock and timed when the popup's window is exposed.
// Run under an X display with a window manager (tools/xsession.sh); prints the median and the 99th percentile.
#include "demoserver.h"

#include "appcontext.h"
#include "mywebengineview.h"
#include "qttray.h"
#include "quorvelclient.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int kMessages = 1000;

// Wall clock in microseconds, the same clock the page's performance.timeOrigin + performance.now() reads.
double wallMs()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

class ExposeWatch : public QObject
{
public:
    std::vector<double> latencies;
    QtTray *popup = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && popup && popup->windowHandle() == watched
            && popup->windowHandle()->isExposed()) {
            const double sent = popup->message().toDouble();
            if (sent > 0)
                latencies.push_back(wallMs() - sent);
            popup->setMessage(QString());
        }
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    keepWebEngineLocal();
    QApplication::setAttribute(Qt::AA_UseSoftwareOpenGL, true);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts, true);
    QApplication app(argc, argv);

    DemoServer server;
    QString error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "demo server: %s\n", qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    const QString ini = dir.filePath("quorvel.ini");
    QFile file(ini);
    file.open(QIODevice::WriteOnly);
    file.write("[setting]\nstart_url=" + server.baseUrl().toUtf8() + "\nmessage=1\n");
    file.close();
    QuorvelClient::setIniPath(ini.toStdWString());

    int result = 0;
    {
        QuorvelClient window;
        QSignalSpy loaded(window.view()->page(), &QWebEnginePage::loadFinished);
        window.show();
        if (!loaded.wait(30000)) {
            std::fprintf(stderr, "the start page did not load\n");
            return 1;
        }
        QTest::qWait(500);
        ExposeWatch watch;
        watch.popup = window.popup();
        window.popup()->winId();
        window.popup()->windowHandle()->installEventFilter(&watch);
        const QString send
            = QStringLiteral("window.cefQuery({request: JSON.stringify({type: 'new_message', content_title: 'bench', "
                             "content: String(performance.timeOrigin + performance.now())})})");
        for (int i = 0; i < kMessages; ++i) {
            const size_t before = watch.latencies.size();
            window.view()->page()->runJavaScript(send);
            QElapsedTimer waited;
            waited.start();
            while (watch.latencies.size() == before && waited.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            window.hidePopup();
            QCoreApplication::processEvents();
        }
        std::vector<double> l = watch.latencies;
        if (l.empty()) {
            std::fprintf(stderr, "no popup was measured\n");
            result = 1;
        } else {
            std::sort(l.begin(), l.end());
            const double median = l[l.size() / 2];
            const double p99 = l[std::min(l.size() - 1, size_t(double(l.size()) * 0.99))];
            std::printf("bridge: %zu messages, cefQuery to popup on screen: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                l.size(), median, p99, l.back());
        }
    }
    return result;
}
