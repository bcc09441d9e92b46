#include "log.h"

#include "clientconstants.h"

#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/textcodec.h"

#include <QDebug>
#include <QString>

#include <log4cplus/appender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Warnings and above stay on by default: only the debug lines need a rule to be seen. The name must not end in a
// level's name: a rule "quorvel.debug=true" would mean the debug lines of a category "quorvel".
Q_LOGGING_CATEGORY(lcDebugLines, "quorvel.client", QtWarningMsg)

namespace {

int g_logGate = 0;
log4cplus::Logger *g_logger = nullptr;
log4cplus::SharedAppenderPtr *g_appender = nullptr;
std::wstring g_logPath;

struct LevelMapping
{
    log4cplus::LogLevel level;
    int line;
};

// The line numbers are those the log lines of the system always carried, so existing log readers see no change.
const LevelMapping kLevels[] = {
    { log4cplus::TRACE_LOG_LEVEL, 329 },
    { log4cplus::DEBUG_LOG_LEVEL, 326 },
    { log4cplus::INFO_LOG_LEVEL, 323 },
    { log4cplus::WARN_LOG_LEVEL, 320 },
    { log4cplus::ERROR_LOG_LEVEL, 317 },
};

// The layout texts were written for a library that printed an unknown "%C" as it stands and whose "%t" was the
// system's thread id. This library complains about "%C" on stderr and prints its own thread handle for "%t", so
// spell the one as a literal and map the other to the kernel's thread id, keeping the lines as they always looked.
std::string platformPattern(const std::wstring &pattern)
{
    const std::string in = platform::wideToUtf8(pattern);
    std::string out;
    out.reserve(in.size() + 4);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%' || i + 1 >= in.size()) {
            out.push_back(in[i]);
            continue;
        }
        const char conversion = in[++i];
        if (conversion == 'C')
            out += "%%C";
        else if (conversion == 't')
            out += "%T";
        else
            out += std::string("%") + conversion;
        // A conversion's {argument} (a date format, say) holds "%" texts of its own: copy it as it stands.
        if (conversion != '%' && i + 1 < in.size() && in[i + 1] == '{') {
            const std::size_t close = in.find('}', i + 1);
            const std::size_t end = close == std::string::npos ? in.size() : close + 1;
            out.append(in, i + 1, end - i - 1);
            i = end - 1;
        }
    }
    return out;
}

// Why a log file was not opened: what stands at its name when that is not a regular file of this user's own with no
// other name, else the error of the call that failed (a full disk, too many open files).
struct OpenFailure
{
    const char *takenBy = nullptr;
    int error = 0;
};

const char *kindOfFile(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISREG(mode))
        return nullptr;
    return "a device";
}

