#pragma once

#include <cstddef>
#include <cstdint>

// Reading /proc/self/maps and /proc/self/smaps line by line without allocating, for code in a signal handler.
namespace platform {

struct MapsLine
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    bool shared = false;
    const char *name = ""; // path or "[heap]"-like label, not zero-terminated; points into the reader's buffer
    std::size_t nameLength = 0;
};

// Reads a file of text lines through a fixed buffer; a line longer than the buffer is cut. Async-signal-safe.
class ProcLineReader
{
public:
    explicit ProcLineReader(const char *path);
    ~ProcLineReader();
    ProcLineReader(const ProcLineReader &) = delete;
    ProcLineReader &operator=(const ProcLineReader &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // The next line without its newline; false at the end.
    bool next(const char **line, std::size_t *length);

private:
    int m_fd = -1;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_eof = false;
    char m_buffer[16384];
};

// Parses the first line of a mapping ("start-end perms offset dev inode name"); false for other lines (the
// detail lines of smaps).
bool parseMapsLine(const char *line, std::size_t length, MapsLine *out);

// A module's name by the rule of the stack walk: the mapping's file name without folder and without everything
// from its first "."; copied zero-terminated into target (cut to size - 1).
void moduleNameOfMapping(const char *name, std::size_t nameLength, char *target, std::size_t size);

} // namespace platform
