/*
 * Writes a whole buffer through repeated write calls, and owns one descriptor so that it is closed
 * once.
 */
#include "platform/fileio.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

bool writeAll(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, p, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, else the loop would never end.
        if (written <= 0)
            return false;
        p += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

FileDescriptor::FileDescriptor(int fd)
    : m_fd(fd)
{
}

FileDescriptor::~FileDescriptor()
{
    close();
}

void FileDescriptor::reset(int fd)
{
    close();
    m_fd = fd;
}

int FileDescriptor::close()
{
    if (m_fd < 0)
        return 0;
    const int result = ::close(m_fd);
    // Cleared even when close fails, so that a later call never closes it again.
    m_fd = -1;
    return result;
}

} // namespace platform