// Opens the log file at path for appending, creating it owner-only: only a regular file of this user's own with no
// other name, so that a link, a pipe, a device or a folder planted at the name is never written into, has its mode
// changed or blocks the start. Tightens a file an earlier start of the same second left. -1 on failure, with why.
int openOwnLogFile(const std::string &path, OpenFailure *failure)
{
    *failure = OpenFailure();
    const int fd
        = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st
    {
    };
    if (fd < 0) {
        failure->error = errno;
        // Only what stands at the name tells a planted link, folder or pipe from a failure of the system.
        if (::lstat(path.c_str(), &st) == 0)
            failure->takenBy = kindOfFile(st.st_mode);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        failure->error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        failure->takenBy = kindOfFile(st.st_mode);
    } else if (st.st_uid != geteuid()) {
        failure->takenBy = "a file of another user";
    } else if (st.st_nlink != 1) {
        failure->takenBy = "a file with a second name, a hard link";
    } else if (fchmod(fd, 0600) != 0) {
        failure->error = errno;
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

QString nativeText(const std::string &text)
{
    return QString::fromLocal8Bit(text.data(), int(text.size()));
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// goesOn: the program runs on without a log, rather than ending.
void sayLogFileNotOpened(const std::string &path, const OpenFailure &failure, bool goesOn)
{
    QString text = failure.takenBy
        ? QStringLiteral("The log file %1 is taken by something other than a file of this user's own (%2)")
              .arg(nativeText(path), QString::fromLatin1(failure.takenBy))
        : QStringLiteral("The log file %1 cannot be opened (%2)").arg(nativeText(path), systemError(failure.error));
    if (goesOn)
        text += QStringLiteral("; nothing more is logged in this run");
    qWarning().noquote() << text;
}

// A rolling file appender that writes to the descriptor it opened and checked, never to a path opened again: the
// library's own appender opens its file by name, following whatever link stands there. It rolls as the library's
// does: a file that has grown past the maximum after a line is renamed to ".1" (the older backups move up one,
// the oldest goes) and a new file is begun, so a file holds at most the maximum and the line that crosses it.
// What it measures is the file itself, so a file the user emptied starts again from nothing. A file that cannot
// be moved aside is never emptied: it takes further lines past the maximum. A file that has left its name while
// written (removed, moved away, replaced) is let go at that rollover and the log goes on at the name, in a new
// file or the user's own regular file standing there. A line is in the file whole or not at all, so a full disk
// never leaves a part of one joined to the next line that fits.
class OwnFileAppender : public log4cplus::Appender
{
public:
    // fd: the file opened by openOwnLogFile (this appender owns it), or -1 to log nothing.
    OwnFileAppender(const std::string &path, int fd, long maxFileSize, int backups)
        : m_path(path)
        , m_fd(fd)
        , m_maxFileSize(static_cast<off_t>(std::max(maxFileSize, 1L)))
        , m_backups(std::max(backups, 1))
    {
    }
    ~OwnFileAppender() override { destructorImpl(); }

    void close() override
    {
        stopLogging();
        closed = true;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent &event) override
    {
        if (m_fd < 0)
            return;
        const off_t start = ::lseek(m_fd, 0, SEEK_END);
        if (start < 0) {
            say(QStringLiteral("The log file %1 cannot be measured (%2); nothing more is logged in this run")
                    .arg(nativeText(m_path), systemError(errno)));
            stopLogging();
            return;
        }
        const log4cplus::tstring &text = formatEvent(event);
        if (!platform::writeAll(m_fd, text.data(), text.size())) {
            dropTornLine(start, errno);
            return;
        }
        // The one rule: a file past its maximum after a line rolls, whatever took it there (this line, an earlier
        // start of the same second, a move that failed before).
        if (start + static_cast<off_t>(text.size()) > m_maxFileSize)
            rollover();
    }

private:
    void say(const QString &text) { qWarning().noquote() << text; }

    void stopLogging()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Cuts the file back to where the line began: the part of it that went in would join the next line that fits.
    void dropTornLine(off_t start, int error)
    {
        if (::ftruncate(m_fd, start) != 0) {
            say(QStringLiteral("The log file %1 holds a part of a line that cannot be cut off (%2); nothing more is "
                               "logged in this run")
                    .arg(nativeText(m_path), systemError(errno)));
            stopLogging();
            return;
        }
        if (m_lineLossSaid)
            return;
        m_lineLossSaid = true;
        say(QStringLiteral("The log file %1 took no more (%2): a line was left out, and so is every further line "
                           "that does not fit whole")
                .arg(nativeText(m_path), systemError(error)));
    }

    // Whether the name still holds the file this appender writes: a cleaner may have removed it, the user moved
    // it away or put another file there, and a rename by name would then move what is not this log's.
    bool nameHoldsTheFile() const
    {
        struct stat atName
        {
        };
        struct stat written
        {
        };
        if (::lstat(m_path.c_str(), &atName) != 0)
            return errno != ENOENT; // a name that cannot be looked at: the rename tells why
        return ::fstat(m_fd, &written) != 0 || (atName.st_dev == written.st_dev && atName.st_ino == written.st_ino);
    }

    void rollover()
    {
        if (!nameHoldsTheFile()) {
            beginFileAtName();
            return;
        }
        // Renames move names, never what a link points to: a link at a backup's name is replaced, not followed.
        // A rename replaces the oldest backup, so nothing is deleted before a move that may fail: only an empty
        // folder is cleared from the way. What stays in the way, the rename into it tells.
        ::rmdir(backupName(m_backups).c_str());
        for (int i = m_backups - 1; i >= 1; --i) {
            if (std::rename(backupName(i).c_str(), backupName(i + 1).c_str()) != 0 && errno != ENOENT) {
                sayNotMoved(backupName(i), backupName(i + 1), errno);
                return;
            }
        }
        // ENOENT: the file left its name after the look above; a new one is begun all the same.
        if (std::rename(m_path.c_str(), backupName(1).c_str()) != 0 && errno != ENOENT) {
            sayNotMoved(m_path, backupName(1), errno);
            return;
        }
        beginFileAtName();
    }

    // Opens the name as the start did, so that a link or a pipe put there is never written into.
    void beginFileAtName()
    {
        stopLogging();
        OpenFailure failure;
        m_fd = openOwnLogFile(m_path, &failure);
        if (m_fd < 0)
            sayLogFileNotOpened(m_path, failure, true);
    }

    void sayNotMoved(const std::string &from, const std::string &to, int error)
    {
        if (m_moveFailureSaid)
            return;
        m_moveFailureSaid = true;
        say(QStringLiteral("The log file %1 cannot be moved to %2 (%3); the log file %4 goes on past its maximum size")
                .arg(nativeText(from), nativeText(to), systemError(error), nativeText(m_path)));
    }

    std::string backupName(int index) const { return m_path + "." + std::to_string(index); }

    const std::string m_path;
    int m_fd;
    const off_t m_maxFileSize;
    const int m_backups;
    bool m_moveFailureSaid = false;
    bool m_lineLossSaid = false;
};

} // namespace

void setLogGate(int level)
{
    g_logGate = level;
}

int logGate()
{
    return g_logGate;
}

std::wstring MakeAppDataPath(const std::wstring &name)
{
    return platform::appDataFolder() + L"/Quorvel/QuorvelClient/" + name;
}

bool CreatePathFolders(const std::wstring &path)
{
    const std::size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos)
        return true;
    return platform::createPrivateFolders(slash == 0 ? std::wstring(L"/") : path.substr(0, slash));
}

std::wstring startLogName()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    wchar_t stamp[512] = {};
    std::wcsftime(stamp, 512, quorvel::kLogTimeFormat, &local);
    return std::wstring(quorvel::kLogNamePrefix) + stamp + quorvel::kLogNameSuffix;
}

