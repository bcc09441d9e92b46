#pragma once

// Opening a file the way a program that shares it with nobody would: the open fails while another process holds
// the file open, so that a file in use is left alone; and creating one that nobody can have redirected.
namespace platform {

// A read-only descriptor of a regular file, or -1 when it cannot be opened or another process has it open.
// Where the file system cannot tell (no leases), only the open itself decides. Async-signal-safe.
int openUnshared(const char *path);

// A write-only descriptor of a new, empty file at path (mode 0600), or -1. Whatever lay there before, a link
// included, is removed first, never followed; the file is then created exclusively, so that nothing planted in
// between is written through either.
int createFreshFile(const char *path);

} // namespace platform
