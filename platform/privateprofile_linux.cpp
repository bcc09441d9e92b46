#include "platform/privateprofile.h"

#include "platform/fileio.h"
#include "platform/filereplace.h"
#include "platform/paths.h"
#include "platform/textcodec.h"

#include <QString>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

struct Line
{
    std::string text; // without its line end
    std::string eol; // "\n", "\r\n" or "" for a last line without one
};

struct Section
{
    std::vector<Line> lines; // lines[0] is the "[name]" line, except in the part before the first section
    std::unordered_map<std::wstring, std::size_t> keys; // folded name -> index of its first line
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string &text, std::size_t begin, std::size_t end)
{
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::wstring folded(const std::string &utf8)
{
    // Plain ASCII is by far the common case and needs no Qt round trip.
    bool ascii = true;
    for (const char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::wstring out(utf8.size(), L'\0');
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            char c = utf8[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            out[i] = static_cast<wchar_t>(c);
        }
        return out;
    }
    return QString::fromStdWString(utf8ToWide(utf8)).toCaseFolded().toStdWString();
}

std::wstring folded(const std::wstring &text)
{
    return folded(wideToUtf8(text));
}

// The part of a line that the rules read: the first line may open with a byte-order mark.
std::string parsedText(const Line &line, bool first)
{
    if (first && line.text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return line.text.substr(3);
    return line.text;
}

enum class LineKind { Other, Section, Key };

LineKind classify(const std::string &text, std::string *name)
{
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin]))
        ++begin;
    if (begin == text.size() || text[begin] == ';')
        return LineKind::Other;
    if (text[begin] == '[') {
        std::size_t close = text.find(']', begin + 1);
        if (close == std::string::npos)
            close = text.size();
        *name = trimmed(text, begin + 1, close);
        return LineKind::Section;
    }
    const std::size_t equals = text.find('=', begin);
    if (equals == std::string::npos)
        return LineKind::Other;
    *name = trimmed(text, begin, equals);
    return LineKind::Key;
}

std::string escapedValue(const std::wstring &value)
{
    std::string bytes = wideToUtf8(value);
    if (bytes.find_first_of("\r\n") == std::string::npos)
        return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

struct PrivateProfile::Data
{
    std::vector<Section> sections; // sections[0] holds the lines before the first section
    std::unordered_map<std::wstring, std::size_t> sectionIndex; // folded name -> first section of that name
    std::string defaultEol = "\n";
    bool saveRefused = false;
    int refusal = 0; // why a save is refused, as an errno value

    void clear()
    {
        sections.assign(1, Section());
        sectionIndex.clear();
        defaultEol = "\n";
        saveRefused = false;
        refusal = 0;
    }

    // Makes sure a line is ended before another is put behind it.
    void endLine(Line *line) const
    {
        if (line->eol.empty())
            line->eol = defaultEol;
        else if (line->eol == "\r")
            line->eol = "\r\n";
    }

    void endLastLine()
    {
        for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
            if (!it->lines.empty()) {
                endLine(&it->lines.back());
                return;
            }
        }
    }
};

PrivateProfile::PrivateProfile()
    : d(std::make_unique<Data>())
{
    d->clear();
}

PrivateProfile::~PrivateProfile() = default;

void PrivateProfile::parse(const std::string &bytes)
{
    d->clear();
    std::size_t crlf = 0;
    std::size_t lf = 0;
    std::size_t pos = 0;
    bool first = true;
    const std::size_t n = bytes.size();
    while (pos < n) {
        std::size_t end = bytes.find('\n', pos);
        Line line;
        if (end == std::string::npos) {
            // A last line may end in a lone carriage return: it is the start of a line end, not part of the text.
            std::size_t textEnd = n;
            if (textEnd > pos && bytes[textEnd - 1] == '\r') {
                --textEnd;
                line.eol = "\r";
            }
            line.text = bytes.substr(pos, textEnd - pos);
            pos = n;
        } else {
            std::size_t textEnd = end;
            if (textEnd > pos && bytes[textEnd - 1] == '\r') {
                --textEnd;
                line.eol = "\r\n";
                ++crlf;
            } else {
                line.eol = "\n";
                ++lf;
            }
            line.text = bytes.substr(pos, textEnd - pos);
            pos = end + 1;
        }
        std::string name;
        const LineKind kind = classify(parsedText(line, first), &name);
        first = false;
        if (kind == LineKind::Section) {
            d->sections.emplace_back();
            const std::wstring key = folded(name);
            d->sectionIndex.emplace(key, d->sections.size() - 1);
        } else if (kind == LineKind::Key) {
            Section &section = d->sections.back();
            section.keys.emplace(folded(name), section.lines.size());
        }
        d->sections.back().lines.push_back(std::move(line));
    }
    if (crlf > lf)
        d->defaultEol = "\r\n";
}

bool PrivateProfile::load(const std::wstring &path, int *error)
{
    d->clear();
    const auto fail = [this, error](int reason) {
        // A missing file is an empty one; anything else that stops us reading it must not be overwritten blind.
        d->clear();
        d->saveRefused = reason != ENOENT && reason != ENOTDIR;
        d->refusal = reason;
        if (error)
            *error = reason;
        return false;
    };
    const std::string native = toNativePath(path);
    const FileDescriptor fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(errno);
    struct stat st
    {
    };
    if (fstat(fd.get(), &st) != 0)
        return fail(errno);
    if (!S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (st.st_size > kMaxProfileFileBytes)
        return fail(EFBIG);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        if (got == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<long long>(bytes.size()) > kMaxProfileFileBytes)
            return fail(EFBIG);
    }
    parse(bytes);
    return true;
}

