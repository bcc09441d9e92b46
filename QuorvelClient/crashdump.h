// The crash-dump writer: on a fatal signal, saves a gzip-compressed ELF core of the client in the dump folder and
// trims that folder by age and size. Everything that runs after the fault is async-signal-safe and takes no
// memory from the heap, which may be what crashed.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

// Installs the fatal-signal handlers that write the dump; main calls this before anything else.
void installCrashDumpFilter();

// Installs the handlers again if something replaced them; true when they are (again) in force.
bool ensureCrashDumpFilter();

constexpr std::size_t kStackFrameFieldSize = 1024;

// One frame of the faulting stack; each field a zero-terminated text cut to 1023 characters, "N/A" when unknown.
struct StackFrameRecord
{
    char module[kStackFrameFieldSize];
    char symbol[kStackFrameFieldSize];
    char file[kStackFrameFieldSize];
    char line[kStackFrameFieldSize];
};

constexpr std::size_t kDumpPathSize = 4096;

// One compressed dump found in the dump folder; times in seconds since 1970-01-01 00:00 UTC.
struct DumpFileEntry
{
    char path[kDumpPathSize];
    std::uint64_t size;
    std::int64_t created;
    std::int64_t accessed;
    std::int64_t written;
};

constexpr const char *kTessmiraFolder = "/Quorvel/Tessmira/";
constexpr const char *kDumpSubFolder = "Dump/";
constexpr const char *kDumpFilePrefix = "QuorvelNQDADump.";
constexpr const char *kDumpFileSuffix = ".dmp";
constexpr const char *kCompressedSuffix = ".gz";
// Qt's software OpenGL module crashes on some drivers; its crashes are not worth a dump.
constexpr const char *kDumpSuppressingModule = "opengl32sw";
constexpr int kDumpAgeLimitDays = 14;
constexpr std::uint64_t kDumpSizeLimitBytes = 524288000;
constexpr long kExecuteHandler = 1;

// The handler body, on the faulting thread; always kExecuteHandler: the process then ends by the signal.
long crashDumpFilter(int signal, siginfo_t *info, void *context);

// The faulting stack from a signal context into records, innermost frame first; returns how many it filled.
std::size_t walkCrashStack(void *context, StackFrameRecord *records, std::size_t capacity);

// The application-data folder + "/Quorvel/Tessmira/" + sub into buffer; false when it does not fit.
bool dumpFolderPath(char *buffer, std::size_t size, const char *sub);

// "QuorvelNQDADump.YYYYMMDDhhmmss.dmp" of the local time at utcSeconds, appended to buffer; false when it does
// not fit.
bool appendDumpFileName(char *buffer, std::size_t size, std::int64_t utcSeconds);

// Streams source into a new gzip file target (at the dump's fast level), replacing an existing target; false on any
// failure, when no target is left behind.
bool compressFileToGzip(const char *source, const char *target);

// Trims the dump folder.
void pruneOldDumps();

// Trims folder (ending in "/") as of now: keeps the newest "*.gz" files by creation time while each is at most
// 14 whole days old and their sizes together stay below 524,288,000 bytes, and deletes the first that breaks a
// rule and every older one. Files that cannot be opened, or that another process holds open, are passed over.
void pruneDumpFolder(const char *folder, std::int64_t nowUtcSeconds);

// Sorts entries newest first and returns how many of them (from the front) remain under the two rules.
std::size_t dumpsToKeep(DumpFileEntry *entries, std::size_t count, std::int64_t nowUtcSeconds);

// Copies source into a field of size bytes, cut to size - 1 and always terminated; size 0 does nothing.
void copyTruncated(char *target, std::size_t size, const char *source);
