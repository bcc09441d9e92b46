#pragma once

#include <cstdint>

// File times as the dump pruning needs them, in seconds since 1970-01-01 00:00 UTC. Async-signal-safe.
namespace platform {

struct FileTimes
{
    // Birth time where the file system keeps it, else the time of the last change of the contents.
    std::int64_t created = 0;
    std::int64_t accessed = 0;
    std::int64_t written = 0;
    std::uint64_t size = 0;
};

// Times and size of an open file; false when the system reports none.
bool fileTimes(int fd, FileTimes *times);

} // namespace platform
