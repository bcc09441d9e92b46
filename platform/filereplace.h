#pragma once

#include <QString>

#include <cstddef>

// Replacing a file's contents whole: the bytes go to a temporary file beside it, which reaches the disk and then
// is renamed over the file, so that a crash or a full disk leaves the old file or the new one, never a torn one.
// The temporary has no name until it is complete where the file system allows (else ".<name>.<pid>.tmp"), and
// temporaries of that form that interrupted replacements left behind are removed; no other file beside it is.
namespace platform {

// The permission bits of the replaced file: those of the file it replaces (a new file gets 0666 less the umask).
inline constexpr int kKeepFileMode = -1;

// Writes size bytes as the whole file at path. A symbolic link at path stays a link: the file it names is replaced,
// or made when it does not exist yet. mode is the file's permission bits, set explicitly so that neither the umask
// nor the old file decides them, or kKeepFileMode. False on any failure, the file then being as it was, with the
// reason as an errno value in *error: ENOENT for a missing folder or a loop of links, EISDIR for a folder, EINVAL
// for another kind of file, EACCES for a file that this user may not write.
bool replaceFile(const QString &path, const char *data, std::size_t size, int mode, int *error = nullptr);

} // namespace platform
