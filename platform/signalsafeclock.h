#pragma once

#include <cstdint>

// Wall-clock time for code that runs in a signal handler, where localtime (which locks and may read the zone
// files) must not be called: the zone's offsets for the coming year are worked out beforehand.
namespace platform {

struct CivilTime
{
    int year = 1970;
    int month = 1; // 1-12
    int day = 1; // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Records the local zone's offsets from now over the next 400 days, so that daylight-saving changes during a
// long-running session still give the right local time. Not async-signal-safe; call at start-up.
void prepareLocalTimeTable();

// Seconds since 1970-01-01 00:00 UTC. Async-signal-safe.
std::int64_t currentUtcSeconds();

// The local time at a UTC instant from the prepared table (UTC when it was never prepared). Async-signal-safe.
CivilTime localTimeAt(std::int64_t utcSeconds);

// The calendar date and time of a count of seconds since 1970-01-01 00:00 (no zone applied). Async-signal-safe.
CivilTime civilTimeFromSeconds(std::int64_t seconds);

} // namespace platform
