#include "crashdump.h"

#include "platform/coredump.h"
#include "platform/crashhandler.h"
#include "platform/direntries.h"
#include "platform/exclusiveopen.h"
#include "platform/fileio.h"
#include "platform/filetime.h"
#include "platform/paths.h"
#include "platform/signalsafeclock.h"
#include "platform/stackwalk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kMaxDumpEntries = 2048;
constexpr std::size_t kCompressChunkBytes = 1024 * 1024;
// deflate needs about 270 KiB; the rest is slack for other zlib builds.
constexpr std::size_t kZlibArenaBytes = 2 * 1024 * 1024;
// The whole dump is compressed inside the handler while the user waits for the process to end: at zlib's default
// level that took about three times as long for a sixth less size (on a core of 56 MiB, 677 ms against 248 ms).
constexpr int kDumpCompressionLevel = Z_BEST_SPEED;
// Zero runs are compressed once, ahead of any crash, so they can take the level that packs them best: at the
// fast levels 64 KiB of zeros take 285 bytes against 64, which over a few hundred MiB of untouched reservations
// would add a quarter to the dump.
constexpr int kZeroRunCompressionLevel = Z_BEST_COMPRESSION;

char g_appDataFolder[kDumpPathSize];
platform::StackFrameInfo *g_frames = nullptr;
StackFrameRecord *g_records = nullptr;
DumpFileEntry *g_entries = nullptr;
unsigned char *g_compressInput = nullptr;
unsigned char *g_compressOutput = nullptr;
const unsigned char *g_zeros = nullptr; // reserved and never written

// zlib's memory comes from a pre-reserved arena: deflate is set up once per dump, so a bump pointer suffices.
struct ZlibArena
{
    unsigned char *memory = nullptr;
    std::size_t used = 0;
};
ZlibArena g_arena;

voidpf arenaAlloc(voidpf opaque, uInt items, uInt size)
{
    auto *arena = static_cast<ZlibArena *>(opaque);
    const std::size_t bytes = (std::size_t(items) * size + 15) & ~std::size_t(15);
    if (!arena->memory || bytes > kZlibArenaBytes - arena->used)
        return Z_NULL;
    void *block = arena->memory + arena->used;
    arena->used += bytes;
    return block;
}

void arenaFree(voidpf, voidpf) { }

bool append(char *buffer, std::size_t size, const char *text)
{
    const std::size_t used = strnlen(buffer, size);
    const std::size_t length = strlen(text);
    if (used + length + 1 > size)
        return false;
    memcpy(buffer + used, text, length + 1);
    return true;
}

bool appendNumber(char *buffer, std::size_t size, long value, int width)
{
    char digits[24];
    int count = 0;
    unsigned long rest = value < 0 ? 0UL : static_cast<unsigned long>(value);
    do {
        digits[count++] = char('0' + rest % 10);
        rest /= 10;
    } while (rest > 0 && count < int(sizeof(digits)) - 1);
    while (count < width && count < int(sizeof(digits)) - 1)
        digits[count++] = '0';
    char text[24];
    for (int i = 0; i < count; ++i)
        text[i] = digits[count - 1 - i];
    text[count] = '\0';
    return append(buffer, size, text);
}

