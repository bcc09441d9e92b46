#include "platform/namedmutex.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace platform {

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept
    : m_alreadyExisted(other.m_alreadyExisted)
    , m_failure(std::move(other.m_failure))
{
    for (int slot = 0; slot < 2; ++slot)
        m_fds[slot] = std::exchange(other.m_fds[slot], -1);
}

NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept
{
    if (this != &other) {
        close();
        for (int slot = 0; slot < 2; ++slot)
            m_fds[slot] = std::exchange(other.m_fds[slot], -1);
        m_alreadyExisted = other.m_alreadyExisted;
        m_failure = std::move(other.m_failure);
    }
    return *this;
}

bool NamedMutex::create(const std::wstring &name)
{
    close();
    m_alreadyExisted = false;
    m_failure.clear();
    if (name.empty() || name.find(L'/') != std::wstring::npos) {
        m_failure = "the lock name is empty or holds a \"/\"";
        return false;
    }
    // The HOME folder first and always: it is the one that every start with this HOME has.
    const std::wstring homeFolder = homeLockFolder(&m_failure);
    if (!homeFolder.empty() && !lockIn(homeFolder, name, 0))
        return false;
    const std::wstring sessionFolder = sessionLockFolder();
    if (!sessionFolder.empty() && !lockIn(sessionFolder, name, 1))
        return false;
    if (!isHeld() && m_failure.empty())
        m_failure = "no lock folder";
    return isHeld();
}

bool NamedMutex::lockIn(const std::wstring &folder, const std::wstring &name, int slot)
{
    const std::string path = toNativePath(folder + L"/" + name + L".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        addFailure("cannot open " + path + " (" + std::strerror(errno) + ")");
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            close();
            m_alreadyExisted = true;
            return false;
        }
        addFailure("cannot lock " + path + " (" + std::strerror(error) + ")");
        return true;
    }
    m_fds[slot] = fd;
    return true;
}

void NamedMutex::addFailure(const std::string &what)
{
    m_failure += (m_failure.empty() ? "" : "; ") + what;
}

void NamedMutex::close()
{
    for (int &fd : m_fds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

} // namespace platform