bool PrivateProfile::value(const std::wstring &section, const std::wstring &key, std::wstring *out) const
{
    const auto s = d->sectionIndex.find(folded(section));
    if (s == d->sectionIndex.end())
        return false;
    const Section &sec = d->sections[s->second];
    const auto k = sec.keys.find(folded(key));
    if (k == sec.keys.end())
        return false;
    const std::string &text = sec.lines[k->second].text;
    const std::size_t equals = text.find('=');
    std::string v = trimmed(text, equals + 1, text.size());
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    if (out)
        *out = utf8ToWide(v);
    return true;
}

void PrivateProfile::setValue(const std::wstring &section, const std::wstring &key, const std::wstring &value)
{
    const std::string valueBytes = escapedValue(value);
    const std::wstring sectionKey = folded(section);
    const std::wstring keyKey = folded(key);
    auto s = d->sectionIndex.find(sectionKey);
    if (s == d->sectionIndex.end()) {
        d->endLastLine();
        Section added;
        added.lines.push_back({ "[" + wideToUtf8(section) + "]", d->defaultEol });
        added.keys.emplace(keyKey, 1);
        added.lines.push_back({ wideToUtf8(key) + "=" + valueBytes, d->defaultEol });
        d->sections.push_back(std::move(added));
        d->sectionIndex.emplace(sectionKey, d->sections.size() - 1);
        return;
    }
    Section &sec = d->sections[s->second];
    const auto k = sec.keys.find(keyKey);
    if (k != sec.keys.end()) {
        std::string &text = sec.lines[k->second].text;
        text.resize(text.find('=') + 1);
        text += valueBytes;
        return;
    }
    // A new key goes behind the last line of the section that is not blank, so the blank lines that set sections
    // apart stay where they are. Only blank lines follow it, so no key's line index moves.
    std::size_t at = sec.lines.size();
    while (at > 1) {
        const std::string &text = sec.lines[at - 1].text;
        bool blank = true;
        for (const char c : text) {
            if (!isBlank(c)) {
                blank = false;
                break;
            }
        }
        if (!blank)
            break;
        --at;
    }
    d->endLine(&sec.lines[at - 1]);
    sec.lines.insert(sec.lines.begin() + static_cast<std::ptrdiff_t>(at),
        Line { wideToUtf8(key) + "=" + valueBytes, d->defaultEol });
    sec.keys.emplace(keyKey, at);
}

std::vector<std::wstring> PrivateProfile::keyNames(const std::wstring &section) const
{
    std::vector<std::wstring> names;
    const auto s = d->sectionIndex.find(folded(section));
    if (s == d->sectionIndex.end())
        return names;
    const Section &sec = d->sections[s->second];
    for (std::size_t i = 1; i < sec.lines.size(); ++i) {
        std::string name;
        if (classify(sec.lines[i].text, &name) == LineKind::Key)
            names.push_back(utf8ToWide(name));
    }
    return names;
}

std::string PrivateProfile::serialize() const
{
    std::size_t total = 0;
    for (const Section &sec : d->sections)
        for (const Line &line : sec.lines)
            total += line.text.size() + line.eol.size();
    std::string out;
    out.reserve(total);
    for (const Section &sec : d->sections) {
        for (const Line &line : sec.lines) {
            out += line.text;
            out += line.eol;
        }
    }
    return out;
}

bool PrivateProfile::save(const std::wstring &path, int *error) const
{
    const auto fail = [error](int reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (d->saveRefused)
        return fail(d->refusal);
    if (path.empty())
        return fail(ENOENT);
    struct stat st
    {
    };
    // A file made read-only by hand is meant to stay as it is, also for root, whom access() lets write anything.
    if (::stat(toNativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
        return fail(EACCES);
    // Explicitly owner-only, so that neither the umask nor the mode of the file it replaces decides who may read
    // saved logins.
    const std::string bytes = serialize();
    return replaceFile(QString::fromStdWString(path), bytes.data(), bytes.size(), 0600, error);
}

int profileIntFromText(const std::wstring &text, int defaultValue)
{
    if (text.empty())
        return defaultValue;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) {
        negative = text[i] == L'-';
        ++i;
    }
    // Digits accumulate modulo 2^32 as the system's 32-bit reader does; no value of the file is that large.
    std::uint32_t result = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        result = result * 10u + static_cast<std::uint32_t>(text[i] - L'0');
        ++i;
    }
    if (negative)
        result = 0u - result;
    return static_cast<int>(result);
}

std::wstring readProfileString(const std::wstring &path, const std::wstring &section, const std::wstring &key,
    const std::wstring &defaultValue, std::size_t bufferChars)
{
    if (bufferChars == 0)
        return std::wstring();
    PrivateProfile profile;
    std::wstring value;
    if (!profile.load(path) || !profile.value(section, key, &value))
        value = defaultValue;
    if (value.size() > bufferChars - 1)
        value.resize(bufferChars - 1);
    return value;
}

int readProfileInt(const std::wstring &path, const std::wstring &section, const std::wstring &key, int defaultValue)
{
    PrivateProfile profile;
    std::wstring value;
    if (!profile.load(path) || !profile.value(section, key, &value))
        return defaultValue;
    return profileIntFromText(value, defaultValue);
}

bool writeProfileString(const std::wstring &path, const std::wstring &section, const std::wstring &key,
    const std::wstring &value, int *error)
{
    PrivateProfile profile;
    profile.load(path);
    profile.setValue(section, key, value);
    return profile.save(path, error);
}

} // namespace platform
