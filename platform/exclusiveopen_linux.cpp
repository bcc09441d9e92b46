/*
 * Opens a file only when no other process holds it, testing with a write lease, and creates files
 * by unlinking and then creating exclusively.
 */
#include "platform/exclusiveopen.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int openUnshared(const char *path)
{
    int fd;
    do {
        // O_NONBLOCK makes the open fail rather than wait on a FIFO or on another process's lease.
        fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    // A write lease is granted only while no other descriptor of the file is open anywhere.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN || errno == EBUSY) {
        close(fd);
        return -1;
    }
    return fd;
}

int createFreshFile(const char *path)
{
    if (unlink(path) != 0 && errno != ENOENT)
        return -1;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace platform
