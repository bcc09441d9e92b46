#pragma once

#include <csignal>

// An ELF core file of the running process, written from inside a fatal-signal handler, that gdb loads with the
// executable: every thread (with the registers of each thread that could be stopped, the faulting thread's from
// the signal context), the process notes (status, process info, signal info, auxiliary vector, mapped files,
// floating-point registers) and the memory the kernel's default core filter would keep: private and anonymous
// mappings whole, file mappings only where written to, plus the first page of each mapped ELF file.
namespace platform {

// Reserves the writer's working memory. Not async-signal-safe: call once at start-up. False when it failed;
// writeCoreFile then fails too.
bool prepareCoreDump();

// Writes the core into the open file fd from the handler of signal (info and context as the handler got them).
// Stops the other threads by sending them SIGSEGV, whose handler it replaces with one that records their
// registers and waits; they stay stopped, as the process is meant to end after.
// Async-signal-safe; allocates nothing. False when the file could not be written completely.
bool writeCoreFile(int fd, int signal, const siginfo_t *info, const void *context);

} // namespace platform
