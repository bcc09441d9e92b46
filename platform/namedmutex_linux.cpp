#include "platform/namedmutex.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept
    : m_fd(other.m_fd)
    , m_alreadyExisted(other.m_alreadyExisted)
{
    other.m_fd = -1;
}

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_alreadyExisted = other.m_alreadyExisted;
        other.m_fd = -1;
    }
    return *this;
}

bool NamedMutex::create(const std::wstring &name)
{
    close();
    m_alreadyExisted = false;
    const std::wstring folder = runtimeFolder();
    if (folder.empty() || name.empty() || name.find(L'/') != std::wstring::npos)
        return false;
    const std::string path = toNativePath(folder + L"/" + name + L".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_alreadyExisted = (errno == EWOULDBLOCK);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void NamedMutex::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace platform
