#include "updatehelpers.h"

#include "updateconstants.h"

#include "platform/exclusiveopen.h"
#include "platform/fileio.h"
#include "platform/nativewindow.h"
#include "platform/paths.h"
#include "platform/processlist.h"
#include "platform/processstart.h"
#include "platform/storeread.h"
#include "platform/storesave.h"
#include "platform/textcodec.h"

#include <QMessageBox>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <unistd.h>

using namespace update;

namespace {

QString registryFile()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, kSettingsOrganisation, kSettingsApplication)
        .fileName();
}

// Install_Dir may be written by hand, in UTF-8 as a shell writes it; the rewrite of last_check_time writes it
// in the form that every reader reads.
platform::StoreSettings registry()
{
    return platform::openSettingsStore(registryFile());
}

// Writes the whole file beside the target and renames it over it: an interrupted write leaves the old file (or
// none), never a torn one that a later run would take for a pending installer or a local list. The sibling is
// made afresh, so a link planted at either name redirects nothing: the rename replaces a link at the target.
void writeWhole(const std::string &path, const char *data, size_t size)
{
    if (path.empty())
        return;
    const std::string partial = path + ".part";
    const int fd = platform::createFreshFile(partial.c_str());
    if (fd < 0)
        return;
    bool written = platform::writeAll(fd, data, size);
    written = ::close(fd) == 0 && written;
    if (!written || std::rename(partial.c_str(), path.c_str()) != 0)
        std::remove(partial.c_str());
}

} // namespace

std::wstring GetTempFolder()
{
    return platform::privateTempFolder();
}

std::wstring GetDownloadFolder()
{
    const std::wstring temp = GetTempFolder();
    return temp.empty() ? std::wstring() : temp + kDownloadFolderName;
}

std::wstring GetSetupPath()
{
    const std::wstring folder = GetDownloadFolder();
    return folder.empty() ? std::wstring() : folder + L"/" + kSetupFileName;
}

std::wstring GetInstallDir()
{
    std::wstring folder;
    ReadUserRegString(kInstallDirKey, folder);
    return folder;
}

std::wstring GetInstallFilePath(const std::wstring &name)
{
    const std::wstring folder = GetInstallDir();
    return folder.empty() ? std::wstring() : folder + L"/" + name;
}

std::wstring GetClientExePath()
{
    return GetInstallFilePath(kClientExeName);
}

std::wstring GetLocalListPath()
{
    return GetInstallFilePath(kLocalListName);
}

bool ReadUserRegString(const std::string &valueName, std::wstring &out)
{
    const platform::StoreSettings settings = registry();
    const QVariant value = settings->value(QString::fromStdString(valueName));
    if (!value.isValid())
        return false;
    // Whatever type the value was stored as, it is read as text.
    out = value.toString().toStdWString();
    const size_t zero = out.find(L'\0');
    if (zero != std::wstring::npos)
        out.resize(zero);
    return true;
}

uint32_t ReadLastCheckTime()
{
    const platform::StoreSettings settings = registry();
    bool ok = false;
    const qulonglong value = settings->value(kLastCheckTimeKey).toULongLong(&ok);
    return ok && value <= 0xFFFFFFFFull ? static_cast<uint32_t>(value) : 0;
}

bool WriteLastCheckTime(uint32_t seconds)
{
    // Read again under the lock that every writer of the file takes, so that a value a shell, a client or another
    // updater wrote meanwhile is kept as it reads.
    const QString file = registryFile();
    QString error;
    if (platform::saveSettingsStore(
            file, [seconds](QSettings &settings) { settings.setValue(kLastCheckTimeKey, static_cast<uint>(seconds)); },
            &error))
        return true;
    const std::string line
        = "update: the time of this check is not saved in " + file.toStdString() + ": " + error.toStdString() + "\n";
    platform::writeAll(STDERR_FILENO, line.data(), line.size());
    return false;
}

bool IsDayBetween(int64_t now, uint32_t previous)
{
    return (now - static_cast<int64_t>(previous)) / kDailyCheckSeconds >= 1;
}

bool IsDailyCheckDue(int64_t *sincePrevious)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const uint32_t previous = ReadLastCheckTime();
    const int64_t since = now - static_cast<int64_t>(previous);
    const bool due = IsDayBetween(now, previous);
    // The value is the time of the latest check, so a start that makes none leaves it as it is: an agent who
    // starts the client several times a day still gets a check a day. A value ahead of the clock (a clock set
    // back, a hand edit) would hold every check off until that time comes; it is replaced by now.
    if (due || since < 0)
        WriteLastCheckTime(static_cast<uint32_t>(now & 0xFFFFFFFF));
    if (sincePrevious)
        *sincePrevious = since;
    return due;
}

bool WriteFileBytes(const std::string &path, const char *data, size_t size)
{
    CreateFolderTree(GetParentFolder(AnsiToUnicode(path)));
    writeWhole(path, data, size);
    return true;
}

bool WriteFileBytes(const std::string &path, const std::string &bytes)
{
    return WriteFileBytes(path, bytes.data(), bytes.size());
}

