/*
 * Resolves the program's folders from HOME, the XDG variables, the password database and
 * /proc/self, and wraps the POSIX calls that create, test, copy and delete files. Paths pass
 * between the callers' wide texts and UTF-8 native names through Qt's conversions. Folders made
 * for temporaries and lock files get mode 0700 and are checked with lstat to be real folders of
 * the effective user.
 */
#include "platform/paths.h"

#include <QFile>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) : std::string();
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under HOME.
std::string xdgFolder(const char *variable, const char *fallbackUnderHome)
{
    const char *value = std::getenv(variable);
    // A relative value is ignored, and the fallback under HOME is used instead.
    if (value && value[0] == '/')
        return value;
    const std::string home = homeFolder();
    if (home.empty())
        return std::string();
    return home + "/" + fallbackUnderHome;
}

// Tries mkdir on every prefix that ends before a "/" and then on the whole path, so "/a/b" tries
// "/a" and then "/a/b". EEXIST counts as success, so the mode reaches only the levels created
// here, as the umask allows.
bool makeFolders(const std::string &path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty())
            continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The permission bits of a real folder (not a link) of this user, or -1 for anything else.
int ownFolderMode(const std::string &path)
{
    struct stat st {};
    // lstat rather than stat, so that a symbolic link to a folder is refused, as is a folder owned
    // by another user.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A folder that only this user may write into, or nothing.
bool isPrivateFolder(const std::string &path)
{
    const int mode = ownFolderMode(path);
    return mode >= 0 && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder the system's login manager makes for each user, named by the user's number.
const char *const kUserRuntimeRoot = "/run/user/";

} // namespace

std::string toNativePath(const std::wstring &path)
{
    return QString::fromStdWString(path).toStdString();
}

std::wstring fromNativePath(const std::string &path)
{
    return QString::fromStdString(path).toStdWString();
}

std::wstring executablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::wstring();
    return fromNativePath(std::string(buffer, static_cast<size_t>(length)));
}

std::wstring executableFolder()
{
    std::wstring path = executablePath();
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return std::wstring();
    // A file right under the root keeps "/" as its folder: "/prog" gives "/", and "/usr/bin/prog"
    // gives "/usr/bin".
    path.resize(slash == 0 ? 1 : slash);
    return path;
}

std::wstring privateTempFolder()
{
    const std::string cache = xdgFolder("XDG_CACHE_HOME", ".cache");
    if (cache.empty())
        return std::wstring();
    const std::string folder = cache + "/tmp";
    // The cache folder and its parents are made first. A tmp folder that already exists is
    // accepted here and must then pass the owner and write check.
    if (!makeFolders(cache, 0700))
        return std::wstring();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::wstring();
    if (!isPrivateFolder(folder))
        return std::wstring();
    return fromNativePath(folder + "/");
}

std::wstring appDataFolder()
{
    return fromNativePath(xdgFolder("XDG_DATA_HOME", ".local/share"));
}

std::wstring homeLockFolder(std::string *failure)
{
    std::string home = homeFolder();
    // A relative HOME is treated like an unset one; the password database's home of the effective
    // user replaces it and must itself be absolute.
    if (home.empty() || home[0] != '/') {
        const struct passwd *entry = getpwuid(geteuid());
        home = entry && entry->pw_dir && entry->pw_dir[0] == '/' ? std::string(entry->pw_dir) : std::string();
    }
    if (home.empty()) {
        if (failure)
            *failure = "no home folder (HOME is not an absolute path and the user has none)";
        return std::wstring();
    }
    const std::string folder = home + "/.cache/tmp";
    std::string reason;
    if (!makeFolders(folder, 0700))
        reason = std::string("cannot be created (") + std::strerror(errno) + ")";
    else if (!isPrivateFolder(folder))
        reason = "is not a private folder of this user";
    if (reason.empty())
        return fromNativePath(folder);
    if (failure)
        *failure = "the folder " + folder + " " + reason;
    return std::wstring();
}

std::wstring sessionLockFolder()
{
    const std::string userRuntime = kUserRuntimeRoot + std::to_string(geteuid());
    // Only a mode of exactly 0700 is accepted, which is stricter than isPrivateFolder: a folder
    // that others may read is refused too.
    return ownFolderMode(userRuntime) == 0700 ? fromNativePath(userRuntime) : std::wstring();
}

bool fileExists(const std::wstring &path)
{
    struct stat st {};
    return !path.empty() && stat(toNativePath(path).c_str(), &st) == 0;
}

bool folderExists(const std::wstring &path)
{
    struct stat st {};
    return !path.empty() && stat(toNativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createPrivateFolders(const std::wstring &path)
{
    const std::string native = toNativePath(path);
    if (native.empty())
        return false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = native.find('/', pos + 1);
        const std::string partial = native.substr(0, pos);
        if (partial.empty() || partial == "/")
            continue;
        // Only the levels created here get the chmod; existing ones keep their mode, and any mkdir
        // error other than EEXIST ends the walk.
        if (mkdir(partial.c_str(), 0700) == 0) {
            // Explicitly, so that no umask takes the owner's own rights away.
            if (chmod(partial.c_str(), 0700) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // The result rests on this final check, so a path whose last part is a file and not a folder
    // gives false.
    return folderExists(path);
}

bool createDirectory(const std::wstring &path)
{
    return !path.empty() && mkdir(toNativePath(path).c_str(), 0700) == 0;
}

bool copyFile(const std::wstring &from, const std::wstring &to)
{
    const QString source = QString::fromStdWString(from);
    const QString target = QString::fromStdWString(to);
    if (!QFile::exists(source))
        return false;
    // Copy to a sibling and rename, so a reader never sees half a file and a running target is not rewritten.
    const QString partial = target + QStringLiteral(".part");
    // A leftover .part file from an earlier copy is removed first, because QFile::copy does not
    // overwrite an existing file.
    QFile::remove(partial);
    if (!QFile::copy(source, partial))
        return false;
    // std::rename puts the copy in the target's place in one step on the same file system; on
    // failure the partial copy is removed and the target stays as it was.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(target).constData()) != 0) {
        QFile::remove(partial);
        return false;
    }
    return true;
}

bool deleteFile(const std::wstring &path)
{
    return !path.empty() && unlink(toNativePath(path).c_str()) == 0;
}

} // namespace platform
