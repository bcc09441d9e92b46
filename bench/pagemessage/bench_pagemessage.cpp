// How long one page message holds the page's script, on the real main window: the page times its own
// window.cefQuery call (the alerts that carry it return only when the client has handled them). Messages of
// 1,000 / 30,000 / 200,000 / 2,000,000 characters go out with the popup on (the options' popup bit) and off
// (message=0), one by one in turn, so that a change of machine load falls on both sides; each pair of runs gives
// the ratio of the medians. Then texts that cost the labels far more than their length, or that take no room, or
// that name files for the labels' rich text to read, go out one after another, each 300 ms after the one before,
// as customers and hostile pages send them: unspaced Thai ending in a right-to-left mark, zero-width spaces, one
// letter under 160,000 combining marks, images of /dev/zero, of a named pipe and of a large local picture (with a
// table background of it), a letter under 999 marks as title and content (Arabic and Latin), and a plain text
// after them. Each is followed at once by a short plain message, timed too, which shows what it left for the
// client's main thread to do. Then a stream (a 200,000-character message every 2 s and a short one every 0.5 s)
// runs with the popup on and off in turn, and the CPU time of the whole process tree (this process and the web
// engine's) over the wall time gives its share of a core. One command: bench_pagemessage [pairs] [messages per side
// and length or kind] [stream seconds per side and round]; without a display it starts its own.
#include "benchsetup.h"
#include "demoserver.h"
#include "pairs.h"
#include "startpage.h"

#include "appcontext.h"
#include "mywebengineview.h"
#include "quorvelclient.h"
#include "settings.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kDefaultPairs = 5;
constexpr int kDefaultMessages = 10;
constexpr int kDefaultStreamSeconds = 30;
constexpr int kStreamRounds = 2;
constexpr int kLengths[] = { 1000, 30000, 200000, 2000000 };
constexpr int kKindGapMs = 300;

struct Kind
{
    const char *key;
    const char *name;
};
// In the order they go out; the plain text comes after the others. Each is followed at once by a short plain
// message, which shows what the kind left for the client's main thread to do.
constexpr Kind kKinds[] = {
    { "thai", "2,000,000 unspaced Thai letters and U+200F" },
    { "zerowidth", "2,000,000 zero-width spaces" },
    { "marks", "\"a\" and 160,000 combining marks" },
    { "zero", "an image of /dev/zero" },
    { "pipe", "an image of a named pipe" },
    { "picture", "a local 2000 x 2000 picture and a table background of it" },
    { "shadda", "beh and 999 shaddas as title and content" },
    { "acute", "\"a\" and 999 acute accents as title and content" },
    { "plain", "2,000,000 \"x\" after the others" },
};

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return done();
}

// Runs a script in the page and waits for its value in an event loop, not a polling one: this process's own
// work is part of what is measured.
QVariant evaluate(QWebEnginePage *page, const QString &script, int timeoutMs = 60000)
{
    struct Answer
    {
        QEventLoop loop;
        QVariant value;
        bool done = false;
    };
    // A late answer after a timeout must find its state still there.
    const auto answer = std::make_shared<Answer>();
    page->runJavaScript(script, [answer](const QVariant &result) {
        answer->value = result;
        answer->done = true;
        answer->loop.quit();
    });
    // A timer of this call's own, gone when it returns: the answer's state may outlive it, and a timer left
    // running with it for every call would make each of the client's own timers cost the main thread more.
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &answer->loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    if (!answer->done)
        answer->loop.exec();
    return answer->value;
}

