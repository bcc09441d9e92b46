/*
 * Holds the process's one context, options store and download manager in file-level pointers that
 * the accessors return. createSettings reads the INI file's scramble key through scrambleKeyFor
 * and builds the store with it; a later call deletes and replaces the earlier store.
 */
#include "appcontext.h"

#include "clientconstants.h"
#include "inifile.h"
#include "settings.h"

#include "downloads/downloadmanager.h"
#include "platform/paths.h"

namespace {

AppContext *g_context = nullptr;
Settings *g_settings = nullptr;
DownloadManager *g_downloadManager = nullptr;

// Accepts exactly seven characters, each from 'a' to 'z': "abcdefg" passes, while "Abcdefg" or a
// six-letter key makes scrambleKeyFor use the default.
bool isScrambleKey(const std::wstring &key)
{
    if (key.size() != 7)
        return false;
    for (const wchar_t c : key) {
        if (c < L'a' || c > L'z')
            return false;
    }
    return true;
}

} // namespace

AppContext *AppContext::instance()
{
    if (!g_context)
        g_context = new AppContext;
    return g_context;
}

void AppContext::createDownloadManager(QWidget *parent)
{
    g_downloadManager = new DownloadManager(parent);
}

void AppContext::createSettings()
{
    createSettings(platform::executableFolder() + L"/" + quorvel::kIniFileName);
}

void AppContext::createSettings(const std::wstring &iniPath)
{
    delete g_settings;
    g_settings = new Settings(iniPath, scrambleKeyFor(iniPath));
}

Settings *AppContext::settings()
{
    return g_settings;
}

DownloadManager *AppContext::downloadManager()
{
    return g_downloadManager;
}

std::wstring AppContext::scrambleKeyFor(const std::wstring &iniPath)
{
    const IniFile ini(iniPath);
    const std::wstring key = ini.GetString(quorvel::kIniSectionSetting, L"scramble_key", L"");
    return isScrambleKey(key) ? key : std::wstring(quorvel::kDefaultScrambleKey);
}
