#pragma once

#include <QString>
#include <QStringList>

// A small file system for one run of a program: a tmpfs mounted at a folder in a mount namespace of the run's own,
// so that nobody else sees it and it goes with the run. It needs the right to mount one (root, or a user namespace
// where the system allows them).
namespace smallfs {

// The program and arguments to start in place of a program, whose path follows them: the program then runs with a
// tmpfs of the mount options at folder, holding a file kFiller of fillerSize bytes, and what the tmpfs held is
// copied into copyTo when it ends. Ending the wrapper with SIGTERM kills the program and still copies. Empty when no
// such file system can be mounted here; refused then says why.
QStringList wrapper(
    const QString &mountOptions, const QString &folder, qint64 fillerSize, const QString &copyTo, QString *refused);

// The name of the filler in the folder.
inline constexpr const char *kFiller = "filler";

} // namespace smallfs
