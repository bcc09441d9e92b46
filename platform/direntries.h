#pragma once

// The names in a folder, read with getdents64 into a buffer of the reader's own: no allocation, so that the crash
// handler can list its dump folder and the threads of the process.
namespace platform {

class DirectoryEntries
{
public:
    explicit DirectoryEntries(const char *path);
    ~DirectoryEntries();
    DirectoryEntries(const DirectoryEntries &) = delete;
    DirectoryEntries &operator=(const DirectoryEntries &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The next name, "." and ".." included; valid until the next call. nullptr at the end or on a read error.
    const char *next();

private:
    int m_fd = -1;
    long m_got = 0;
    long m_position = 0;
    alignas(8) char m_buffer[8192];
};

} // namespace platform
