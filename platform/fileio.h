#pragma once

#include <cstddef>

// Writing through file descriptors. Async-signal-safe (no allocation, no locks), so the crash handler writes its
// dump with the same code as everything else.
namespace platform {

// Writes all size bytes, going on after short writes and interrupting signals; false on an error (errno tells)
// or when the file takes no more bytes.
bool writeAll(int fd, const void *data, std::size_t size);

// Owns one file descriptor and closes it when it goes.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1);
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    bool valid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    void reset(int fd);
    // The result of close(2); 0 when nothing was open.
    int close();

private:
    int m_fd;
};

} // namespace platform
