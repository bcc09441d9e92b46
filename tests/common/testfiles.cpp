/*
 * Whole-file reads and writes for tests, and the paths of the two lock folders that the programs
 * use.
 */
#include "testfiles.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace testfiles {

QByteArray read(const QString &path)
{
    QFile file(path);
    // An unreadable file and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write returns false but leaves the file already truncated.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QString userLockFolder(const QString &home)
{
    return (home.isEmpty() ? QDir::homePath() : home) + QStringLiteral("/.cache/tmp");
}

QString sessionLockFolder()
{
    const QByteArray runtime = "/run/user/" + QByteArray::number(geteuid());
    struct stat st {};
    // lstat refuses a symlink at that path; the mode must be exactly 0700, with no setuid or
    // sticky bits, and the owner the effective uid.
    if (lstat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
        && (st.st_mode & 07777) == 0700)
        return QString::fromLatin1(runtime);
    return QString();
}

} // namespace testfiles
