#pragma once

#include <string>

// The client's own folder, the private temporary folder, folder trees, the system version and the starts of the
// updater copy and of the sibling tools. GUI thread.

// Major and minor version of the system and its service-pack numbers.
struct OsVersion
{
    int major = 0;
    int minor = 0;
    int servicePackMajor = 0;
    int servicePackMinor = 0;
};

// Folder of the running executable, without a trailing "/".
std::wstring moduleDirectory();
// The user's private temporary folder with its trailing "/"; empty when it is unusable.
std::wstring tempDirectory();
// The folder that holds the path ("/a/b/" and "/a/b" give "/a", "/a" gives "/"); empty for "/" and for a
// path without a folder.
std::wstring parentDirectory(const std::wstring &path);
// Creates the folder and every missing folder above it; true when the folder exists afterwards.
bool createDirectoryTree(const std::wstring &path);

void getOsVersion(OsVersion *version);
// The four numbers in decimal joined by ".", the text of the start-up usage event.
std::string osVersionText(const OsVersion &version);

// Where the updater copy lives: the private temporary folder + "vasko_kit/update"; empty without that folder.
std::wstring updaterCopyPath();
// Copies "update" from the client's folder to updaterCopyPath() and starts whatever is there, not waiting. A
// failure to refresh or to start the copy stops nothing; failure, when given, receives one line that says what
// failed and whether an update is still checked (empty when nothing failed). Always true.
bool launchUpdater(std::wstring *failure = nullptr);
// Starts the file with the parameter text as its one argument; false only when the file does not exist. hide has no
// meaning for a start on this platform and is kept so callers say what they mean.
bool runProgram(const std::wstring &file, const std::wstring &parameters, bool wait, bool hide);

// The screenshot tool and the developer tools beside the client, started not waited for; false when missing.
std::wstring screenshotToolPath();
std::wstring devToolsPath();
bool startScreenshotTool();
bool startDevTools();