// The page's part: a request of exactly n characters of a new_message, as the workbench sends one, built before
// the clock starts.
const char kPageHelpers[] = R"(
window.benchRequest = function(n) {
    var words = '客服小王: the order 4711 ships today, 谢谢! ';
    var empty = JSON.stringify({type: 'new_message', content_title: '客服小王', content: ''});
    var content = words.repeat(Math.ceil(n / words.length) + 1).substring(0, Math.max(1, n - empty.length));
    return JSON.stringify({type: 'new_message', content_title: '客服小王', content: content});
};
window.benchHeld = function(n) {
    var request = window.benchRequest(n);
    var start = performance.now();
    window.cefQuery({request: request});
    return performance.now() - start;
};
window.benchKindText = function(kind) {
    if (kind == 'thai')
        return '\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a\u0e02\u0e2d\u0e1a\u0e04\u0e38\u0e13'
            .repeat(125000) + '\u200f';
    if (kind == 'zerowidth')
        return '\u200b'.repeat(2000000);
    if (kind == 'marks')
        return 'a' + '\u0301'.repeat(160000);
    // The client runs in the folder of the pipe f and the picture p.png, so that the elements fit the labels.
    if (kind == 'zero')
        return '<img src=/dev/zero>';
    if (kind == 'pipe')
        return '<img src=f>';
    if (kind == 'picture')
        return '<img src=p.png><table background=p.png><tr><td>Hi';
    if (kind == 'shadda')
        return '\u0628' + '\u0651'.repeat(999);
    if (kind == 'acute')
        return 'a' + '\u0301'.repeat(999);
    return 'x'.repeat(2000000);
};
window.benchKindTitle = function(kind) {
    return kind == 'shadda' || kind == 'acute' ? window.benchKindText(kind) : '客服小王';
};
// Sends a message of that kind after the given time, then at once a short plain one, and notes how long each
// held the page in benchKindHeld.
window.benchKindLater = function(kind, afterMs) {
    var request = JSON.stringify(
        {type: 'new_message', content_title: window.benchKindTitle(kind), content: window.benchKindText(kind)});
    var next = JSON.stringify({type: 'new_message', content_title: '客服小王', content: 'the order 4711 ships today'});
    window.benchKindHeld = null;
    setTimeout(function() {
        var start = performance.now();
        window.cefQuery({request: request});
        var between = performance.now();
        window.cefQuery({request: next});
        window.benchKindHeld = [between - start, performance.now() - between];
    }, afterMs);
    return true;
};
window.benchStream = function(on) {
    if (window.benchTimers)
        window.benchTimers.forEach(clearInterval);
    window.benchTimers = [];
    if (!on)
        return;
    var long = window.benchRequest(200000);
    var short = window.benchRequest(100);
    window.benchTimers.push(setInterval(function() { window.cefQuery({request: long}); }, 2000));
    window.benchTimers.push(setInterval(function() { window.cefQuery({request: short}); }, 500));
};
true;
)";

// User and system CPU time in seconds of this process and every process below it.
double treeCpuSeconds()
{
    const pid_t self = getpid();
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::vector<double> cpu;
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            continue;
        parents.emplace_back(pid, fields[1].toInt());
        cpu.push_back((fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK)));
    }
    std::vector<pid_t> tree { self };
    double total = 0;
    for (size_t grown = 0; grown < tree.size(); ++grown) {
        for (size_t i = 0; i < parents.size(); ++i) {
            if (parents[i].second == tree[grown])
                tree.push_back(parents[i].first);
            if (parents[i].first == tree[grown])
                total += cpu[i];
        }
    }
    return total;
}

