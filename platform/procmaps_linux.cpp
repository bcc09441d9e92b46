/*
 * Reads /proc maps files without allocating. ProcLineReader hands out lines from its fixed buffer,
 * and parseMapsLine splits one such line into a MapsLine whose name points into that same line. A
 * line is only valid until the next call to next, because that call may move or overwrite the
 * buffer. moduleNameOfMapping then reduces a mapping name to a module name.
 */
#include "platform/procmaps.h"

#include "platform/hexnumber.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// Advances p past the digits. Example: "1234 /x" gives 1234 with p on the space. Returns false
// when there is no digit at p.
bool parseDecimal(const char *&p, const char *end, std::uint64_t *value)
{
    std::uint64_t result = 0;
    const char *start = p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        result = result * 10 + std::uint64_t(*p - '0');
    *value = result;
    return p > start;
}

void skipSpaces(const char *&p, const char *end)
{
    while (p < end && *p == ' ')
        ++p;
}

// Moves p to the next space. An empty field gives false.
bool skipField(const char *&p, const char *end)
{
    const char *start = p;
    while (p < end && *p != ' ')
        ++p;
    return p > start;
}

} // namespace

ProcLineReader::ProcLineReader(const char *path)
{
    // If open fails, m_fd stays -1, and next then returns false on its first call because the
    // buffer is empty.
    do {
        m_fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
}

ProcLineReader::~ProcLineReader()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool ProcLineReader::next(const char **line, std::size_t *length)
{
    for (;;) {
        // Only the unread part, from m_begin to m_end, is searched.
        char *newline = static_cast<char *>(memchr(m_buffer + m_begin, '\n', m_end - m_begin));
        if (newline) {
            *line = m_buffer + m_begin;
            *length = std::size_t(newline - (m_buffer + m_begin));
            m_begin = std::size_t(newline - m_buffer) + 1;
            return true;
        }
        // At end of file, text left without a trailing newline is handed out once as the last
        // line.
        if (m_eof || m_fd < 0) {
            if (m_end == m_begin)
                return false;
            *line = m_buffer + m_begin;
            *length = m_end - m_begin;
            m_begin = m_end;
            return true;
        }
        // Moves the unread rest to the front so the read below has room.
        if (m_begin > 0) {
            memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        // Example: 16384 bytes with no newline are handed out as one line, and the rest of that
        // text line arrives as the following line or lines.
        if (m_end == sizeof(m_buffer)) { // a line longer than the buffer: hand out what fits
            *line = m_buffer;
            *length = m_end;
            m_begin = m_end = 0;
            return true;
        }
        const ssize_t got = read(m_fd, m_buffer + m_end, sizeof(m_buffer) - m_end);
        if (got < 0 && errno == EINTR)
            continue;
        // A read error ends the file just like a read of zero bytes.
        if (got <= 0)
            m_eof = true;
        else
            m_end += std::size_t(got);
    }
}

bool parseMapsLine(const char *line, std::size_t length, MapsLine *out)
{
    const char *p = line;
    const char *end = line + length;
    MapsLine result;
    // Example: "7f00-7f10 r-xp 00001000 08:01 1234 /lib/libc.so.6" gives start 0x7f00, end 0x7f10,
    // readable and executable but not shared, offset 0x1000, and inode 1234.
    if (!parseHex(p, end, &result.start) || p >= end || *p != '-')
        return false;
    ++p;
    if (!parseHex(p, end, &result.end) || p >= end || *p != ' ')
        return false;
    skipSpaces(p, end);
    if (end - p < 4)
        return false;
    result.readable = p[0] == 'r';
    result.writable = p[1] == 'w';
    result.executable = p[2] == 'x';
    result.shared = p[3] == 's';
    p += 4;
    skipSpaces(p, end);
    if (!parseHex(p, end, &result.offset))
        return false;
    skipSpaces(p, end);
    if (!skipField(p, end)) // device
        return false;
    skipSpaces(p, end);
    if (!parseDecimal(p, end, &result.inode))
        return false;
    skipSpaces(p, end);
    // The name is the rest of the line after the inode and its spaces. It is empty (length 0) for
    // a mapping with no name.
    result.name = p;
    result.nameLength = std::size_t(end - p);
    *out = result;
    return true;
}

void moduleNameOfMapping(const char *name, std::size_t nameLength, char *target, std::size_t size)
{
    if (size == 0)
        return;
    const char *base = name;
    // base ends up just after the last slash, or at the start when there is none.
    for (std::size_t i = 0; i < nameLength; ++i) {
        if (name[i] == '/')
            base = name + i + 1;
    }
    std::size_t length = std::size_t(name + nameLength - base);
    // The name is cut at the first dot: "libc.so.6" becomes "libc".
    if (const void *dot = memchr(base, '.', length))
        length = std::size_t(static_cast<const char *>(dot) - base);
    // The copy keeps room for the terminator, so with size 1 only "" is written.
    if (length > size - 1)
        length = size - 1;
    memcpy(target, base, length);
    target[length] = '\0';
}

} // namespace platform
