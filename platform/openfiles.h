#pragma once

// The files that this process itself holds open, found through /proc/self/fd. No allocation, so that an exit
// handler may call it while the rest of the program is being torn down.
namespace platform {

// Removes every regular file that this process holds open for writing and whose name (the last component of its
// path) begins with namePrefix; returns how many it removed. Files of other processes are never looked at.
int removeOwnOpenFiles(const char *namePrefix);

} // namespace platform
