/*
 * Reads an open file's times and size with one statx call on the descriptor itself.
 */
#include "platform/filetime.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform {

bool fileTimes(int fd, FileTimes *times)
{
    struct statx info = {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    times->written = info.stx_mtime.tv_sec;
    times->accessed = info.stx_atime.tv_sec;
    // stx_mask tells whether the file system returned a birth time at all.
    times->created = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : info.stx_mtime.tv_sec;
    times->size = info.stx_size;
    return true;
}

} // namespace platform
