#include "platform/namedmutex.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the process has the file open. Its descriptors are followed by stat, which gives device numbers as this
// process sees them; the lock table's device numbers are the file system's own, which differ on some.
bool hasOpen(pid_t pid, const struct stat &file)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (!fds)
        return false;
    bool found = false;
    while (dirent *entry = readdir(fds)) {
        struct stat target
        {
        };
        if (entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &target) == 0
            && sameFile(target, file)) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

// The process that holds the flock on the open file fd, found in the kernel's lock table: lines such as
// "3: FLOCK  ADVISORY  WRITE 4242 fd:01:1311 0 EOF" name the taker's PID and the file's inode; a waiter's line has
// "->" after its number. Of the takers of a lock on that inode number, the one that has this very file open holds
// it. 0 when none does.
pid_t flockHolder(int fd)
{
    struct stat file
    {
    };
    if (fstat(fd, &file) != 0)
        return 0;
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        long long pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK" || pid <= 0)
            continue;
        const size_t colon = where.rfind(':');
        if (colon == std::string::npos || where.compare(colon + 1, std::string::npos, std::to_string(file.st_ino)) != 0)
            continue;
        if (hasOpen(static_cast<pid_t>(pid), file))
            return static_cast<pid_t>(pid);
    }
    return 0;
}

} // namespace

NamedMutex::~NamedMutex()
{
    close();
}

NamedMutex::NamedMutex(NamedMutex &&other) noexcept
    : m_alreadyExisted(other.m_alreadyExisted)
    , m_holderPid(other.m_holderPid)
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
        m_holderPid = other.m_holderPid;
        m_failure = std::move(other.m_failure);
    }
    return *this;
}

bool NamedMutex::create(const std::wstring &name)
{
    close();
    m_alreadyExisted = false;
    m_holderPid = 0;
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
        if (error == EWOULDBLOCK)
            m_holderPid = flockHolder(fd);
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
