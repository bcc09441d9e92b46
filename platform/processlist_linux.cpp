#include "platform/processlist.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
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

bool sendSignal(int pidFd, int signal)
{
    return syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
}

// A pidfd: it keeps naming the one process it was opened for, also after that process is gone and its PID reused.
class PidFd
{
public:
    explicit PidFd(pid_t pid)
        : m_pid(pid)
        , m_fd(openPidFd(pid))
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
    bool signal(int number) const { return sendSignal(m_fd, number); }
    pid_t pid() const { return m_pid; }
    int fd() const { return m_fd; }

private:
    pid_t m_pid;
    int m_fd;
};

using HeldProcesses = std::vector<std::unique_ptr<PidFd>>;
using Clock = std::chrono::steady_clock;

// After SIGKILL a process is gone within milliseconds unless it hangs in the kernel (a dead network file
// system); this long is spent on such a one before it is given up on.
constexpr int kKillWaitMs = 5000;
// A client started while the first ones were ending is ended as well, but not forever.
constexpr int kSignalRounds = 2;

// Holds every process of this user, the caller excepted, that runs the file wanted is the status of.
bool holdProcessesOf(const struct stat &wanted, HeldProcesses &held)
{
    const uid_t user = getuid();
    return forEachOwnProcess([&](pid_t pid, const std::string &folder) {
        // Held first, examined second: if the process examined below is not the one held, the one held is gone
        // and a signal to it fails; a live process held is the one that was examined.
        auto process = std::make_unique<PidFd>(pid);
        if (!process->isOpen())
            return;
        struct stat owner
        {
        };
        struct stat exe
        {
        };
        // stat follows /proc/PID/exe to the very file the process runs, even one removed since. A process that
        // has exited has no executable any more, so a zombie is never held.
        if (stat(folder.c_str(), &owner) != 0 || owner.st_uid != user || stat((folder + "/exe").c_str(), &exe) != 0)
            return;
        if (exe.st_dev != wanted.st_dev || exe.st_ino != wanted.st_ino)
            return;
        held.push_back(std::move(process));
    });
}

// Waits until every held process has exited or the deadline has passed, and lets go of those that exited. A
// pidfd becomes readable when its process exits, whoever its parent is and whether or not it is reaped.
void waitUntilGone(HeldProcesses &held, Clock::time_point deadline)
{
    while (!held.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        std::vector<pollfd> fds;
        for (const auto &process : held)
            fds.push_back(pollfd { process->fd(), POLLIN, 0 });
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno != EINTR)
            return;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents != 0)
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (ready == 0 && left <= 0)
            return;
    }
}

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

bool endProcessesOf(const std::wstring &exePath, int graceMs, EndedProcesses *report)
{
    EndedProcesses done;
    struct stat wanted
    {
    };
    if (exePath.empty() || stat(toNativePath(exePath).c_str(), &wanted) != 0 || !S_ISREG(wanted.st_mode)) {
        if (report)
            *report = done;
        return false;
    }
    // Every round gives its own processes the whole grace: a client started while the first round waited for a
    // stubborn one must still have its time to save. One that SIGKILL did not end in its round is held on to,
    // so that a later round neither asks it again nor counts it twice.
    HeldProcesses unended;
    bool listed = true;
    for (int round = 0; listed && round < kSignalRounds; ++round) {
        HeldProcesses held;
        listed = holdProcessesOf(wanted, held);
        // Pruned after the listing: a PID freed by one that has exited since may already name a new process.
        waitUntilGone(unended, Clock::now());
        held.erase(std::remove_if(held.begin(), held.end(),
                       [&unended](const std::unique_ptr<PidFd> &process) {
                           return std::any_of(unended.begin(), unended.end(),
                               [&process](const std::unique_ptr<PidFd> &old) { return old->pid() == process->pid(); });
                       }),
            held.end());
        if (held.empty())
            break;
        for (const auto &process : held) {
            if (process->signal(SIGTERM))
                ++done.asked;
        }
        waitUntilGone(held, Clock::now() + std::chrono::milliseconds(std::max(graceMs, 0)));
        for (const auto &process : held) {
            if (process->signal(SIGKILL))
                ++done.killed;
        }
        waitUntilGone(held, Clock::now() + std::chrono::milliseconds(kKillWaitMs));
        for (auto &process : held)
            unended.push_back(std::move(process));
    }
    HeldProcesses left;
    listed = holdProcessesOf(wanted, left) && listed;
    // Two live processes never share a PID: with the exited ones of both let go, a PID that a process held since
    // its round shares with one found now names that very process.
    waitUntilGone(unended, Clock::now());
    waitUntilGone(left, Clock::now());
    for (const auto &process : left) {
        const bool signalled = std::any_of(unended.begin(), unended.end(),
            [&process](const std::unique_ptr<PidFd> &old) { return old->pid() == process->pid(); });
        (signalled ? done.remaining : done.startedMeanwhile).push_back(process->pid());
    }
    if (report)
        *report = std::move(done);
    return listed;
}

} // namespace platform
