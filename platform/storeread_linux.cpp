#include "platform/storeread.h"

#include "platform/fileio.h"
#include "platform/settingsform.h"

#include <QFile>
#include <QSettings>

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

QByteArray storeBytes(const QString &fileName, bool *read)
{
    QFile file(fileName);
    // Through a link: one to a file not made yet stands for an empty store.
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(fileName).constData(), &st) != 0) {
        *read = true;
        return QByteArray();
    }
    *read = file.open(QIODevice::ReadOnly);
    const QByteArray bytes = *read ? file.readAll() : QByteArray();
    *read = *read && file.error() == QFileDevice::NoError;
    return bytes;
}

// A file in memory with the bytes, named by its descriptor; -1 when none can be made.
int memoryCopy(const QByteArray &bytes)
{
    const int fd = ::memfd_create("quorvel-store", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (!writeAll(fd, bytes.constData(), std::size_t(bytes.size())))
        return fail();
    // QSettings keeps what it parsed of a file by its name and takes a file of the same size and time, to the
    // millisecond, for unchanged: a later copy may get the same descriptor, so each gets a time of its own.
    static std::atomic<long long> serial { 0 };
    const long long mine = ++serial;
    const timespec times[2] = { { 0, UTIME_OMIT }, { time_t(mine / 1000), long(mine % 1000) * 1000000 } };
    if (::futimens(fd, times) != 0)
        return fail();
    return fd;
}

} // namespace

void StoreCopyCloser::operator()(QSettings *settings) const
{
    delete settings;
    if (copy >= 0)
        ::close(copy);
}

StoreSettings openSettingsStore(const QString &fileName)
{
    bool read = false;
    const QByteArray bytes = storeBytes(fileName, &read);
    const QByteArray escaped = escapedSettingsForm(bytes);
    if (read && escaped != bytes) {
        const int copy = memoryCopy(escaped);
        if (copy >= 0) {
            const QString name = QStringLiteral("/proc/self/fd/") + QString::number(copy);
            return StoreSettings(new QSettings(name, QSettings::IniFormat), StoreCopyCloser { copy });
        }
    }
    return StoreSettings(new QSettings(fileName, QSettings::IniFormat), StoreCopyCloser {});
}

} // namespace platform
