#include "platform/processlist.h"

#include "platform/paths.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel marks a replaced or removed executable this way; an installer that replaced the client's file
// must not hide the old process from the list.
std::string withoutDeletedMark(std::string path)
{
    static const std::string mark = " (deleted)";
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        path.resize(path.size() - mark.size());
    return path;
}

bool isNumber(const char *text)
{
    if (!*text)
        return false;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9')
            return false;
    }
    return true;
}

// Calls visit(pid, "/proc/PID") for every process of this user but the caller.
template<typename Visit> bool forEachOwnProcess(Visit visit)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    const pid_t self = getpid();
    const uid_t user = getuid();
    while (dirent *entry = readdir(proc)) {
        if (!isNumber(entry->d_name))
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (pid == self)
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat st
        {
        };
        if (stat(folder.c_str(), &st) != 0 || st.st_uid != user)
            continue;
        visit(pid, folder);
    }
    closedir(proc);
    return true;
}

// Through syscall(): glibc 2.36 declares its wrappers without C linkage for C++.
int openPidFd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool sendKill(int pidFd)
{
    return syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0) == 0;
}

// A pidfd: it keeps naming the one process it was opened for, also after that process is gone and its PID reused.
class PidFd
{
public:
    explicit PidFd(pid_t pid)
        : m_fd(openPidFd(pid))
    {
    }
    ~PidFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    PidFd(const PidFd &) = delete;
    PidFd &operator=(const PidFd &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    bool kill() const { return sendKill(m_fd); }

private:
    int m_fd;
};

} // namespace

bool listOwnProcesses(std::vector<ProcessEntry> &out)
{
    return forEachOwnProcess([&out](pid_t pid, const std::string &folder) {
        char target[PATH_MAX];
        const ssize_t length = readlink((folder + "/exe").c_str(), target, sizeof target - 1);
        if (length <= 0)
            return;
        const std::string name = baseName(withoutDeletedMark(std::string(target, static_cast<size_t>(length))));
        out.push_back(ProcessEntry { pid, fromNativePath(name) });
    });
}

bool terminateProcessesOf(const std::wstring &exePath, int *ended)
{
    if (ended)
        *ended = 0;
    struct stat wanted
    {
    };
    if (exePath.empty() || stat(toNativePath(exePath).c_str(), &wanted) != 0 || !S_ISREG(wanted.st_mode))
        return false;
    const uid_t user = getuid();
    return forEachOwnProcess([&](pid_t pid, const std::string &folder) {
        // Held first, examined second: if the process examined below is not the one held, the one held is gone
        // and the signal fails; a live process held is the one that was examined.
        const PidFd process(pid);
        if (!process.isOpen())
            return;
        struct stat owner
        {
        };
        struct stat exe
        {
        };
        // stat follows /proc/PID/exe to the very file the process runs, even one removed since.
        if (stat(folder.c_str(), &owner) != 0 || owner.st_uid != user || stat((folder + "/exe").c_str(), &exe) != 0)
            return;
        if (exe.st_dev != wanted.st_dev || exe.st_ino != wanted.st_ino)
            return;
        if (process.kill() && ended)
            ++*ended;
    });
}

} // namespace platform
