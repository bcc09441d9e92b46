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

// What endProcessesOf did.
struct EndedProcesses
{
    int asked = 0; // sent SIGTERM
    int killed = 0; // of those, sent SIGKILL after the grace time
    // Sent SIGTERM and SIGKILL and still running when the call returned: SIGKILL did not end it in time.
    std::vector<pid_t> remaining;
    // Started after the last round had listed its processes: sent nothing, and running when the call returned.
    std::vector<pid_t> startedMeanwhile;
};

// Ends the processes of the calling user, the caller excepted, whose executable is the file at exePath: the same
// file by device and inode, so that neither a namesake elsewhere nor a process that only calls itself so is hit.
// Each gets SIGTERM, so that it can save its work; the call then waits until every one is gone, at most graceMs,
// sends SIGKILL to the rest and waits for them a little longer. Processes of that file started meanwhile are met
// by one more such round, with the whole grace of their own; one asked before is not asked again. The report tells
// a process that was sent both signals and still runs from one that started after the last round. A process
// counts as gone once it has exited: a zombie holds no file and runs no code, even when its parent never reaps it.
// Each process is held by a pidfd from the moment it is examined, so a PID reused meanwhile is never signalled.
// False when exePath names no file or the process list cannot be read; report, when given, says what was done and
// what still runs.
bool endProcessesOf(const std::wstring &exePath, int graceMs, EndedProcesses *report = nullptr);

} // namespace platform
