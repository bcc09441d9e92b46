#pragma once

// Opening a file the way a program that shares it with nobody would: the open fails while another process holds
// the file open, so that a file in use is left alone.
namespace platform {

// A read-only descriptor of a regular file, or -1 when it cannot be opened or another process has it open.
// Where the file system cannot tell (no leases), only the open itself decides. Async-signal-safe.
int openUnshared(const char *path);

} // namespace platform