std::wstring logFilePath()
{
    return g_logger ? g_logPath : std::wstring();
}

bool InitLog(const std::wstring &logName, long maxFileSize, bool oneBackup, int backupCount,
    const std::wstring &pattern, int threshold)
{
    if (g_logger || g_appender)
        return false;
    log4cplus::initialize();

    const std::wstring path = MakeAppDataPath(logName);
    if (!CreatePathFolders(path))
        return false;
    const std::string nativePath = platform::toNativePath(path);
    // A file that cannot be made fails here, where the caller can tell the user; a name taken by something else
    // than a file of the user's own, or a file another holds a lease on, only leaves this run without a log.
    OpenFailure failure;
    const int fd = openOwnLogFile(nativePath, &failure);
    if (fd < 0) {
        const bool goesOn = failure.takenBy || failure.error == EWOULDBLOCK;
        sayLogFileNotOpened(nativePath, failure, goesOn);
        if (!goesOn)
            return false;
    }

    int backups = backupCount;
    if (oneBackup)
        backups = 1;
    else if (backups == 1)
        backups = 2;

    try {
        auto logger = std::make_unique<log4cplus::Logger>(log4cplus::Logger::getInstance("main_log"));
        auto appender
            = std::make_unique<log4cplus::SharedAppenderPtr>(new OwnFileAppender(nativePath, fd, maxFileSize, backups));
        (*appender)->setName("Main_log");
        (*appender)->setLayout(std::make_unique<log4cplus::PatternLayout>(platformPattern(pattern)));
        logger->setLogLevel(threshold);
        logger->addAppender(*appender);
        g_logger = logger.release();
        g_appender = appender.release();
    } catch (const std::exception &) {
        return false;
    }
    if (fd >= 0)
        g_logPath = path;
    return true;
}

int TRACE(int level, const wchar_t *format, ...)
{
    if (g_logGate == 0)
        return kTraceOff;
    if (level < 1 || level > 5)
        return kTraceBadLevel;
    if (!format)
        return 0;

    std::size_t capacity = 2048;
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[capacity]);
    if (!buffer)
        return kTraceOutOfMemory;
    for (;;) {
        va_list args;
        va_start(args, format);
        const int written = std::vswprintf(buffer.get(), capacity, format, args);
        va_end(args);
        if (written >= 0 && static_cast<std::size_t>(written) < capacity)
            break;
        capacity *= 2;
        if (capacity > static_cast<std::size_t>(kTraceMaxChars))
            return kTraceTooLong;
        buffer.reset(new (std::nothrow) wchar_t[capacity]);
        if (!buffer)
            return kTraceOutOfMemory;
    }

    const LevelMapping &mapping = kLevels[level - 1];
    if (g_logger && g_logger->isEnabledFor(mapping.level))
        g_logger->forcedLog(mapping.level, platform::wideToUtf8(buffer.get()), "log", mapping.line, "TRACE");
    return 0;
}

bool traceEnabled(int level)
{
    return g_logGate != 0 && level >= 1 && level <= 5 && g_logger && g_logger->isEnabledFor(kLevels[level - 1].level);
}

void hidePageConsoleByDefault()
{
    QLoggingCategory::setFilterRules(QStringLiteral("js=false"));
}

void logNotice(int level, const std::wstring &text)
{
    const QString message = QString::fromStdWString(text);
    if (level >= kNoticeWarning)
        qWarning().noquote() << message;
    else
        qInfo().noquote() << message;
    TRACE(level, L"%ls", text.c_str());
}
