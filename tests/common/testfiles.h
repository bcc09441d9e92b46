#pragma once

#include <QByteArray>
#include <QString>

// Whole-file reads and writes for tests that look at what the programs left on disk.
namespace testfiles {

// The file's bytes; empty when it cannot be read.
QByteArray read(const QString &path);
// Replaces the file with the bytes; false when it cannot be written.
bool write(const QString &path, const QByteArray &bytes);

// Where every program of this user keeps its locks, whatever XDG_RUNTIME_DIR says: /run/user/<uid> when it is the
// user's own folder of mode 0700, else <cacheHome>/tmp (cacheHome: $XDG_CACHE_HOME, ~/.cache when empty).
QString userLockFolder(const QString &cacheHome = QString());

} // namespace testfiles
