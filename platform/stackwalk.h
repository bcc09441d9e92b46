#pragma once

#include <cstddef>
#include <cstdint>

// The stack walk of the crash-dump writer: the frames of the interrupted thread, from a signal handler's context.
namespace platform {

constexpr std::size_t kFrameTextSize = 1024;

struct StackFrameInfo
{
    std::uintptr_t pc = 0;
    // Empty when unknown. The module is the file name of the frame's mapping without folder and without
    // everything from its first "." ("libQt5Core.so.5" -> "libQt5Core").
    char module[kFrameTextSize];
    // Always empty: libunwind's symbol lookup reads the module's file into memory from the heap, which a crash
    // inside malloc leaves unusable; the core carries what gdb needs to name every function.
    char symbol[kFrameTextSize];
};

// Walks the stack of the thread that a signal interrupted (context: the handler's ucontext_t), innermost frame
// first, into frames; returns how many it filled. Async-signal-safe as far as libunwind's local walk is.
std::size_t walkSignalStack(void *context, StackFrameInfo *frames, std::size_t capacity);

} // namespace platform
