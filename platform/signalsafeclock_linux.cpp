/*
 * Gives wall-clock local time without calling localtime inside a signal handler.
 * prepareLocalTimeTable samples the zone's offset once per day for 400 days and bisects each day
 * where the offset moved, which fills a small table of changes. localTimeAt picks the last change
 * at or before an instant and adds its offset. civilTimeFromSeconds then turns the sum into a date
 * by integer arithmetic alone. The table must be filled before a handler reads it, since the
 * handler takes no lock.
 */
#include "platform/signalsafeclock.h"

#include <ctime>

namespace platform {
namespace {

// One table entry: from the UTC second fromUtc onward, local time is UTC plus offsetSeconds.
struct OffsetChange
{
    std::int64_t fromUtc;
    long offsetSeconds;
};

constexpr int kMaxChanges = 16;
constexpr int kDaysAhead = 400;
OffsetChange g_changes[kMaxChanges];
// Entries are stored in ascending fromUtc order. When the count is 0, localTimeAt falls back to
// UTC.
int g_changeCount = 0;

// Returns 0, meaning UTC, when localtime_r cannot convert the instant.
long offsetAt(std::int64_t utc)
{
    const time_t t = static_cast<time_t>(utc);
    struct tm local = {};
    if (!localtime_r(&t, &local))
        return 0;
    return local.tm_gmtoff;
}

} // namespace

void prepareLocalTimeTable()
{
    tzset();
    const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
    int count = 0;
    // Backwards from now too: a table entry must cover the present even when no change lies ahead.
    g_changes[count++] = { INT64_MIN, offsetAt(now) };
    long previous = g_changes[0].offsetSeconds;
    // Stops early once the 16 slots are full. Later changes are then not recorded.
    for (int day = 1; day <= kDaysAhead && count < kMaxChanges; ++day) {
        std::int64_t high = now + std::int64_t(day) * 86400;
        const long offset = offsetAt(high);
        if (offset == previous)
            continue;
        std::int64_t low = high - 86400; // offsetAt(low) == previous, offsetAt(high) == offset
        // Bisects until low and high are adjacent seconds, so high is the first second with the
        // new offset.
        while (high - low > 1) {
            const std::int64_t middle = low + (high - low) / 2;
            if (offsetAt(middle) == previous)
                low = middle;
            else
                high = middle;
        }
        g_changes[count++] = { high, offset };
        previous = offset;
    }
    g_changeCount = count;
}

std::int64_t currentUtcSeconds()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

CivilTime civilTimeFromSeconds(std::int64_t seconds)
{
    // Division truncates toward zero, so a negative remainder is moved into the previous day. For
    // example, -1 gives days -1 and rest 86399, which is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days to a proleptic Gregorian date (the era-based method of Howard Hinnant's date algorithms).
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime civil;
    civil.day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    civil.month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    civil.year = int(yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0));
    civil.hour = int(rest / 3600);
    civil.minute = int(rest % 3600 / 60);
    civil.second = int(rest % 60);
    return civil;
}

CivilTime localTimeAt(std::int64_t utcSeconds)
{
    long offset = 0;
    // Relies on the ascending order, so the last entry not after utcSeconds wins.
    for (int i = 0; i < g_changeCount; ++i) {
        if (g_changes[i].fromUtc <= utcSeconds)
            offset = g_changes[i].offsetSeconds;
    }
    return civilTimeFromSeconds(utcSeconds + offset);
}

} // namespace platform
