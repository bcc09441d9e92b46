#pragma once

#include <QByteArray>
#include <QString>

// Whole-file reads and writes for tests that look at what the programs left on disk.
namespace testfiles {

// The file's bytes; empty when it cannot be read.
QByteArray read(const QString &path);
// Replaces the file with the bytes; false when it cannot be written.
bool write(const QString &path, const QByteArray &bytes);

// The lock folder of a HOME, where every program of this user with that HOME keeps its locks whatever the XDG
// variables say: <home>/.cache/tmp (home: this process's HOME when empty).
QString userLockFolder(const QString &home = QString());
// The login session's lock folder that the programs use beside it: /run/user/<uid> when it is the user's own folder
// of mode 0700, else empty.
QString sessionLockFolder();

} // namespace testfiles