bool endsWith(const char *text, const char *suffix)
{
    const std::size_t length = strlen(text);
    const std::size_t suffixLength = strlen(suffix);
    return length >= suffixLength && memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

bool isFolder(const char *path)
{
    struct stat info = {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Runs of zeros of this length are not compressed each time: a block of them, compressed once at start-up and
// ended with a full flush, is copied into the stream, which is itself fully flushed just before. Both sides of
// the seam are byte-aligned and refer to no data before it, so the result is one valid deflate stream.
constexpr std::size_t kZeroRunBytes = 64 * 1024;
unsigned char g_zeroBlock[1024];
std::size_t g_zeroBlockLength = 0;
uLong g_zeroRunCrc = 0;

// A gzip file (header, raw deflate, CRC-32 and length) written through a descriptor; the core writer streams into
// it, so the uncompressed core never reaches the disk.
class GzipWriter final : public platform::CoreSink
{
public:
    explicit GzipWriter(int fd)
        : m_fd(fd)
    {
    }
    ~GzipWriter()
    {
        if (m_initialised)
            deflateEnd(&m_stream);
    }
    GzipWriter(const GzipWriter &) = delete;
    GzipWriter &operator=(const GzipWriter &) = delete;

    bool begin()
    {
        static const unsigned char header[10] = { 0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, 0, 3 };
        g_arena.used = 0;
        m_stream.zalloc = arenaAlloc;
        m_stream.zfree = arenaFree;
        m_stream.opaque = &g_arena;
        m_initialised = deflateInit2(&m_stream, kDumpCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        m_crc = crc32(0, Z_NULL, 0);
        return m_initialised && platform::writeAll(m_fd, header, sizeof(header));
    }

    bool write(const void *bytes, std::size_t length) override
    {
        return data(static_cast<const unsigned char *>(bytes), length);
    }

    bool data(const unsigned char *bytes, std::size_t length)
    {
        m_crc = crc32_z(m_crc, bytes, length);
        m_length += length;
        return run(bytes, length, Z_NO_FLUSH);
    }

    bool zeros(std::uint64_t length) override
    {
        if (length >= kZeroRunBytes && g_zeroBlockLength) {
            if (!run(nullptr, 0, Z_FULL_FLUSH))
                return false;
            for (; length >= kZeroRunBytes; length -= kZeroRunBytes) {
                if (!platform::writeAll(m_fd, g_zeroBlock, g_zeroBlockLength))
                    return false;
                m_crc = crc32_combine(m_crc, g_zeroRunCrc, kZeroRunBytes);
                m_length += kZeroRunBytes;
            }
        }
        while (length > 0) {
            const std::size_t part = std::size_t(std::min<std::uint64_t>(length, kZeroRunBytes));
            if (!data(g_zeros, part))
                return false;
            length -= part;
        }
        return true;
    }

    bool finish()
    {
        if (!m_initialised || !run(nullptr, 0, Z_FINISH))
            return false;
        unsigned char trailer[8];
        for (int i = 0; i < 4; ++i) {
            trailer[i] = static_cast<unsigned char>(m_crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(m_length >> (8 * i));
        }
        return platform::writeAll(m_fd, trailer, sizeof(trailer));
    }

private:
    bool run(const unsigned char *bytes, std::size_t length, int flush)
    {
        if (!m_initialised)
            return false;
        m_stream.next_in = const_cast<unsigned char *>(bytes);
        m_stream.avail_in = uInt(length);
        for (;;) {
            m_stream.next_out = g_compressOutput;
            m_stream.avail_out = uInt(kCompressChunkBytes);
            const int result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR)
                return false;
            if (!platform::writeAll(m_fd, g_compressOutput, kCompressChunkBytes - m_stream.avail_out))
                return false;
            if (m_stream.avail_out != 0 && m_stream.avail_in == 0)
                return flush != Z_FINISH || result == Z_STREAM_END;
        }
    }

    int m_fd;
    z_stream m_stream = {};
    bool m_initialised = false;
    uLong m_crc = 0;
    std::uint64_t m_length = 0;
};

// Compresses the run of zeros once, with the stream's window; without it zeros are compressed as they come.
void prepareZeroBlock()
{
    if (!g_arena.memory || !g_zeros)
        return;
    g_arena.used = 0;
    z_stream stream = {};
    stream.zalloc = arenaAlloc;
    stream.zfree = arenaFree;
    stream.opaque = &g_arena;
    if (deflateInit2(&stream, kZeroRunCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return;
    stream.next_in = const_cast<unsigned char *>(g_zeros);
    stream.avail_in = uInt(kZeroRunBytes);
    stream.next_out = g_zeroBlock;
    stream.avail_out = uInt(sizeof(g_zeroBlock));
    if (deflate(&stream, Z_FULL_FLUSH) == Z_OK && stream.avail_in == 0 && stream.avail_out > 0) {
        g_zeroBlockLength = sizeof(g_zeroBlock) - stream.avail_out;
        g_zeroRunCrc = crc32_z(crc32(0, Z_NULL, 0), g_zeros, kZeroRunBytes);
    }
    deflateEnd(&stream);
    g_arena.used = 0;
}

void onFatalSignal(int signal, siginfo_t *info, void *context)
{
    crashDumpFilter(signal, info, context);
}

// The first walk and the first deflate set up libunwind's caches and bind the library calls, so that the
// handler does not do that work for the first time on a damaged process.
void warmUp()
{
    ucontext_t context;
    if (getcontext(&context) == 0 && g_frames)
        platform::walkSignalStack(&context, g_frames, 4);
    prepareZeroBlock();
}

} // namespace

void copyTruncated(char *target, std::size_t size, const char *source)
{
    if (size == 0)
        return;
    std::size_t length = source ? strnlen(source, size - 1) : 0;
    memcpy(target, source ? source : "", length);
    target[length] = '\0';
}

void installCrashDumpFilter()
{
    if (g_records) { // installed before: keep the reserved memory, put the handlers back
        ensureCrashDumpFilter();
        return;
    }
    copyTruncated(g_appDataFolder, sizeof(g_appDataFolder), platform::toNativePath(platform::appDataFolder()).c_str());
    platform::prepareLocalTimeTable();
    platform::prepareCoreDump();
    g_frames = static_cast<platform::StackFrameInfo *>(
        platform::reserveUndumpedMemory(kMaxFrames * sizeof(platform::StackFrameInfo)));
    g_records = static_cast<StackFrameRecord *>(platform::reserveUndumpedMemory(kMaxFrames * sizeof(StackFrameRecord)));
    g_entries = static_cast<DumpFileEntry *>(platform::reserveUndumpedMemory(kMaxDumpEntries * sizeof(DumpFileEntry)));
    g_compressInput = static_cast<unsigned char *>(platform::reserveUndumpedMemory(kCompressChunkBytes));
    g_compressOutput = static_cast<unsigned char *>(platform::reserveUndumpedMemory(kCompressChunkBytes));
    g_arena.memory = static_cast<unsigned char *>(platform::reserveUndumpedMemory(kZlibArenaBytes));
    g_zeros = static_cast<const unsigned char *>(platform::reserveUndumpedMemory(kZeroRunBytes));
    warmUp();
    platform::installFatalSignalHandlers(onFatalSignal);
}

bool ensureCrashDumpFilter()
{
    if (platform::fatalSignalHandlersInForce())
        return true;
    return platform::installFatalSignalHandlers(onFatalSignal);
}

std::size_t walkCrashStack(void *context, StackFrameRecord *records, std::size_t capacity)
{
    if (!g_frames || !records)
        return 0;
    const std::size_t count = platform::walkSignalStack(context, g_frames, std::min(capacity, kMaxFrames));
    for (std::size_t i = 0; i < count; ++i) {
        const platform::StackFrameInfo &frame = g_frames[i];
        StackFrameRecord &record = records[i];
        copyTruncated(record.module, sizeof(record.module), frame.module[0] ? frame.module : "N/A");
        copyTruncated(record.symbol, sizeof(record.symbol), frame.symbol[0] ? frame.symbol : "N/A");
        // Source lines would need the debug information parsed inside the handler: left unknown.
        copyTruncated(record.file, sizeof(record.file), "N/A");
        copyTruncated(record.line, sizeof(record.line), "N/A");
    }
    return count;
}

bool dumpFolderPath(char *buffer, std::size_t size, const char *sub)
{
    if (size == 0)
        return false;
    buffer[0] = '\0';
    return g_appDataFolder[0] && append(buffer, size, g_appDataFolder) && append(buffer, size, kTessmiraFolder)
        && append(buffer, size, sub);
}

bool appendDumpFileName(char *buffer, std::size_t size, std::int64_t utcSeconds)
{
    const platform::CivilTime local = platform::localTimeAt(utcSeconds);
    return append(buffer, size, kDumpFilePrefix) && appendNumber(buffer, size, local.year, 4)
        && appendNumber(buffer, size, local.month, 2) && appendNumber(buffer, size, local.day, 2)
        && appendNumber(buffer, size, local.hour, 2) && appendNumber(buffer, size, local.minute, 2)
        && appendNumber(buffer, size, local.second, 2) && append(buffer, size, kDumpFileSuffix);
}

long crashDumpFilter(int signal, siginfo_t *info, void *context)
{
    if (!g_records)
        return kExecuteHandler;
    const std::size_t frames = walkCrashStack(context, g_records, kMaxFrames);
    for (std::size_t i = 0; i < frames; ++i) {
        if (strcmp(g_records[i].module, kDumpSuppressingModule) == 0)
            return kExecuteHandler;
    }

    char dumpPath[kDumpPathSize];
    if (!dumpFolderPath(dumpPath, sizeof(dumpPath), kDumpSubFolder))
        return kExecuteHandler;
    // One level only: without "Quorvel/Tessmira" the user has no dump folder and gets no dump.
    mkdir(dumpPath, 0700);
    if (!isFolder(dumpPath))
        return kExecuteHandler;
    if (!appendDumpFileName(dumpPath, sizeof(dumpPath), platform::currentUtcSeconds()))
        return kExecuteHandler;
    if (!append(dumpPath, sizeof(dumpPath), kCompressedSuffix))
        return kExecuteHandler;
    // A dump of the same second is kept, not overwritten. Memory of the session (logins, cookies) is in the dump:
    // readable by the user alone.
    const int fd = open(dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return kExecuteHandler;
    bool written = false;
    {
        GzipWriter gzip(fd);
        written = gzip.begin() && platform::writeCore(gzip, signal, info, context) && gzip.finish();
    }
    if (close(fd) != 0)
        written = false;
    // A partial dump helps nobody.
    if (!written) {
        unlink(dumpPath);
        return kExecuteHandler;
    }
    pruneOldDumps();
    return kExecuteHandler;
}

bool compressFileToGzip(const char *source, const char *target)
{
    if (!source || !target || !g_compressInput || !g_compressOutput || !g_zeros)
        return false;
    if (unlink(target) != 0 && errno != ENOENT)
        return false;
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    GzipWriter gzip(out);
    bool ok = gzip.begin();
    // The core's untouched memory lies in holes of the file: those are known to be zeros without reading.
    off_t position = 0;
    while (ok) {
        off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0 && errno == ENXIO) { // only a hole (or nothing) remains
            const off_t end = lseek(in, 0, SEEK_END);
            ok = end >= position && gzip.zeros(std::uint64_t(end - position));
            break;
        }
        if (data < 0) // no hole support: everything is data
            data = position;
        ok = gzip.zeros(std::uint64_t(data - position));
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = lseek(in, 0, SEEK_END);
        if (hole <= data) {
            ok = ok && hole == data;
            break;
        }
        while (ok && data < hole) {
            const std::size_t want = std::size_t(std::min<off_t>(hole - data, off_t(kCompressChunkBytes)));
            const ssize_t got = pread(in, g_compressInput, want, data);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ok = false;
                break;
            }
            ok = gzip.data(g_compressInput, std::size_t(got));
            data += got;
        }
        position = hole;
    }
    ok = gzip.finish() && ok;
    close(in);
    if (close(out) != 0)
        ok = false;
    if (!ok)
        unlink(target);
    return ok;
}

void pruneOldDumps()
{
    char folder[kDumpPathSize];
    if (dumpFolderPath(folder, sizeof(folder), kDumpSubFolder))
        pruneDumpFolder(folder, platform::currentUtcSeconds());
}

std::size_t dumpsToKeep(DumpFileEntry *entries, std::size_t count, std::int64_t nowUtcSeconds)
{
    std::sort(
        entries, entries + count, [](const DumpFileEntry &a, const DumpFileEntry &b) { return a.created > b.created; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double days = double(nowUtcSeconds - entries[i].created) / 3600 / 24;
        if (static_cast<std::int64_t>(days) > kDumpAgeLimitDays)
            return i;
        if (total + entries[i].size >= kDumpSizeLimitBytes)
            return i;
        total += entries[i].size;
    }
    return count;
}

void pruneDumpFolder(const char *folder, std::int64_t nowUtcSeconds)
{
    if (!g_entries)
        return;
    platform::DirectoryEntries dir(folder);
    if (!dir.isOpen())
        return;
    std::size_t count = 0;
    while (count < kMaxDumpEntries) {
        const char *name = dir.next();
        if (!name)
            break;
        if (!endsWith(name, kCompressedSuffix))
            continue;
        DumpFileEntry &entry = g_entries[count];
        entry.path[0] = '\0';
        if (!append(entry.path, sizeof(entry.path), folder) || !append(entry.path, sizeof(entry.path), name))
            continue;
        const int fd = platform::openUnshared(entry.path);
        if (fd < 0)
            continue;
        platform::FileTimes times;
        const bool known = platform::fileTimes(fd, &times);
        close(fd);
        if (!known)
            continue;
        entry.size = times.size;
        entry.created = times.created;
        entry.accessed = times.accessed;
        entry.written = times.written;
        ++count;
    }
    const std::size_t keep = dumpsToKeep(g_entries, count, nowUtcSeconds);
    for (std::size_t i = keep; i < count; ++i)
        unlink(g_entries[i].path);
}
