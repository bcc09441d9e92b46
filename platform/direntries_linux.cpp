/*
 * Lists a folder by reading raw getdents64 records into the object's fixed buffer, refilling it
 * once every record in it has been handed out.
 */
#include "platform/direntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

DirectoryEntries::DirectoryEntries(const char *path)
    : m_fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
}

DirectoryEntries::~DirectoryEntries()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

const char *DirectoryEntries::next()
{
    if (m_fd < 0)
        return nullptr;
    if (m_position >= m_got) {
        m_got = syscall(SYS_getdents64, m_fd, m_buffer, sizeof(m_buffer));
        m_position = 0;
        // Zero is the end of the folder and -1 an error; either gives nullptr.
        if (m_got <= 0)
            return nullptr;
    }
    const auto *entry = reinterpret_cast<const struct dirent64 *>(m_buffer + m_position);
    m_position += entry->d_reclen;
    return entry->d_name;
}

} // namespace platform
