#include "platform/storesave.h"

#include "platform/fileio.h"
#include "platform/filereplace.h"
#include "platform/paths.h"
#include "platform/settingsform.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The folder of a save's copy, and whatever an earlier save killed in it left: the copy, QSettings' lock of it
// and its temporary. Nothing in it is anyone else's, and only this user's saves, under the store's lock, make it.
void removeCopyFolder(const QByteArray &folder)
{
    struct stat st
    {
    };
    if (::lstat(folder.constData(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(folder.constData());
        return;
    }
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *dir = ::fdopendir(fd)) {
            while (const dirent *entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(::dirfd(dir), entry->d_name, 0);
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::rmdir(folder.constData());
}

// Removes the folder when it goes, whatever way the save ends.
class CopyFolder
{
public:
    explicit CopyFolder(const QByteArray &path)
        : m_path(path)
    {
        removeCopyFolder(m_path);
    }
    ~CopyFolder() { removeCopyFolder(m_path); }
    CopyFolder(const CopyFolder &) = delete;
    CopyFolder &operator=(const CopyFolder &) = delete;

    bool make() { return ::mkdir(m_path.constData(), 0700) == 0; }

private:
    const QByteArray m_path;
};

bool writeNewFile(const QByteArray &path, const QByteArray &bytes)
{
    FileDescriptor fd(::open(path.constData(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.valid() && writeAll(fd.get(), bytes.constData(), std::size_t(bytes.size())) && fd.close() == 0;
}

// QLockFile takes "<lock>.rmlock" while it removes a lock that a dead process left, and the same for that one in
// turn: a process killed meanwhile leaves them. While the store's lock is held no one removes it, so they are stale.
void removeStaleRemovalLocks(const QByteArray &lock)
{
    QByteArray name = lock + ".rmlock";
    for (int depth = 0; depth < 16; ++depth, name += ".rmlock") {
        struct stat st
        {
        };
        if (::lstat(name.constData(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(name.constData());
    }
}

} // namespace

bool saveSettingsStore(const QString &fileName, const std::function<void(QSettings &)> &changes, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QFileInfo info(fileName);
    if (!createPrivateFolders(info.absolutePath().toStdWString()))
        return fail(QStringLiteral("its folder cannot be made"));
    QLockFile lock(fileName + QLatin1String(".lock"));
    if (!lock.lock())
        return fail(QStringLiteral("its lock file %1.lock cannot be taken").arg(fileName));
    removeStaleRemovalLocks(QFile::encodeName(fileName + QLatin1String(".lock")));

    QByteArray stored;
    QFile file(fileName);
    struct stat before
    {
    };
    const QByteArray native = QFile::encodeName(fileName);
    // Through a link: one to a file not made yet stands for an empty store.
    const bool existed = ::stat(native.constData(), &before) == 0;
    if (existed) {
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("it cannot be read: ") + file.errorString());
        stored = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return fail(QStringLiteral("it cannot be read: ") + file.errorString());
        file.close();
    }

    // Beside the store, as QSettings writes: its copy, the lock and the temporary it makes to write the copy.
    const QByteArray folder
        = QFile::encodeName(info.absolutePath() + QLatin1String("/.") + info.fileName() + QLatin1String(".save"));
    CopyFolder copyFolder(folder);
    if (!copyFolder.make())
        return fail(QStringLiteral("%1 cannot be made: %2").arg(QFile::decodeName(folder), reason(errno)));
    // QSettings keeps what it parsed of a file by its name: each save's copy has a name of its own in the process.
    static std::atomic<int> serial { 0 };
    const QByteArray copyName = folder + "/store-" + QByteArray::number(++serial) + ".conf";
    if (!writeNewFile(copyName, escapedSettingsForm(stored)))
        return fail(QStringLiteral("%1 cannot be written: %2").arg(QFile::decodeName(copyName), reason(errno)));
    {
        QSettings copy(QFile::decodeName(copyName), QSettings::IniFormat);
        changes(copy);
        copy.sync();
        if (copy.status() != QSettings::NoError)
            return fail(QStringLiteral("%1 cannot be written").arg(QFile::decodeName(copyName)));
    }
    QFile copyFile(QFile::decodeName(copyName));
    if (!copyFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("%1 cannot be read: %2").arg(copyFile.fileName(), copyFile.errorString()));
    const QByteArray written = copyFile.readAll();
    if (copyFile.error() != QFileDevice::NoError)
        return fail(QStringLiteral("%1 cannot be read: %2").arg(copyFile.fileName(), copyFile.errorString()));
    // Owner-only whatever the umask or the file it replaces: the stores hold download addresses, which may carry
    // tokens, and the user's folders.
    int replaceError = 0;
    if (!replaceFile(fileName, written.constData(), std::size_t(written.size()), 0600, &replaceError))
        return fail(QStringLiteral("it cannot be replaced: ") + reason(replaceError));
    // QSettings takes a file of the size and time, to the millisecond, that it last read for unchanged, and the
    // kernel's clock for file times moves in steps of several: a rewrite soon after the last one would go unseen by
    // the QSettings of this process that read that one.
    struct stat after
    {
    };
    const auto milliseconds = [](const timespec &time) { return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000; };
    if (existed && ::stat(native.constData(), &after) == 0
        && milliseconds(after.st_mtim) <= milliseconds(before.st_mtim)) {
        const qint64 next = milliseconds(before.st_mtim) + 1;
        const timespec times[2] = { { 0, UTIME_OMIT }, { time_t(next / 1000), long(next % 1000) * 1000000 } };
        ::utimensat(AT_FDCWD, native.constData(), times, 0);
    }
    return true;
}

} // namespace platform