bool WriteTextFile(const std::string &path, const std::string &text)
{
    writeWhole(path, text.data(), text.size());
    return true;
}

std::string ReadFirstToken(const std::string &path)
{
    std::ifstream in(path);
    std::string token;
    if (in)
        in >> token;
    return token;
}

std::wstring GetParentFolder(const std::wstring &path)
{
    std::wstring folder = path;
    if (folder.size() > 1 && folder.back() == L'/')
        folder.pop_back();
    const size_t slash = folder.rfind(L'/');
    if (slash == std::wstring::npos)
        return std::wstring(); // a bare name: its last element goes and nothing is left
    if (slash == 0)
        return folder.size() == 1 ? std::wstring() : std::wstring(L"/"); // the root has no parent
    return folder.substr(0, slash);
}

bool CreateFolderTree(const std::wstring &folder)
{
    return platform::createPrivateFolders(folder);
}

bool KillProcessByExecutable(
    const std::wstring &exePath, std::vector<int> *stillRunning, std::vector<int> *startedMeanwhile)
{
    platform::EndedProcesses report;
    const bool listed = platform::endProcessesOf(exePath, kClientEndGraceMs, &report);
    if (stillRunning)
        stillRunning->assign(report.remaining.begin(), report.remaining.end());
    if (startedMeanwhile)
        startedMeanwhile->assign(report.startedMeanwhile.begin(), report.startedMeanwhile.end());
    return listed;
}

bool StartProcess(const std::wstring &file, const std::wstring &parameters, bool wait, bool hide, std::string *failure)
{
    const platform::StartResult result = platform::startProcess(
        file, parameters, hide ? platform::WindowMode::Hidden : platform::WindowMode::Shown, wait);
    if (failure) {
        failure->clear();
        if (!result.started)
            *failure = std::string("cannot be started: ") + std::strerror(result.startError);
        else if (wait && result.exitSignal != 0)
            *failure = "was ended by signal " + std::to_string(result.exitSignal);
        else if (wait && result.exitCode != 0)
            *failure = "exited with status " + std::to_string(result.exitCode);
    }
    return true;
}

std::string UnicodeToAnsi(const std::wstring &text)
{
    const std::wstring upToZero = text.substr(0, text.find(L'\0'));
    return QString::fromStdWString(upToZero).toStdString();
}

std::wstring AnsiToUnicode(const std::string &bytes)
{
    const std::string upToZero = bytes.substr(0, bytes.find('\0'));
    return QString::fromStdString(upToZero).toStdWString();
}

std::wstring ToLowerAscii(const std::wstring &text)
{
    std::wstring lowered = text;
    for (wchar_t &c : lowered) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return lowered;
}

bool AskYesNo(const QString &caption, const QString &text, QWidget *owner)
{
    QMessageBox prompt(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    prompt.setDefaultButton(QMessageBox::Yes);
    // Above the client's window even when that window maps after the box.
    prompt.setWindowFlags(prompt.windowFlags() | Qt::WindowStaysOnTopHint);
    QTimer::singleShot(0, &prompt, [&prompt] { platform::bringToFront(&prompt); });
    return prompt.exec() == QMessageBox::Yes;
}

std::string SettingsFilePath()
{
    return registryFile().toStdString();
}

std::string QuoteForReport(const std::string &text)
{
    constexpr size_t kLongest = 200;
    size_t kept = std::min(text.size(), kLongest);
    // Never inside a UTF-8 sequence: back to the lead byte of a character that the limit would split (a sequence
    // is at most 4 bytes long).
    const auto continues = [&text](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; };
    for (int back = 0; back < 3 && kept > 0 && kept < text.size() && continues(kept); ++back)
        --kept;
    std::string quoted = "\"";
    for (const char c : text.substr(0, kept)) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + (kept < text.size() ? "\"..." : "\"");
}

namespace {

// Characters that a terminal obeys rather than shows: the C0 and C1 controls (U+009B is the 8-bit CSI) and DEL,
// and the bidirectional controls, which reorder what follows them on the line.
bool isControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

void ReportRunEnd(const std::string &reason)
{
    ReportNotice(reason);
}

void ReportNotice(const std::string &reason)
{
    // A reason quotes the server's texts: nothing in it may move the cursor of the terminal it lands on, begin a
    // line of its own or turn the text around. A byte that begins no UTF-8 character is escaped as well: a
    // terminal that reads single bytes takes 0x9b for a CSI.
    std::string line = "update: ";
    for (size_t at = 0; at < reason.size();) {
        char32_t character = 0;
        const size_t length = platform::utf8SequenceAt(reason, at, &character);
        if (length != 0 && !isControl(character)) {
            line.append(reason, at, length);
        } else {
            // A character below 0x80 and a stray byte as the byte they are, other characters by their number.
            char escaped[12];
            if (length == 0)
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(reason[at]));
            else if (character < 0x80)
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(character));
            else
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(character));
            line += escaped;
        }
        at += std::max<size_t>(length, 1);
    }
    line += '\n';
    // One write, so that the line never interleaves with the client's own output.
    platform::writeAll(STDERR_FILENO, line.data(), line.size());
}
