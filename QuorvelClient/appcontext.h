#pragma once

#include <string>

class DownloadManager;
class QWidget;
class Settings;

// Process-wide access to the one options store and the one download manager, created during the main window's
// construction and never destroyed. GUI thread only.
class AppContext
{
public:
    // The context, created on the first call.
    static AppContext *instance();

    // Creates the download manager with the main window as its Qt parent, which deletes it.
    void createDownloadManager(QWidget *parent);
    // Creates the options store on "quorvel.ini" beside the executable, which loads it at once.
    void createSettings();
    // Same on another file; a store created before is replaced (for tests and tools).
    void createSettings(const std::wstring &iniPath);

    // Null until the matching create call has run.
    static Settings *settings();
    static DownloadManager *downloadManager();

    // The scramble key an INI file asks for: its `scramble_key` in the setting section when that is seven lower-case
    // letters, else the shipped default.
    static std::wstring scrambleKeyFor(const std::wstring &iniPath);

private:
    AppContext() = default;
};
