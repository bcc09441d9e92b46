#pragma once

#include <QLoggingCategory>

#include <string>

// The client's log front-end over log4cplus: off until the gate is set and InitLog succeeds, then one rolling file
// per start under the application-data folder. Messages are wide printf formats; on this platform a wide argument
// takes "%ls" ("%s" would expect a narrow string). Never pass a password to TRACE.

// Results of TRACE besides 0 (logged or below the threshold).
inline constexpr int kTraceOff = -1;
inline constexpr int kTraceOutOfMemory = static_cast<int>(0x8007000Eu);
inline constexpr int kTraceTooLong = 0x6F;
inline constexpr int kTraceBadLevel = static_cast<int>(0x80028027u);
// Longest message in characters that TRACE formats.
inline constexpr int kTraceMaxChars = 16777216;

// The gate: 0 (the start value) turns every TRACE into a no-op; the main window sets the log level before InitLog.
void setLogGate(int level);
int logGate();

// Sets up logging once per process: the folders of the application-data path of logName, the logger "main_log" and
// its rolling appender "Main_log" with the pattern. False when called before or when a folder, the file or an object
// cannot be made; the reason a file could not be opened is said on the error output. A name taken by anything but
// a regular file of the user's own is never written to: the run then logs nothing and says so, and what stands there.
// A rollover that cannot move the file aside leaves it growing past the maximum; a line that does not fit whole on
// the disk is left out; each of these is said once. A file removed, moved away or replaced while the run writes it
// is let go at its next rollover, and the log goes on at the name, opened as at the start.
bool InitLog(const std::wstring &logName, long maxFileSize, bool oneBackup, int backupCount,
    const std::wstring &pattern, int threshold);

// Formats and logs one message at level 1 (trace) to 5 (error). Returns kTraceOff when the gate is 0, 0 when
// handed to the logger, kTraceBadLevel for another level, kTraceTooLong or kTraceOutOfMemory.
int TRACE(int level, const wchar_t *format, ...);
// Whether a TRACE at this level would reach the log file: a caller checks it before building a long argument.
bool traceEnabled(int level);

// Levels of logNotice, as TRACE numbers them.
inline constexpr int kNoticeInfo = 3;
inline constexpr int kNoticeWarning = 4;
// Tells of a fallback or a failure that the user would otherwise never hear of: always on the error output (through
// Qt's message handler, as a warning at kNoticeWarning and above, else as information), and through TRACE into the
// log file when it is on.
void logNotice(int level, const std::wstring &text);

// The client's debug lines (page messages, alerts, console lines, navigations). They carry what customers write,
// and a desktop session keeps a program's error output for good, so they are off unless QT_LOGGING_RULES turns
// them on ("quorvel.client.debug=true"); they never reach the log file.
Q_DECLARE_LOGGING_CATEGORY(lcDebugLines)

// The web engine prints a page's console warnings and errors (uncaught errors too) on the error output through
// Qt's category "js". They carry what customers write as much as the debug lines do, so the process turns that
// category off; QT_LOGGING_RULES and QT_LOGGING_CONF outrank this and turn it back on ("js=true").
void hidePageConsoleByDefault();

// The application-data folder + "/Quorvel/QuorvelClient/" + name.
std::wstring MakeAppDataPath(const std::wstring &name);
// Creates every folder on the path from the top down; the last element, the file name, is not created.
bool CreatePathFolders(const std::wstring &path);

// "Log/QuorvelClient" + the local time now as "%Y-%m-%d-%H-%M-%S" + ".log".
std::wstring startLogName();
// The file the log goes to; empty while logging is off or goes nowhere.
std::wstring logFilePath();
