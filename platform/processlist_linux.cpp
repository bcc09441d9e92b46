#include "platform/processlist.h"

#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string baseName(std::string path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel marks a replaced or removed executable this way; an installer that replaced the client's file
// must not hide the old process from us.
std::string withoutDeletedMark(std::string path)
{
    static const std::string mark = " (deleted)";
    if (path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0)
        path.resize(path.size() - mark.size());
    return path;
}

std::string readExeName(const std::string &procFolder)
{
    char target[PATH_MAX];
    const ssize_t length = readlink((procFolder + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0)
        return baseName(withoutDeletedMark(std::string(target, static_cast<size_t>(length))));

    // Without access to exe (kernel threads, some zombies) fall back on argv[0].
    const int fd = open((procFolder + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buffer[PATH_MAX];
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got <= 0)
        return std::string();
    buffer[got] = '\0';
    return baseName(buffer);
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

bool ownedByUs(pid_t pid)
{
    struct stat st
    {
    };
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
}

} // namespace

bool listOwnProcesses(std::vector<ProcessEntry> &out)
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
        const std::string name = readExeName(folder);
        if (name.empty())
            continue;
        out.push_back(ProcessEntry { pid, fromNativePath(name) });
    }
    closedir(proc);
    return true;
}

bool terminateProcess(pid_t pid)
{
    if (pid <= 0 || pid == getpid() || !ownedByUs(pid))
        return false;
    return kill(pid, SIGKILL) == 0;
}

} // namespace platform
