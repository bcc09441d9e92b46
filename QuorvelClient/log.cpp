#include "log.h"

#include "clientconstants.h"

#include "platform/paths.h"
#include "platform/textcodec.h"

#include <QDebug>
#include <QString>

#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <memory>
#include <new>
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

// The log holds what customers write, so each of its files is its owner's alone, as the options file is: made so
// before the appender opens it, and tightened when an earlier start of the same second left it. False when the
// file cannot be opened for writing.
bool makeOwnerOnlyFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ownerOnly = fchmod(fd, 0600) == 0;
    ::close(fd);
    return ownerOnly;
}

// The file a rollover starts is opened by the library with the umask's mode; this one opens every file of the
// log owner-only first.
class OwnerOnlyRollingFileAppender : public log4cplus::RollingFileAppender
{
public:
    using RollingFileAppender::RollingFileAppender;

protected:
    void open(std::ios_base::openmode mode) override
    {
        makeOwnerOnlyFile(filename);
        RollingFileAppender::open(mode);
    }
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
    std::size_t slash = 0;
    while ((slash = path.find(L'/', slash)) != std::wstring::npos) {
        const std::wstring folder = path.substr(0, slash);
        ++slash;
        if (folder.empty())
            continue;
        const std::string native = platform::toNativePath(folder);
        if (mkdir(native.c_str(), 0700) != 0) {
            // Something else in the way of a folder is as much a failure as a folder that cannot be made.
            struct stat st
            {
            };
            if (errno != EEXIST || stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
    }
    return true;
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
    // The appender reports a file it cannot open only to the library's own diagnostics; make the file first so that
    // an unusable log folder fails here, where the caller can tell the user. Its constructor opens the file before
    // the override above can take part.
    if (!makeOwnerOnlyFile(nativePath))
        return false;

    int backups = backupCount;
    if (oneBackup)
        backups = 1;
    else if (backups == 1)
        backups = 2;

    try {
        auto logger = std::make_unique<log4cplus::Logger>(log4cplus::Logger::getInstance("main_log"));
        auto appender = std::make_unique<log4cplus::SharedAppenderPtr>(
            new OwnerOnlyRollingFileAppender(nativePath, maxFileSize, backups, true, true));
        (*appender)->setName("Main_log");
        (*appender)->setLayout(std::make_unique<log4cplus::PatternLayout>(platformPattern(pattern)));
        logger->setLogLevel(threshold);
        logger->addAppender(*appender);
        g_logger = logger.release();
        g_appender = appender.release();
    } catch (const std::exception &) {
        return false;
    }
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
