#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QString;
class QWidget;

// The updater's free functions for everything that touches the system: its paths, the two values of its settings
// store and the daily gate, file writes and reads, the end and start of processes, text conversions.
// They keep no state; failures are silent except where a result says otherwise.

// The user's private temporary folder with its trailing "/"; empty when there is none.
std::wstring GetTempFolder();
// GetTempFolder + "quorvel"; empty when there is no temporary folder, so nothing is ever written relative to the
// working folder.
std::wstring GetDownloadFolder();
std::wstring GetSetupPath();
// The "Install_Dir" value; empty when it is missing.
std::wstring GetInstallDir();
// The client's executable and "update.json" in the install folder; empty when no install folder is configured,
// so that nothing is read or written at the root folder instead.
std::wstring GetClientExePath();
std::wstring GetLocalListPath();
std::wstring GetInstallFilePath(const std::wstring &name);

// True when the value exists; out is changed only then.
bool ReadUserRegString(const std::string &valueName, std::wstring &out);
uint32_t ReadLastCheckTime();
// False when the store could not be saved, which is then said on standard error with the reason.
bool WriteLastCheckTime(uint32_t seconds);
// Answers whether at least a day lies between now and the latest check ("last_check_time") and, when it does,
// records now as the latest check; a value in the future answers no and is replaced by now, any other start leaves
// it unchanged. sincePrevious, when given, receives the seconds between the stored value and now.
bool IsDailyCheckDue(int64_t *sincePrevious = nullptr);
// The gate's arithmetic alone: now and the previous value as IsDailyCheckDue takes them.
bool IsDayBetween(int64_t now, uint32_t previous);

// Both write through a sibling file and a rename, so a reader never sees half a file. WriteFileBytes creates the
// missing folders first. Failures are not reported.
bool WriteFileBytes(const std::string &path, const char *data, size_t size);
bool WriteFileBytes(const std::string &path, const std::string &bytes);
bool WriteTextFile(const std::string &path, const std::string &text);
// The first whitespace-delimited token of the file; empty when it cannot be read.
std::string ReadFirstToken(const std::string &path);

std::wstring GetParentFolder(const std::wstring &path);
bool CreateFolderTree(const std::wstring &folder);

// Ends every process of this user that runs the file at exePath (the very file, not a namesake), the caller
// excepted: SIGTERM first, so that a client saves its work, SIGKILL for what is still running after
// kClientEndGraceMs, and returns once they are gone. False when there is no such file or the process list could
// not be read. stillRunning, when given, receives the PIDs of those that were sent both signals and did not end;
// startedMeanwhile those that started while the others were being ended, after the last signals were sent.
bool KillProcessByExecutable(const std::wstring &exePath, std::vector<int> *stillRunning = nullptr,
    std::vector<int> *startedMeanwhile = nullptr);
// hide only documents the caller's intent: starts have no shown or hidden state here. With wait, failure, when
// given, receives how the program failed (not started, ended by a signal, a status other than 0), else nothing.
bool StartProcess(
    const std::wstring &file, const std::wstring &parameters, bool wait, bool hide, std::string *failure = nullptr);

// The narrow encoding of this platform is UTF-8; both stop at the first zero character.
std::string UnicodeToAnsi(const std::wstring &text);
std::wstring AnsiToUnicode(const std::string &bytes);
std::wstring ToLowerAscii(const std::wstring &text);

// Asks a Yes/No question (no icon, Yes the default) and answers whether Yes was chosen. The box comes up above
// every other window and takes the focus: the updater starts while the client is still opening its window, and a
// question hidden behind that window would hold the run (and its lock) until someone found it.
bool AskYesNo(const QString &caption, const QString &text, QWidget *owner);

// The file of the settings store that holds "Install_Dir" and "last_check_time", for reports.
std::string SettingsFilePath();

// The one line on standard error, shared with the client that started the updater, that says how a run ends:
// why without an installation, or what it installed: "update: " and the text, written at once. Control characters (C0,
// DEL, C1 and the bidirectional ones) are escaped, those below 0x80 as "\xHH", the others as "\uHHHH"; so is each byte
// that begins no UTF-8 character, as "\xHH".
void ReportRunEnd(const std::string &reason);
// A line of the same form that is not the run's end: a setting of the run that is not taken.
void ReportNotice(const std::string &text);
// A text from outside (a manifest's member, a path) in double quotes for a report, shortened when long at a
// character boundary.
std::string QuoteForReport(const std::string &text);
