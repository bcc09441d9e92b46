#include "platform/crashhandler.h"

#include <atomic>
#include <csignal>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kFatalSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
// Room for libunwind's walk and the writer's frames; the writer keeps its buffers off the stack.
constexpr std::size_t kAlternateStackBytes = 256 * 1024;
// Far above the second or two a dump of the client takes; only a writer that hangs meets it.
constexpr unsigned kWriterTimeLimitSeconds = 60;

FatalSignalHandler g_handler = nullptr;
std::atomic<long> g_ownerThread { 0 };
thread_local bool t_hasAlternateStack = false;

long currentThreadId()
{
    return syscall(SYS_gettid);
}

void onFatalSignal(int signal, siginfo_t *info, void *context)
{
    const long self = currentThreadId();
    long expected = 0;
    if (!g_ownerThread.compare_exchange_strong(expected, self)) {
        if (expected == self) // a fault inside the writer itself: no second attempt, no hang
            endProcessBySignal(signal);
        // Another thread is writing the dump; this one waits until that thread ends the process.
        for (;;)
            pause();
    }
    // A non-dumpable process never gets a core of the system, whatever happens from here on.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The writer's waits are bounded, but the stack walk takes the loader's lock, which a thread that crashed
    // inside dlopen may hold: should the writer ever hang, the alarm ends the process.
    struct sigaction alarmAction = {};
    alarmAction.sa_handler = SIG_DFL;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    alarm(kWriterTimeLimitSeconds);
    if (g_handler)
        g_handler(signal, info, context);
    endProcessBySignal(signal);
}

} // namespace

void endProcessBySignal(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    syscall(SYS_tgkill, getpid(), currentThreadId(), signal);
    // A signal the kernel could not deliver (or SIGABRT caught elsewhere) must still end the process.
    syscall(SYS_exit_group, 128 + signal);
    for (;;) { }
}

void addAlternateSignalStackForThisThread()
{
    if (t_hasAlternateStack)
        return;
    void *memory
        = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED)
        return;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackBytes;
    if (sigaltstack(&stack, nullptr) == 0)
        t_hasAlternateStack = true;
    else
        munmap(memory, kAlternateStackBytes);
}

bool installFatalSignalHandlers(FatalSignalHandler handler)
{
    g_handler = handler;
    addAlternateSignalStackForThisThread();
    // A fault our handler never sees (a thread without an alternate stack overflowing its own) must not leave a
    // core of the system either.
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_CORE, &limit) == 0) {
        limit.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &limit);
    }
    bool all = true;
    for (int signal : kFatalSignals) {
        struct sigaction action = {};
        action.sa_sigaction = onFatalSignal;
        // SA_NODEFER and an empty mask: a fault inside the handler must come back to it (and end the process),
        // not be forced to the default action by the kernel while the signal is blocked.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        all = sigaction(signal, &action, nullptr) == 0 && all;
    }
    return all;
}

bool fatalSignalHandlersInForce()
{
    for (int signal : kFatalSignals) {
        struct sigaction current = {};
        if (sigaction(signal, nullptr, &current) != 0)
            return false;
        if (!(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != onFatalSignal)
            return false;
    }
    return true;
}

void *reserveUndumpedMemory(std::size_t bytes)
{
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    madvise(memory, bytes, MADV_DONTDUMP);
    return memory;
}

} // namespace platform
