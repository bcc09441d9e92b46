#pragma once

#include <string>

namespace platform {

enum class WindowMode {
    // A started program opens its own windows, if any, so a start has no hidden or shown form here. The flag
    // stays in the interface so callers keep saying what they mean.
    Hidden,
    Shown
};

struct StartResult
{
    bool started = false;
    int startError = 0; // the errno of a start that failed
    int exitCode = -1; // only when waited for; -1 when the child did not exit normally
    int exitSignal = 0; // only when waited for: the signal that ended the child, 0 when it exited
};

// Starts the file with the parameter text as its one argument ("" gives none), in the caller's working folder.
// When wait is true, blocks until the child ends and reports its exit code; otherwise the child is reaped in the
// background so that it never stays a zombie.
StartResult startProcess(const std::wstring &file, const std::wstring &parameters, WindowMode mode, bool wait);

} // namespace platform
