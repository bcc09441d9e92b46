#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// One running process of this user, as the process list shows it.
struct ProcessEntry
{
    pid_t pid = 0;
    // Base name of the process's executable (/proc/PID/exe); never the 15-character comm text nor argv[0], which
    // the process chooses itself.
    std::wstring exeName;
};

// Lists the processes of the calling user (same real user id) whose executable can be read, the caller itself
// left out. False when the process list cannot be read at all.
bool listOwnProcesses(std::vector<ProcessEntry> &out);

// Ends at once (SIGKILL), without waiting for them to be gone, the processes of the calling user, the caller
// excepted, whose executable is the file at exePath: the same file by device and inode, so that neither a
// namesake elsewhere nor a process that only calls itself so is hit. Each process is held by a pidfd from the
// moment it is examined, so a PID reused meanwhile is never signalled. False when exePath names no file or the
// process list cannot be read; ended counts the processes signalled.
bool terminateProcessesOf(const std::wstring &exePath, int *ended = nullptr);

} // namespace platform
