/*
 * Finds the client's own folder and its private temporary folder, builds the paths of the updater
 * copy and the sibling tools from them, and starts those programs through the platform layer.
 * launchUpdater first refreshes the copy in the temporary folder from the client's folder, then
 * starts whatever copy is there, so a copy from an earlier run still starts when the refresh
 * fails. Every failure becomes one line of text for the caller rather than a false result. The
 * version helpers copy the platform's system version into OsVersion and join its four numbers as
 * text.
 */
#include "programpaths.h"

#include "clientconstants.h"
#include "textconvert.h"

#include "platform/osversion.h"
#include "platform/paths.h"
#include "platform/processstart.h"
#include "platform/textcodec.h"

#include <cstring>

std::wstring moduleDirectory()
{
    const std::wstring path = platform::executablePath();
    // An executable path without any "/" is returned whole, as its own folder.
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(0, slash);
}

std::wstring tempDirectory()
{
    return platform::privateTempFolder();
}

std::wstring parentDirectory(const std::wstring &path)
{
    std::wstring text = path;
    // Only one trailing "/" is dropped: "/a/b/" becomes "/a/b", whose last "/" at index 2 gives
    // "/a"; a lone "/" keeps its slash and gives empty below.
    if (text.size() > 1 && text.back() == L'/')
        text.pop_back();
    const std::size_t slash = text.rfind(L'/');
    if (slash == std::wstring::npos || text == L"/")
        return std::wstring();
    // The root keeps its "/": an empty text would name no folder at all.
    return slash == 0 ? std::wstring(L"/") : text.substr(0, slash);
}

bool createDirectoryTree(const std::wstring &path)
{
    return platform::createPrivateFolders(path);
}

void getOsVersion(OsVersion *version)
{
    // A null target is left alone.
    if (!version)
        return;
    const platform::SystemVersion system = platform::systemVersion();
    version->major = system.major;
    version->minor = system.minor;
    version->servicePackMajor = system.servicePackMajor;
    version->servicePackMinor = system.servicePackMinor;
}

std::string osVersionText(const OsVersion &version)
{
    return intToString(version.major) + "." + intToString(version.minor) + "." + intToString(version.servicePackMajor)
        + "." + intToString(version.servicePackMinor);
}

std::wstring updaterCopyPath()
{
    const std::wstring temp = tempDirectory();
    // Without the private folder there is no safe place for the copy: never fall back to a shared one.
    if (temp.empty())
        return std::wstring();
    // tempDirectory already ends in "/", so the folder name follows it directly.
    return temp + quorvel::kUpdaterCopyFolder + L"/" + quorvel::kUpdaterName + platform::kExecutableSuffix;
}

namespace {

std::wstring systemError(int error)
{
    return platform::utf8ToWide(std::strerror(error));
}

} // namespace

bool launchUpdater(std::wstring *failure)
{
    // Without a copy that starts, no update is ever checked; the user hears it here or nowhere.
    std::wstring problem;
    const std::wstring target = updaterCopyPath();
    if (target.empty()) {
        problem = L"no updater was started: the private temporary folder ($XDG_CACHE_HOME/tmp, by default "
                  L"~/.cache/tmp) is missing, not a folder or not private to this user; no update is checked";
    } else {
        const std::wstring source = moduleDirectory() + L"/" + quorvel::kUpdaterName + platform::kExecutableSuffix;
        // The folder is attempted whatever the source's state; notRefreshed keeps only the first
        // reason found, in the order source, folder, copy.
        const bool folderMade = createDirectoryTree(parentDirectory(target));
        std::wstring notRefreshed;
        if (!platform::fileExists(source))
            notRefreshed = L"there is no " + source;
        else if (!folderMade)
            notRefreshed = L"its folder cannot be made";
        else if (!platform::copyFile(source, target))
            notRefreshed = L"copying " + source + L" failed";
        // Checked after the copy attempt, so a copy left from before still serves when this
        // refresh failed.
        if (!platform::fileExists(target)) {
            problem = L"no updater was started: the updater copy " + target + L" cannot be made (" + notRefreshed
                + L"); no update is checked";
        } else {
            // Started hidden and not waited for; startError is read as an errno value, which
            // systemError turns into text.
            const platform::StartResult start
                = platform::startProcess(target, L"", platform::WindowMode::Hidden, false);
            if (!start.started)
                problem = L"the updater copy " + target + L" cannot be started (" + systemError(start.startError)
                    + L"); no update is checked";
            else if (!notRefreshed.empty())
                problem = L"the updater copy " + target + L" was not refreshed (" + notRefreshed
                    + L"); the earlier copy was started";
        }
    }
    // The caller learns of a failure only through this text; the result is true in every case.
    if (failure)
        *failure = problem.empty() ? std::wstring() : L"QuorvelClient: " + problem;
    return true;
}

bool runProgram(const std::wstring &file, const std::wstring &parameters, bool wait, bool hide)
{
    if (!platform::fileExists(file))
        return false;
    // The start's own result is not looked at: once the file exists the call counts as done.
    platform::startProcess(file, parameters, hide ? platform::WindowMode::Hidden : platform::WindowMode::Shown, wait);
    return true;
}

std::wstring screenshotToolPath()
{
    return moduleDirectory() + L"/" + quorvel::kScreenshotToolName + platform::kExecutableSuffix;
}

std::wstring devToolsPath()
{
    return moduleDirectory() + L"/" + quorvel::kDevToolsName + platform::kExecutableSuffix;
}

bool startScreenshotTool()
{
    return runProgram(screenshotToolPath(), L"", false, true);
}

bool startDevTools()
{
    return runProgram(devToolsPath(), L"", false, false);
}
