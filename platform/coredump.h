#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// An ELF core file of the running process, written from inside a fatal-signal handler, that gdb loads with the
// executable: every thread (with the registers of each thread that could be stopped, the faulting thread's from
// the signal context), the process notes (status, process info, signal info, auxiliary vector, mapped files,
// floating-point registers) and the memory the kernel's default core filter would keep: private and anonymous
// mappings whole, file mappings only where written to, plus the first page of each mapped ELF file.
namespace platform {

// Takes the core's bytes in file order, so that the writer can hand them straight to a compressor instead of a
// file that must be read back. Both calls run inside the signal handler: they must be async-signal-safe.
class CoreSink
{
public:
    // data is readable memory of the writer's own; false ends the core as failed.
    virtual bool write(const void *data, std::size_t length) = 0;
    // A run of zero bytes (most of a core: memory reserved and never touched).
    virtual bool zeros(std::uint64_t length) = 0;

protected:
    ~CoreSink() = default;
};

// Reserves the writer's working memory. Not async-signal-safe: call once at start-up. False when it failed;
// writeCore then fails too.
bool prepareCoreDump();

// Writes the core into sink from the handler of signal (info and context as the handler got them).
// Stops the other threads by sending them SIGSEGV, whose handler it replaces with one that records their
// registers and waits; they stay stopped, as the process is meant to end after.
// Async-signal-safe; allocates nothing. False when the sink failed or the core came out short.
bool writeCore(CoreSink &sink, int signal, const siginfo_t *info, const void *context);

} // namespace platform
