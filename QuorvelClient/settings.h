#pragma once

#include "loginentry.h"

#include <QUrl>

#include <string>
#include <vector>

// The client's options and saved logins: an in-memory copy of the INI file, loaded once by the constructor. Setters
// change memory only and their caller saves at once; adding or removing a saved login saves by itself. A save that
// fails keeps the values in memory and is logged once per store. GUI thread only.
class Settings
{
public:
    // iniPath: the INI file; scrambleKey: the key of the saved logins, the same for load and save.
    Settings(const std::wstring &iniPath, const std::wstring &scrambleKey);
    // Saves when a setter changed something that was not saved yet.
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    bool tray() const { return m_tray; }
    int message() const { return m_message; }
    bool sound() const { return m_sound; }
    bool useDefaultPath() const { return m_useDefaultPath; }
    bool autoSaveNamePwd() const { return m_autoSaveNamePwd; }
    int logLevel() const { return m_logLevel; }
    std::wstring language() const { return m_language; }
    // The start_url value as the file holds it; empty when missing.
    std::wstring startUrl() const { return m_startUrl; }
    // The address the main view opens, the one place that turns start_url into a URL: the value read as a user means
    // it (QUrl::fromUserInput, so "127.0.0.1:8765" is http://127.0.0.1:8765), else the built-in default start
    // address. The first call logs where the address came from, or why the default was taken; it warns instead when
    // the value holds anything after the host and port, which the login capture cannot work with.
    QUrl startAddress() const;
    std::wstring soundFile() const { return m_soundFile; }
    std::vector<LoginEntry> logins() const { return m_logins; }
    const std::wstring &iniPath() const { return m_iniPath; }

    void setTray(bool on);
    void setMessage(int mask);
    void setSound(bool on);
    void setUseDefaultPath(bool on);
    void setAutoSaveNamePwd(bool on);
    void setLanguage(const std::wstring &language);

    // Reads every key of both sections; missing ones take their defaults.
    void load();
    // Writes every written-back key of both sections in one replacement of the file; failures are not reported, the
    // values holding in memory.
    void save();
    // Adds a login, or replaces the password of the first entry of that user name; saves only when something changed.
    void addLogin(const std::wstring &userName, const std::wstring &password);
    // Removes the first entry of that user name and saves; does nothing when there is none.
    void removeLogin(const std::wstring &userName);

private:
    void markChanged() { m_unsaved = true; }
    void settleStartAddress() const;

    bool m_tray = true;
    int m_message = 3;
    bool m_sound = false;
    bool m_useDefaultPath = true;
    bool m_autoSaveNamePwd = false;
    int m_logLevel = 0;
    std::vector<LoginEntry> m_logins;
    std::wstring m_iniPath;
    std::wstring m_language;
    std::wstring m_startUrl;
    std::wstring m_soundFile;
    std::wstring m_scrambleKey;
    bool m_unsaved = false;
    int m_loadError = 0; // why the file could not be read, as an errno value; 0 when it was
    bool m_saveFailureLogged = false;
    mutable QUrl m_startAddress;
    mutable bool m_startAddressSettled = false;
};
