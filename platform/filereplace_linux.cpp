#include "platform/filereplace.h"

#include "platform/fileio.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

// ".quorvel.ini.1234.tmp": the temporary of a save by process 1234. The process id tells whether it is still at work.
std::string temporaryName(const std::string &base, pid_t pid)
{
    return "." + base + "." + std::to_string(pid) + ".tmp";
}

// Whether a name in the folder is a temporary that a save of base by another process left behind: of the form that
// temporaryName() gives, for a process that is gone. Nothing else is taken for ours, whatever its name: a user's
// ".quorvel.ini.bak001" or ".QuorvelClient.conf.Backup" is as likely as a temporary of any other form.
bool isStaleTemporary(const std::string &name, const std::string &base)
{
    const std::string prefix = "." + base + ".";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string rest = name.substr(prefix.size());
    const std::string suffix = ".tmp";
    if (rest.size() <= suffix.size() || rest.size() > suffix.size() + 10
        || rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = rest.substr(0, rest.size() - suffix.size());
    if (digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long pid = std::stoll(digits);
    if (pid > std::numeric_limits<pid_t>::max() || pid == ::getpid())
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// An interrupted save leaves a whole copy of the file, saved logins and all, beside it: remove ours, and only ours
// (regular files of this user with one link), whatever else lies in the folder.
void removeStaleTemporaries(const std::string &folder, const std::string &base)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const uid_t self = ::geteuid();
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] != '.' || !isStaleTemporary(name, base))
            continue;
        struct stat st
        {
        };
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == self && st.st_nlink == 1)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
    ::closedir(dir);
}

} // namespace

bool replaceFile(const QString &path, const char *data, std::size_t size, int mode, int *error)
{
    const auto fail = [error](int reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (path.isEmpty())
        return fail(ENOENT);
    QString target = path;
    const QFileInfo info(target);
    if (info.isSymLink()) {
        // A link to a file not made yet (a store kept in a folder of dotfiles) gets that file, as a link to an
        // existing one gets its contents replaced; a loop of links or a missing folder fails.
        target = info.canonicalFilePath();
        QFileInfo hop = info;
        for (int hops = 0; target.isEmpty() && hop.isSymLink() && hops < kMaxLinkHops; ++hops) {
            hop = QFileInfo(hop.symLinkTarget());
            if (!hop.isSymLink())
                target = hop.absoluteFilePath();
        }
        if (target.isEmpty())
            return fail(ENOENT);
    }
    const std::string native = QFile::encodeName(target).toStdString();
    const std::size_t slash = native.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : native.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? native : native.substr(slash + 1);

    struct stat st
    {
    };
    const bool existed = ::stat(native.c_str(), &st) == 0;
    if (existed) {
        if (!S_ISREG(st.st_mode))
            return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        if (::access(native.c_str(), W_OK) != 0)
            return fail(EACCES);
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    if (mode == kKeepFileMode && existed)
        mode = int(st.st_mode & 0777);
    // Owner-only until the mode is set; a new file that is to keep its mode gets 0666 less the umask, as any new
    // file does.
    const mode_t createMode = mode == kKeepFileMode ? 0666 : 0600;

    removeStaleTemporaries(folder, base);

    const std::string tempPath = folder + temporaryName(base, ::getpid());
    bool named = false;
    FileDescriptor fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, createMode));
    if (!fd.valid()) {
        // File systems without unnamed files: a named temporary, which the next save removes if we are killed.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return fail(errno);
        ::unlink(tempPath.c_str());
        fd.reset(::open(tempPath.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, createMode));
        if (!fd.valid())
            return fail(errno);
        named = true;
    }
    const auto abandon = [&](int reason) {
        if (named)
            ::unlink(tempPath.c_str());
        return fail(reason);
    };
    if ((mode != kKeepFileMode && fchmod(fd.get(), mode_t(mode)) != 0) || !writeAll(fd.get(), data, size)
        || fdatasync(fd.get()) != 0)
        return abandon(errno);
    if (!named) {
        // The file gets a name only once it is complete; a kill before this point leaves nothing behind.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno == EEXIST) {
            // Left by an earlier process that had our process id.
            ::unlink(tempPath.c_str());
            linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPath.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (linked != 0)
            return fail(errno);
        named = true;
    }
    if (fd.close() != 0)
        return abandon(errno);
    if (std::rename(tempPath.c_str(), native.c_str()) != 0)
        return abandon(errno);
    // The rename itself reaches the disk with the folder; a failure here leaves a whole file, old or new.
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        ::fsync(dir.get());
    return true;
}

} // namespace platform
