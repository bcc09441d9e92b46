#include "platform/namedmutex.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

// The device that the kernel's tables give for the file open at fd: the device of its file system as the mount
// table names it, which is not always the st_dev that stat gives (a btrfs subvolume has a device of its own).
bool mountDevice(int fd, dev_t *device)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long long mountId = -1;
    while (info >> key) {
        if (key == "mnt_id:") {
            info >> mountId;
            break;
        }
    }
    if (mountId < 0)
        return false;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // "36 35 98:0 /mnt1 /mnt/parent ...": mount id, parent id, major:minor in decimal.
        std::istringstream fields(line);
        long long id = -1, parent = -1;
        unsigned int major = 0, minor = 0;
        char colon = 0;
        if (fields >> id >> parent >> major >> colon >> minor && colon == ':' && id == mountId) {
            *device = makedev(major, minor);
            return true;
        }
    }
    return false;
}

// The process that holds the flock on the open file fd, found in the kernel's lock table. Of the takers of a lock
// on that very file, the one that has it open holds it (a taker's descriptor may have passed to a child). 0 when
// none does.
pid_t flockHolder(int fd)
{
    struct stat file
    {
    };
    if (fstat(fd, &file) != 0)
        return 0;
    std::vector<dev_t> devices { file.st_dev };
    dev_t mounted = 0;
    if (mountDevice(fd, &mounted) && mounted != file.st_dev)
        devices.push_back(mounted);
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        const pid_t pid = flockTakerIn(line, file.st_ino, devices);
        if (pid > 0 && hasOpen(pid, file))
            return pid;
    }
    return 0;
}

} // namespace

pid_t flockTakerIn(const std::string &line, ino_t inode, const std::vector<dev_t> &devices)
{
    // "3: FLOCK  ADVISORY  WRITE 4242 fe:01:1311 0 EOF": the taker's PID, then the device's major and minor
    // number in hexadecimal and the inode number; a waiter's line has "->" after its number.
    std::istringstream fields(line);
    std::string number, kind, advisory, access, where;
    long long pid = 0;
    if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK" || pid <= 0)
        return 0;
    unsigned int major = 0, minor = 0;
    unsigned long long lockedInode = 0;
    char rest = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu%c", &major, &minor, &lockedInode, &rest) != 3 || lockedInode != inode)
        return 0;
    for (const dev_t device : devices) {
        if (::major(device) == major && ::minor(device) == minor)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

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