double median(std::vector<double> values)
{
    return bench::spreadOf(std::move(values)).median;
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
    const int messages = std::max(1, argc > 2 ? atoi(argv[2]) : kDefaultMessages);
    const int streamSeconds = std::max(0, argc > 3 ? atoi(argv[3]) : kDefaultStreamSeconds);

    StartPageServer server;
    if (!home.isValid() || !server.start()) {
        std::fprintf(stderr, "cannot set up the temporary home or the page server\n");
        return 1;
    }
    // The folder of the pipe and the picture that the page's images name.
    QImage picture(2000, 2000, QImage::Format_RGB32);
    picture.fill(Qt::red);
    if (mkfifo(QFile::encodeName(home.path("f")).constData(), 0600) != 0 || !picture.save(home.path("p.png"))
        || !QDir::setCurrent(home.path())) {
        std::fprintf(stderr, "cannot make the pipe and the picture\n");
        return 1;
    }
    const QString ini = bench::writeClientOptions(home, server.url(), "message=1\n");
    if (ini.isEmpty())
        return 1;
    QuorvelClient::setIniPath(ini.toStdWString());

    QuorvelClient window;
    window.show();
    QWebEnginePage *page = window.view()->page();
    if (!waitUntil([&] { return server.loads() > 0; }, 60000)
        || !waitUntil([&] { return evaluate(page, "typeof window.cefQuery == 'function'").toBool(); }, 30000)
        || !evaluate(page, QString::fromUtf8(kPageHelpers)).toBool()) {
        std::fprintf(stderr, "the start page did not load\n");
        return 1;
    }
    QObject::connect(
        page, &QWebEnginePage::loadFinished, [] { std::fprintf(stderr, "the page loaded again during the run\n"); });

    // The popup comes up with the first message and stays (each message restarts its 10 s), as it does while
    // messages come in; the popup's first show is left out of the figures.
    AppContext::settings()->setMessage(1);
    evaluate(page, "window.benchHeld(1000)");
    for (const int length : kLengths) {
        bench::Pairs held(
            QStringLiteral("page held by one message of %1 characters, median").arg(length).toStdString(), "ms");
        for (int pair = 0; pair < pairs; ++pair) {
            std::vector<double> side[2];
            for (int i = 0; i < 2 * messages; ++i) {
                const bool on = i % 2 == 0;
                AppContext::settings()->setMessage(on ? 1 : 0);
                const QVariant ms = evaluate(page, QStringLiteral("window.benchHeld(%1)").arg(length));
                if (!ms.isValid()) {
                    std::fprintf(stderr, "no answer from the page\n");
                    return 1;
                }
                side[on ? 0 : 1].push_back(ms.toDouble());
            }
            held.add(median(side[0]), median(side[1]));
        }
        held.print("popup on", "popup off");
        std::fflush(stdout);
    }

    // One kind after another, popup on and off in turn by round; each kind's median per side and pair, and that
    // of the short message after it.
    std::vector<bench::Pairs> kinds;
    for (const Kind &kind : kKinds) {
        kinds.emplace_back(QStringLiteral("page held by %1, median").arg(kind.name).toStdString(), "ms");
        kinds.emplace_back(QStringLiteral("  the short message after it, median").toStdString(), "ms");
    }
    for (int pair = 0; pair < pairs; ++pair) {
        std::vector<std::vector<double>> side[2];
        side[0].resize(kinds.size());
        side[1].resize(kinds.size());
        for (int round = 0; round < 2 * messages; ++round) {
            const bool on = round % 2 == 0;
            AppContext::settings()->setMessage(on ? 1 : 0);
            for (size_t k = 0; k < std::size(kKinds); ++k) {
                const QString later
                    = QStringLiteral("window.benchKindLater('%1', %2)").arg(kKinds[k].key).arg(kKindGapMs);
                QVariantList held;
                if (evaluate(page, later).toBool())
                    waitUntil(
                        [&] { return (held = evaluate(page, "window.benchKindHeld").toList()).size() == 2; }, 120000);
                if (held.size() != 2) {
                    std::fprintf(stderr, "no answer from the page\n");
                    return 1;
                }
                side[on ? 0 : 1][2 * k].push_back(held[0].toDouble());
                side[on ? 0 : 1][2 * k + 1].push_back(held[1].toDouble());
            }
        }
        for (size_t k = 0; k < kinds.size(); ++k)
            kinds[k].add(median(side[0][k]), median(side[1][k]));
    }
    std::printf("each kind %d ms after the one before\n", kKindGapMs);
    for (const bench::Pairs &kind : kinds)
        kind.print("popup on", "popup off");
    std::fflush(stdout);

    if (streamSeconds > 0) {
        bench::Pairs share("stream, CPU share of one core, process tree", "%");
        for (int round = 0; round < kStreamRounds; ++round) {
            double percent[2] = {};
            for (const bool on : { true, false }) {
                AppContext::settings()->setMessage(on ? 1 : 0);
                evaluate(page, "window.benchStream(true)");
                const double cpuBefore = treeCpuSeconds();
                QElapsedTimer wall;
                wall.start();
                QTest::qWait(streamSeconds * 1000);
                const double cpu = treeCpuSeconds() - cpuBefore;
                percent[on ? 0 : 1] = 100.0 * cpu / (double(wall.elapsed()) / 1000.0);
                evaluate(page, "window.benchStream(false)");
            }
            share.add(percent[0], percent[1]);
        }
        std::printf("%d s per side and round\n", streamSeconds);
        share.print("popup on", "popup off");
    }
    std::printf("goal: popup on / popup off <= 1.20 at every length and for the stream, <= 3 for every kind\n");
    return 0;
}
