#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// One running process of this user, as the process list shows it.
struct ProcessEntry
{
    pid_t pid = 0;
    // Base name of the process's executable (/proc/PID/exe, else argv[0]); never the 15-character comm text.
    std::wstring exeName;
};

// Lists the processes of the calling user (same real user id), the caller itself left out.
// False when the process list cannot be read at all.
bool listOwnProcesses(std::vector<ProcessEntry> &out);

// Ends a process at once (SIGKILL) without waiting for it to be gone. Refuses the caller itself and processes of
// other users; false when the process was not signalled.
bool terminateProcess(pid_t pid);

} // namespace platform
