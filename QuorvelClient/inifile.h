#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class PrivateProfile;
}

// The client's thin layer over the private-profile reader and writer for one INI file. Each call is a complete read
// or write of the file, except between beginBatch and commitBatch, where writes gather in memory and reach the file
// as one replacement that leaves it as the same writes one by one would.
class IniFile
{
public:
    explicit IniFile(const std::wstring &path);
    ~IniFile();
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    // Values come back through a buffer of this many characters, so at most one less comes back.
    static constexpr std::size_t kValueBufferChars = 512;

    std::wstring GetString(
        const std::wstring &section, const std::wstring &key, const std::wstring &defaultValue) const;
    bool WriteString(const std::wstring &section, const std::wstring &key, const std::wstring &value);
    int GetInt(const std::wstring &section, const std::wstring &key, int defaultValue) const;
    bool WriteInt(const std::wstring &section, const std::wstring &key, int value);
    bool GetBool(const std::wstring &section, const std::wstring &key, bool defaultValue) const;
    bool WriteBool(const std::wstring &section, const std::wstring &key, bool value);

    // Names of the keys of the section as the file spells them.
    std::vector<std::wstring> keyNames(const std::wstring &section) const;

    // Starts gathering writes on a copy of the file as it is now; false when the file could not be read (a missing
    // file included), lastError() then telling why.
    bool beginBatch();
    // Drops the gathered copy without writing it.
    void discardBatch();
    // Writes the gathered copy to the file; true on success, else lastError() tells why. Without beginBatch it does
    // nothing and gives true.
    bool commitBatch();
    // Why the last failed read or write of the file failed, as an errno value; 0 before any failure.
    int lastError() const { return m_lastError; }

    const std::wstring &path() const { return m_path; }

private:
    std::wstring m_path;
    std::unique_ptr<platform::PrivateProfile> m_batch;
    bool m_batchUsable = false;
    int m_lastError = 0;
};
