/*
 * Reads and writes values of one INI file through the platform's private-profile calls, each call
 * reading or writing the whole file, or, between beginBatch and commitBatch, through one in-memory
 * PrivateProfile copy that commitBatch saves in a single write.
 */
#include "inifile.h"

#include "textconvert.h"

#include "platform/privateprofile.h"

IniFile::IniFile(const std::wstring &path)
    : m_path(path)
{
}

IniFile::~IniFile() = default;

std::wstring IniFile::GetString(
    const std::wstring &section, const std::wstring &key, const std::wstring &defaultValue) const
{
    if (!m_batch)
        return platform::readProfileString(m_path, section, key, defaultValue, kValueBufferChars);
    std::wstring value;
    if (!m_batch->value(section, key, &value))
        value = defaultValue;
    // Batched values are cut as the buffered read cuts them, so 600 characters come back as 511
    // either way.
    if (value.size() > kValueBufferChars - 1)
        value.resize(kValueBufferChars - 1);
    return value;
}

bool IniFile::WriteString(const std::wstring &section, const std::wstring &key, const std::wstring &value)
{
    if (!m_batch)
        return platform::writeProfileString(m_path, section, key, value, &m_lastError);
    m_batch->setValue(section, key, value);
    // The write reaches only the copy; save errors show up at commitBatch.
    return m_batchUsable;
}

int IniFile::GetInt(const std::wstring &section, const std::wstring &key, int defaultValue) const
{
    if (!m_batch)
        return platform::readProfileInt(m_path, section, key, defaultValue);
    std::wstring value;
    if (!m_batch->value(section, key, &value))
        return defaultValue;
    // An absent key gives the default; present text is parsed with the default as fallback.
    return platform::profileIntFromText(value, defaultValue);
}

bool IniFile::WriteInt(const std::wstring &section, const std::wstring &key, int value)
{
    return WriteString(section, key, intToWString(value));
}

bool IniFile::GetBool(const std::wstring &section, const std::wstring &key, bool defaultValue) const
{
    // The default goes in as 1 or 0, so any nonzero stored number reads true.
    return GetInt(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::WriteBool(const std::wstring &section, const std::wstring &key, bool value)
{
    return WriteInt(section, key, value ? 1 : 0);
}

std::vector<std::wstring> IniFile::keyNames(const std::wstring &section) const
{
    if (m_batch)
        return m_batch->keyNames(section);
    platform::PrivateProfile profile;
    profile.load(m_path);
    return profile.keyNames(section);
}

bool IniFile::beginBatch()
{
    m_batch = std::make_unique<platform::PrivateProfile>();
    m_batchUsable = true;
    return m_batch->load(m_path, &m_lastError);
}

void IniFile::discardBatch()
{
    m_batch.reset();
}

bool IniFile::commitBatch()
{
    if (!m_batch)
        return true;
    const bool ok = m_batch->save(m_path, &m_lastError);
    // The copy is dropped even when saving failed, so later calls go straight to the file.
    m_batch.reset();
    return ok;
}
