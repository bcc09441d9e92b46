/*
 * Removes the regular files that this process holds open for writing and whose base name begins
 * with a prefix, found through the links in /proc/self/fd, and counts them. Each link and its
 * target are read into fixed-size buffers.
 */
#include "platform/openfiles.h"

#include "platform/direntries.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int removeOwnOpenFiles(const char *namePrefix)
{
    const size_t prefixLength = std::strlen(namePrefix);
    if (prefixLength == 0)
        return 0;
    int removed = 0;
    DirectoryEntries entries("/proc/self/fd");
    while (const char *name = entries.next()) {
        char *end = nullptr;
        const long fd = std::strtol(name, &end, 10);
        // Entries that are not a whole decimal number in int range, such as "." and "..", are
        // skipped.
        if (end == name || *end != '\0' || fd < 0 || fd > INT_MAX)
            continue;
        const int flags = ::fcntl(int(fd), F_GETFL);
        struct stat st = {};
        // Read-only descriptors, files that are not regular and files already unlinked (no links
        // left) are left alone.
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(int(fd), &st) != 0 || !S_ISREG(st.st_mode)
            || st.st_nlink == 0)
            continue;
        char link[32];
        char path[PATH_MAX];
        std::strcpy(link, "/proc/self/fd/");
        std::strncat(link, name, sizeof link - std::strlen(link) - 1);
        const ssize_t length = ::readlink(link, path, sizeof path - 1);
        if (length <= 0)
            continue;
        path[length] = '\0';
        const char *slash = std::strrchr(path, '/');
        const char *base = slash ? slash + 1 : path;
        // Only the base name is compared: for "/work/app-1.log" and the prefix "app-", the base
        // "app-1.log" matches.
        if (std::strncmp(base, namePrefix, prefixLength) != 0)
            continue;
        // The link names the file as it was opened; only the very file behind the descriptor goes.
        struct stat named = {};
        if (::lstat(path, &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            continue;
        if (::unlink(path) == 0)
            ++removed;
    }
    return removed;
}

} // namespace platform
