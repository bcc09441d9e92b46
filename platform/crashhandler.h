#pragma once

#include <csignal>
#include <cstddef>

// Fatal-signal handling for the crash-dump writer: one handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT,
// run on an alternate stack, at most once per process; the process always ends by the signal afterwards, never
// with a core of the system.
//
// Alternate stacks: the installing thread (the GUI thread, which runs the client's own code) gets one at
// installation; any other thread gets one when it calls addAlternateSignalStackForThisThread(). A thread without
// one still reaches the handler on its own stack, except after overflowing that stack, where the kernel ends the
// process without a dump (we do not interpose on the thread creation of the libraries we link). The core-size
// limit is set to 0 at installation, so that even then the system writes no core.
namespace platform {

// Called once, on the faulting thread, on an alternate stack when it has one; context is the ucontext_t.
using FatalSignalHandler = void (*)(int signal, siginfo_t *info, void *context);

// Installs handler for the five fatal signals; true when all five are in place.
bool installFatalSignalHandlers(FatalSignalHandler handler);

// True when the disposition of every one of the five signals is still the one installed above: libraries that
// install handlers of their own (the web engine) would otherwise silence the dump writer.
bool fatalSignalHandlersInForce();

// Ends the process at once by signal with its default action (no handler, no core of the system once a fatal
// handler has run). Async-signal-safe.
[[noreturn]] void endProcessBySignal(int signal);

// Gives the calling thread an alternate signal stack of its own (kept until the process ends); idempotent.
void addAlternateSignalStackForThisThread();

// Anonymous memory, mapped at once but touched only when used, and left out of the core file the writer makes:
// the writer's working memory, so that nothing comes from the heap that may be what crashed. Null on failure.
void *reserveUndumpedMemory(std::size_t bytes);

} // namespace platform
