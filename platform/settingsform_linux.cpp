#include "platform/settingsform.h"

#include "platform/textcodec.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

bool isLineSpace(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r';
}

bool isHexDigit(uint ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

uint hexValue(char ch)
{
    return ch <= '9' ? uint(ch - '0') : uint((ch | 0x20) - 'a' + 10);
}

bool isRaw(char ch)
{
    return uchar(ch) >= 0x80;
}

const char kDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";

// The typed forms whose text QSettings turns back into bytes, a byte for each character.
const char *const kByteForms[] = { "@ByteArray(", "@Variant(", "@DateTime(" };

// A value as QSettings unescapes it (its items, when it is a list), far enough to know what it reads each raw byte
// as: where the runs of raw text stand (what QSettings hands a codec: the bytes between escapes, quotes and the
// commas between items), to which item each belongs, and whether that item's text is a byte form. A character of
// an item's text is kept as it is below 0x80; any other stands as 0x80, which no form's text holds.
class ValueScan
{
public:
    struct Run
    {
        int start;
        int end;
        int item;
    };

    // One scan after another: the buffers are kept, a long store needs no allocation per value.
    void reset(const char *data, int from, int to)
    {
        runs.clear();
        byteForm.clear();
        droppedRaw.clear();
        m_text.clear();
        scan(data, from, to);
    }

    std::vector<Run> runs;
    std::vector<bool> byteForm;
    // Raw bytes that a backslash escapes, which QSettings drops.
    std::vector<int> droppedRaw;

private:
    void take(uint ch) { m_text += ch < 0x80 ? char(ch) : char(0x80); }

    // As QSettings ends an item: trailing blanks after the last escape or quote dropped unless kept, then the form
    // decided.
    void endItem(bool keepBlanks, int chopLimit)
    {
        if (!keepBlanks) {
            while (int(m_text.size()) > chopLimit && (m_text.back() == ' ' || m_text.back() == '\t'))
                m_text.pop_back();
        }
        bool bytes = false;
        if (!m_text.empty() && m_text.back() == ')') {
            for (const char *form : kByteForms) {
                if (m_text.compare(0, std::strlen(form), form) == 0)
                    bytes = true;
            }
        }
        byteForm.push_back(bytes);
        m_text.clear();
    }

    void scan(const char *d, int from, int to)
    {
        static const char kCodes[] = "a\ab\bf\fn\nr\rt\tv\v\"\"?"
                                     "?''\\\\";
        bool inQuotes = false;
        bool quoted = false;
        int i = from;
        bool skipSpaces = true;
        int chopLimit = 0;
        bool chop = true;
        for (;;) {
            if (skipSpaces) {
                while (i < to && (d[i] == ' ' || d[i] == '\t'))
                    ++i;
                skipSpaces = false;
                chopLimit = int(m_text.size());
            }
            if (i >= to)
                break;
            const char ch = d[i];
            if (ch == '\\') {
                ++i;
                if (i >= to) {
                    // QSettings ends the value at once, its trailing blanks kept.
                    chop = false;
                    break;
                }
                const char escaped = d[i++];
                const char *code = nullptr;
                for (const char *c = kCodes; *c; c += 2) {
                    if (*c == escaped) {
                        code = c;
                        break;
                    }
                }
                if (code) {
                    take(uchar(code[1]));
                    chopLimit = int(m_text.size());
                    continue;
                }
                if (escaped == 'x') {
                    if (i >= to) {
                        chop = false;
                        break;
                    }
                    if (isHexDigit(uchar(d[i]))) {
                        uint value = 0;
                        while (i < to && isHexDigit(uchar(d[i])))
                            value = (value << 4) + hexValue(d[i++]);
                        take(value & 0xffff);
                        chopLimit = int(m_text.size());
                        if (i >= to)
                            break;
                        continue;
                    }
                } else if (escaped >= '0' && escaped <= '7') {
                    uint value = uint(escaped - '0');
                    while (i < to && d[i] >= '0' && d[i] <= '7')
                        value = (value << 3) + uint(d[i++] - '0');
                    take(value & 0xffff);
                    chopLimit = int(m_text.size());
                    if (i >= to)
                        break;
                    continue;
                } else if (escaped == '\n' || escaped == '\r') {
                    if (i < to && (d[i] == '\n' || d[i] == '\r') && d[i] != escaped)
                        ++i;
                } else if (isRaw(escaped)) {
                    droppedRaw.push_back(i - 1);
                }
                chopLimit = int(m_text.size());
                continue;
            }
            if (ch == '"') {
                ++i;
                quoted = true;
                inQuotes = !inQuotes;
                if (!inQuotes)
                    skipSpaces = true;
                continue;
            }
            if (ch == ',' && !inQuotes) {
                endItem(quoted, chopLimit);
                quoted = false;
                ++i;
                skipSpaces = true;
                continue;
            }
            int j = i + 1;
            while (j < to && d[j] != '\\' && d[j] != '"' && d[j] != ',')
                ++j;
            for (int k = i; k < j; ++k)
                take(uchar(d[k]));
            runs.push_back({ i, j, int(byteForm.size()) });
            i = j;
        }
        endItem(quoted || !chop, chopLimit);
    }

    std::string m_text;
};

void appendHexEscape(std::string &out, ushort code)
{
    char buffer[6];
    out.append(buffer, writeHexEscape(buffer, code));
}

// A run of a value in the escaped form: its characters below 0x80 as they are (a hex digit after an escape
// escaped as well), each other one as an escape.
class RunWriter
{
public:
    explicit RunWriter(std::string &out)
        : m_out(out)
    {
    }

    void character(uint ch)
    {
        if (ch < 0x80 && !(m_afterEscape && isHexDigit(ch))) {
            m_out += char(ch);
            m_afterEscape = false;
            return;
        }
        if (ch > 0xffff) {
            appendHexEscape(m_out, ushort(0xd800 + ((ch - 0x10000) >> 10)));
            ch = 0xdc00 + ((ch - 0x10000) & 0x3ff);
        }
        appendHexEscape(m_out, ushort(ch));
        m_afterEscape = true;
    }

private:
    std::string &m_out;
    bool m_afterEscape = false;
};

bool isUtf8(const char *d, int start, int end)
{
    for (int k = start; k < end;) {
        char32_t ch = 0;
        const std::size_t size = utf8SequenceAt(d, std::size_t(end), std::size_t(k), &ch);
        if (size == 0)
            return false;
        k += int(size);
    }
    return true;
}

void writeRun(const char *d, const ValueScan::Run &run, bool bytes, bool byteOrderMark, std::string &out)
{
    RunWriter writer(out);
    if (bytes || (!byteOrderMark && !isUtf8(d, run.start, run.end))) {
        for (int k = run.start; k < run.end; ++k)
            writer.character(uchar(d[k]));
        return;
    }
    for (int k = run.start; k < run.end;) {
        char32_t ch = 0;
        const std::size_t size = utf8SequenceAt(d, std::size_t(run.end), std::size_t(k), &ch);
        if (size == 0) {
            writer.character(uchar(d[k]));
            ++k;
        } else {
            writer.character(uint(ch));
            k += int(size);
        }
    }
}

void writeValue(const char *d, int from, int to, bool byteOrderMark, ValueScan &scan, std::string &out)
{
    scan.reset(d, from, to);
    auto dropped = scan.droppedRaw.begin();
    int cursor = from;
    for (const ValueScan::Run &run : scan.runs) {
        // Between runs stand only escapes, quotes, commas and blanks; a raw byte there is one that a backslash
        // escapes, which QSettings drops: so is the '_' that stands for it.
        for (; dropped != scan.droppedRaw.end() && *dropped < run.start; ++dropped) {
            out.append(d + cursor, *dropped - cursor);
            out += '_';
            cursor = *dropped + 1;
        }
        out.append(d + cursor, run.start - cursor);
        writeRun(d, run, scan.byteForm.at(std::size_t(run.item)), byteOrderMark, out);
        cursor = run.end;
    }
    for (; dropped != scan.droppedRaw.end(); ++dropped) {
        out.append(d + cursor, *dropped - cursor);
        out += '_';
        cursor = *dropped + 1;
    }
    out.append(d + cursor, to - cursor);
}

// A key or a section name: QSettings reads its raw bytes as Latin-1, as it reads "%" and two hex digits.
void writeName(const char *d, int from, int to, std::string &out)
{
    for (int k = from; k < to; ++k) {
        const uchar ch = uchar(d[k]);
        if (ch < 0x80) {
            out += char(ch);
        } else {
            out += '%';
            out += kUpperDigits[ch >> 4];
            out += kUpperDigits[ch & 0xf];
        }
    }
}

bool hasRawByte(const char *data, int size)
{
    int k = 0;
    // Eight bytes at a time: a long store is mostly ASCII.
    for (; k + 8 <= size; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + k, sizeof word);
        if (word & 0x8080808080808080ull)
            return true;
    }
    for (; k < size; ++k) {
        if (isRaw(data[k]))
            return true;
    }
    return false;
}

} // namespace

