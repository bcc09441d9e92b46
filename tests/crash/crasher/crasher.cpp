// Crashes in the way its first argument names, with the crash-dump writer installed first as in the client.
#include "crashdump.h"
#include "platform/crashhandler.h"

#include <QApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {

__attribute__((noinline)) void crashBadPointer()
{
    volatile int *target = reinterpret_cast<int *>(16);
    *target = 1;
}

__attribute__((noinline)) void crashAbort()
{
    abort();
}

__attribute__((noinline)) int crashDivideByZero(int divisor)
{
    volatile int dividend = 7;
    return dividend / divisor;
}

__attribute__((noinline)) void crashInSecondThread()
{
    crashBadPointer();
}

__attribute__((noinline)) int crashStackOverflow(int depth)
{
    volatile char room[512];
    room[depth % sizeof(room)] = char(depth);
    if (depth < 0) // never: keeps the compiler from seeing an endless recursion
        return 0;
    return crashStackOverflow(depth + 1) + room[0];
}

// Overwrites the header of the next heap chunk, so that free() aborts with the heap's lock held: a writer that
// took memory from the heap would hang here.
__attribute__((noinline)) void crashInsideMalloc()
{
    const std::size_t size = 4000; // above the per-thread cache, so free() takes the arena's path
    char *first = static_cast<char *>(malloc(size));
    char *second = static_cast<char *>(malloc(size));
    char *guard = static_cast<char *>(malloc(64));
    char *volatile overrun = second; // hidden from the compiler's bounds checks on purpose
    memset(overrun, 0x41, size + 16);
    free(second);
    free(first);
    free(guard);
}

// Several threads fault at the same moment: the dump must still be written once, and the process end.
__attribute__((noinline)) void crashInManyThreads()
{
    constexpr int kThreads = 4;
    std::atomic<int> waiting { kThreads };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&waiting] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) { }
            crashBadPointer();
        });
    }
    for (std::thread &thread : threads)
        thread.join();
}

__attribute__((noinline)) void waitForSignal()
{
    printf("ready\n");
    fflush(stdout);
    for (;;)
        pause();
}

} // extern "C"

namespace {

int crashInWebEngine(int argc, char **argv)
{
    QApplication app(argc, argv);
    auto *view = new QWebEngineView;
    QObject::connect(view, &QWebEngineView::loadFinished, [view](bool) {
        // Give the engine's own start-up (its sub-processes, its threads) time to change whatever it changes.
        QTimer::singleShot(1000, [view] {
            const bool inForce = platform::fatalSignalHandlersInForce();
            printf("handlers %s\n", inForce ? "in force" : "replaced");
            fflush(stdout);
            ensureCrashDumpFilter();
            delete view;
            // The engine must have left the alternate stack in place too.
            crashStackOverflow(0);
        });
    });
    view->setHtml("<html><body>crash</body></html>");
    view->show();
    return app.exec();
}

} // namespace

int main(int argc, char **argv)
{
    installCrashDumpFilter();
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "segv"))
        crashBadPointer();
    else if (!strcmp(mode, "abort"))
        crashAbort();
    else if (!strcmp(mode, "fpe"))
        crashDivideByZero(argc > 99 ? 1 : 0);
    else if (!strcmp(mode, "thread"))
        std::thread(crashInSecondThread).join();
    else if (!strcmp(mode, "nested")) {
        // A writer that faults itself: the process must still end at once.
        platform::installFatalSignalHandlers([](int, siginfo_t *, void *) { crashBadPointer(); });
        crashBadPointer();
    } else if (!strcmp(mode, "together"))
        crashInManyThreads();
    else if (!strcmp(mode, "threadoverflow"))
        std::thread([] { crashStackOverflow(0); }).join();
    else if (!strcmp(mode, "overflow"))
        crashStackOverflow(0);
    else if (!strcmp(mode, "heap"))
        crashInsideMalloc();
    else if (!strcmp(mode, "wait"))
        waitForSignal();
    else if (!strcmp(mode, "opengl32sw") && argc > 2) {
        void *module = dlopen(argv[2], RTLD_NOW);
        auto crash = module ? reinterpret_cast<void (*)(int *)>(dlsym(module, "opengl32swCrash")) : nullptr;
        if (!crash)
            return 2;
        crash(nullptr);
    } else if (!strcmp(mode, "webengine"))
        return crashInWebEngine(argc, argv);
    return 3;
}
