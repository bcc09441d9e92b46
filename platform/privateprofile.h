#pragma once

#include <memory>
#include <string>
#include <vector>

// Reads and writes INI files by the rules of the client's options file: section and key names match without
// regard to letter case, the first matching section and key win, a write replaces the value in place or
// appends the key to its section or the section to the file, and nothing else in the file changes. Files are UTF-8;
// every write replaces the file whole through a temporary file and a rename, so a crash never leaves a torn file, and
// leaves it readable and writable by its owner alone, since it may hold saved logins.
namespace platform {

// An editable copy of one INI file. Lines that are not touched keep their bytes, including bytes that are not UTF-8.
class PrivateProfile
{
public:
    PrivateProfile();
    ~PrivateProfile();
    PrivateProfile(const PrivateProfile &) = delete;
    PrivateProfile &operator=(const PrivateProfile &) = delete;

    // Replaces the contents by the file's. False when the file is missing, unreadable, not a regular file or too large
    // to be an options file, with the reason as an errno value in *error (ENOENT for a missing file, EISDIR for a
    // folder, EFBIG for a file too large); the copy is then empty, and a later save over anything but a missing file
    // is refused so that it cannot be lost.
    bool load(const std::wstring &path, int *error = nullptr);
    // Parses text as a file's contents.
    void parse(const std::string &bytes);

    // The value of the first matching key of the first matching section, blanks around it and one pair of matching
    // quotes removed; false when the section or the key is missing.
    bool value(const std::wstring &section, const std::wstring &key, std::wstring *out) const;
    // Replaces or appends the key (and the section). Line breaks in the value are written as the two-character texts
    // "\r" and "\n", since a raw line break would start new keys of the file.
    void setValue(const std::wstring &section, const std::wstring &key, const std::wstring &value);
    // Names of the keys of the first matching section, in file order, as the file spells them.
    std::vector<std::wstring> keyNames(const std::wstring &section) const;

    std::string serialize() const;
    // Writes the contents whole to the path, mode 0600, through a temporary file beside it and a rename; the
    // temporary has no name until it is complete, and temporaries that interrupted saves left behind are removed.
    // False on any failure, the file then being unchanged, with the reason as an errno value in *error. A file
    // that nobody may write (no write bit, or no write access for this user) counts as read-only and is left alone.
    bool save(const std::wstring &path, int *error = nullptr) const;

private:
    struct Data;
    std::unique_ptr<Data> d;
};

// The files this platform refuses to treat as options files (larger ones read as missing and are never rewritten).
inline constexpr long long kMaxProfileFileBytes = 64LL * 1024 * 1024;

// The value, cut to bufferChars - 1 characters as a buffer of that many characters cuts it; the default when the
// file, the section or the key is missing.
std::wstring readProfileString(const std::wstring &path, const std::wstring &section, const std::wstring &key,
    const std::wstring &defaultValue, std::size_t bufferChars);
// The value read as a decimal integer (leading blanks and a sign allowed, reading stops at the first non-digit, 0
// when there is none); the default when the file, the section or the key is missing or the value is empty.
int readProfileInt(const std::wstring &path, const std::wstring &section, const std::wstring &key, int defaultValue);
// Creates or replaces the key, creating the section and the file when missing; true on success, else the reason as
// an errno value in *error.
bool writeProfileString(const std::wstring &path, const std::wstring &section, const std::wstring &key,
    const std::wstring &value, int *error = nullptr);

// The integer rule of readProfileInt applied to a value already read.
int profileIntFromText(const std::wstring &text, int defaultValue);

} // namespace platform