bool nextSettingsLine(const QByteArray &data, int &pos, SettingsLine &line)
{
    const char *d = data.constData();
    const int size = data.size();
    int i = pos;
    while (i < size && isLineSpace(d[i]))
        ++i;
    int start = i;
    int equals = -1;
    bool inQuotes = false;
    // The bytes that end, join or split a line; all others are skipped in one go.
    static const auto special = [] {
        std::array<bool, 256> table {};
        for (const uchar ch : { '=', '\n', '\r', '\\', '"', ';' })
            table[ch] = true;
        return table;
    }();
    while (i < size) {
        while (i < size && !special[uchar(d[i])])
            ++i;
        if (i >= size)
            break;
        const char ch = d[i];
        if (ch == '=') {
            if (!inQuotes && equals < 0)
                equals = i;
            ++i;
        } else if (ch == '\n' || ch == '\r') {
            if (i == start) {
                ++start;
                ++i;
            } else if (inQuotes) {
                ++i;
            } else {
                break;
            }
        } else if (ch == '\\') {
            ++i;
            if (i < size) {
                const char next = d[i++];
                if (i < size && ((next == '\n' && d[i] == '\r') || (next == '\r' && d[i] == '\n')))
                    ++i;
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
            ++i;
        } else if (ch == ';') {
            if (i == start) {
                while (i < size && d[i] != '\n' && d[i] != '\r')
                    ++i;
                // The next line starts after its blanks, as at the start of a line: an indented key or header
                // after a comment is read as one.
                while (i < size && isLineSpace(d[i]))
                    ++i;
                start = i;
            } else if (inQuotes) {
                ++i;
            } else {
                break;
            }
        } else {
            ++i;
        }
    }
    pos = i;
    line.start = start;
    line.end = i;
    line.equals = equals;
    line.openQuote = inQuotes;
    return i > start;
}

QByteArray escapedSettingsForm(const QByteArray &store)
{
    if (!hasRawByte(store.constData(), store.size()))
        return store;
    const bool byteOrderMark = store.startsWith("\xef\xbb\xbf");
    const char *d = store.constData();
    // Built in a standard string: appending a byte to it costs next to nothing, and a long store has millions.
    std::string out;
    out.reserve(std::size_t(store.size()) + std::size_t(store.size()) / 4 + 16);
    int pos = byteOrderMark ? 3 : 0;
    int cursor = pos;
    SettingsLine line;
    ValueScan scan;
    bool first = true;
    while (nextSettingsLine(store, pos, line)) {
        if (first && byteOrderMark && d[line.start] != '[') {
            // QSettings cuts the file's lines after the mark, but the keys of the general section from the file's
            // first byte: the mark is the start of the first line of that section, a key's name when it has '='.
            out += "%EF%BB%BF";
        }
        first = false;
        out.append(d + cursor, line.start - cursor);
        cursor = line.end;
        if (!hasRawByte(d + line.start, line.end - line.start)) {
            out.append(d + line.start, line.end - line.start);
        } else if (d[line.start] == '[') {
            writeName(d, line.start, line.end, out);
        } else if (line.equals < 0) {
            out.append(d + line.start, line.end - line.start);
        } else {
            writeName(d, line.start, line.equals + 1, out);
            writeValue(d, line.equals + 1, line.end, byteOrderMark, scan, out);
        }
    }
    out.append(d + cursor, std::size_t(store.size() - cursor));
    return QByteArray(out.data(), int(out.size()));
}

char *writeHexEscape(char *out, ushort unit)
{
    char digits[4];
    int n = 0;
    do {
        digits[n++] = kDigits[unit & 0xf];
        unit >>= 4;
    } while (unit);
    *out++ = '\\';
    *out++ = 'x';
    while (n)
        *out++ = digits[--n];
    return out;
}

} // namespace platform
