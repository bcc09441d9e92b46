#include "platform/coredump.h"

#include "platform/crashhandler.h"
#include "platform/direntries.h"
#include "platform/hexnumber.h"
#include "platform/procmaps.h"

#include <asm/prctl.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/procfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <ucontext.h>
#include <unistd.h>

#if !defined(__x86_64__)
#error "The core writer knows the register layout of x86-64 only."
#endif

namespace platform {
namespace {

constexpr std::size_t kPageSize = 4096;
constexpr std::size_t kMaxMappings = 65534; // one program header is the notes; e_phnum must stay below PN_XNUM
constexpr std::size_t kNamePoolBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxThreads = 4096;
constexpr std::size_t kMaxAuxvBytes = 4096;
// How long the writer waits for the other threads to stop; a thread that blocks the signal never answers.
constexpr long kStopWaitMs = 500;

struct Mapping
{
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;
    std::uint64_t dumpBytes;
    std::uint32_t flags; // PF_R, PF_W, PF_X
    std::uint32_t nameOffset; // into the name pool, for the mapped-files note
    std::uint32_t nameLength;
    bool fileBacked;
    // Private anonymous memory cannot fault when read: its zero pages are found and left as holes in the file.
    bool anonymousPrivate;
};

struct ThreadState
{
    long tid;
    std::atomic<int> stopped;
    bool blocksStopSignal;
    user_regs_struct regs;
    user_fpregs_struct fpregs;
    bool fpValid;
};

Mapping *g_mappings = nullptr;
std::size_t g_mappingCount = 0;
char *g_namePool = nullptr;
std::size_t g_namePoolUsed = 0;
ThreadState *g_threads = nullptr;
std::size_t g_threadCount = 0;
std::atomic<int> g_neverReleased { 0 };
long g_writerThread = 0;

long threadId()
{
    return syscall(SYS_gettid);
}

void sleepMs(long ms)
{
    struct timespec delay = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep(&delay, nullptr);
}

// The interrupted registers of a thread in the layout of the core's status note.
void registersFromContext(const ucontext_t *context, user_regs_struct *regs, user_fpregs_struct *fpregs, bool *fpValid)
{
    const greg_t *g = context->uc_mcontext.gregs;
    memset(regs, 0, sizeof(*regs));
    regs->r15 = g[REG_R15];
    regs->r14 = g[REG_R14];
    regs->r13 = g[REG_R13];
    regs->r12 = g[REG_R12];
    regs->rbp = g[REG_RBP];
    regs->rbx = g[REG_RBX];
    regs->r11 = g[REG_R11];
    regs->r10 = g[REG_R10];
    regs->r9 = g[REG_R9];
    regs->r8 = g[REG_R8];
    regs->rax = g[REG_RAX];
    regs->rcx = g[REG_RCX];
    regs->rdx = g[REG_RDX];
    regs->rsi = g[REG_RSI];
    regs->rdi = g[REG_RDI];
    regs->orig_rax = ~0ULL;
    regs->rip = g[REG_RIP];
    regs->eflags = g[REG_EFL];
    regs->rsp = g[REG_RSP];
    const std::uint64_t segments = std::uint64_t(g[REG_CSGSFS]);
    regs->cs = segments & 0xffff;
    regs->gs = (segments >> 16) & 0xffff;
    regs->fs = (segments >> 32) & 0xffff;
    regs->ss = 0x2b; // the user data segment of x86-64 Linux
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0)
        regs->fs_base = base;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0)
        regs->gs_base = base;
    *fpValid = context->uc_mcontext.fpregs != nullptr;
    if (*fpValid)
        memcpy(fpregs, context->uc_mcontext.fpregs, sizeof(*fpregs));
    else
        memset(fpregs, 0, sizeof(*fpregs));
}

// Runs on every other thread: leaves its registers and waits until the process ends.
void onStopSignal(int signal, siginfo_t *, void *context)
{
    const long self = threadId();
    if (self == g_writerThread) // the writer itself faulted: end at once rather than wait for ever
        endProcessBySignal(signal);
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        ThreadState &thread = g_threads[i];
        if (thread.tid != self)
            continue;
        registersFromContext(static_cast<const ucontext_t *>(context), &thread.regs, &thread.fpregs, &thread.fpValid);
        thread.stopped.store(1, std::memory_order_release);
        break;
    }
    for (;;)
        syscall(SYS_futex, &g_neverReleased, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

bool knownThread(long tid)
{
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (g_threads[i].tid == tid)
            return true;
    }
    return false;
}

void threadFile(long tid, const char *leaf, char *path, std::size_t size)
{
    static const char prefix[] = "/proc/self/task/";
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + tid % 10);
        tid /= 10;
    } while (tid > 0 && count < int(sizeof(digits)));
    std::size_t used = 0;
    for (const char *p = prefix; *p && used + 1 < size; ++p)
        path[used++] = *p;
    while (count > 0 && used + 1 < size)
        path[used++] = digits[--count];
    for (const char *p = leaf; *p && used + 1 < size; ++p)
        path[used++] = *p;
    path[used] = '\0';
}

// A decimal (perhaps negative) or "0x" hexadecimal number after optional blanks.
std::uint64_t parseNumber(const char *&p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    std::uint64_t value = 0;
    if (end - p > 2 && p[0] == '0' && p[1] == 'x') {
        p += 2;
        parseHex(p, end, &value);
        return value;
    }
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        value = value * 10 + std::uint64_t(*p - '0');
    return negative ? ~value + 1 : value;
}

// Whether a thread's signal mask holds signal (the "SigBlk" line of its status).
bool blocksSignal(long tid, int signal)
{
    char path[64];
    threadFile(tid, "/status", path, sizeof(path));
    ProcLineReader status(path);
    const char *line;
    std::size_t length;
    while (status.next(&line, &length)) {
        if (length < 7 || memcmp(line, "SigBlk:", 7) != 0)
            continue;
        const char *p = line + 7;
        const char *end = line + length;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        std::uint64_t mask = 0;
        parseHex(p, end, &mask);
        return (mask >> (signal - 1)) & 1;
    }
    return false;
}

// For a thread that could not be stopped, the kernel still tells where it waits when it waits in the kernel:
// its system call with arguments, stack pointer and program counter. Enough for gdb to walk its stack.
void registersFromSyscallFile(ThreadState *thread)
{
    char path[64];
    threadFile(thread->tid, "/syscall", path, sizeof(path));
    char text[512];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const ssize_t got = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (got <= 0 || text[0] == 'r') // "running": nothing to tell
        return;
    const char *p = text;
    const char *end = text + got;
    std::uint64_t fields[9];
    int count = 0;
    while (count < 9 && p < end && *p != '\n')
        fields[count++] = parseNumber(p, end);
    user_regs_struct &regs = thread->regs;
    if (count == 9) { // number, six arguments, stack pointer, program counter
        regs.orig_rax = fields[0];
        regs.rdi = fields[1];
        regs.rsi = fields[2];
        regs.rdx = fields[3];
        regs.r10 = fields[4];
        regs.r8 = fields[5];
        regs.r9 = fields[6];
        regs.rsp = fields[7];
        regs.rip = fields[8];
    } else if (count == 3) { // blocked, but not in a system call: -1, stack pointer, program counter
        regs.rsp = fields[1];
        regs.rip = fields[2];
    } else {
        return;
    }
    regs.cs = 0x33;
    regs.ss = 0x2b;
}

// Adds every thread of /proc/self/task not yet known and sends it the stop signal.
void stopNewThreads(long self)
{
    DirectoryEntries dir("/proc/self/task");
    while (const char *name = dir.next()) {
        long tid = 0;
        if (*name < '0' || *name > '9')
            continue;
        for (; *name >= '0' && *name <= '9'; ++name)
            tid = tid * 10 + (*name - '0');
        if (knownThread(tid) || g_threadCount >= kMaxThreads)
            continue;
        ThreadState &thread = g_threads[g_threadCount];
        thread.tid = tid;
        thread.stopped.store(0, std::memory_order_relaxed);
        thread.fpValid = false;
        memset(&thread.regs, 0, sizeof(thread.regs));
        memset(&thread.fpregs, 0, sizeof(thread.fpregs));
        ++g_threadCount;
        thread.blocksStopSignal = tid != self && blocksSignal(tid, SIGSEGV);
        if (tid != self && !thread.blocksStopSignal)
            syscall(SYS_tgkill, getpid(), tid, SIGSEGV);
    }
}

bool allStopped(long self)
{
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (g_threads[i].tid != self && !g_threads[i].blocksStopSignal
            && !g_threads[i].stopped.load(std::memory_order_acquire))
            return false;
    }
    return true;
}

// SIGSEGV stops them: the graphics stack's threads block every real-time signal but take SIGSEGV. The few
// threads that block even that are not waited for; their registers come from the kernel's report afterwards.
// A real fault of another thread meanwhile stops that thread the same way.
void stopOtherThreads(long self)
{
    g_writerThread = self;
    struct sigaction action = {};
    action.sa_sigaction = onStopSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigfillset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);

    g_threadCount = 0;
    stopNewThreads(self);
    // Threads started while the first ones were being stopped are caught by a second look.
    for (long waited = 0; waited < kStopWaitMs; waited += 2) {
        if (allStopped(self)) {
            const std::size_t before = g_threadCount;
            stopNewThreads(self);
            if (g_threadCount == before)
                break;
        }
        sleepMs(2);
    }
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (g_threads[i].tid != self && !g_threads[i].stopped.load(std::memory_order_acquire))
            registersFromSyscallFile(&g_threads[i]);
    }
}

bool startsWith(const char *text, std::size_t length, const char *prefix)
{
    const std::size_t prefixLength = strlen(prefix);
    return length >= prefixLength && memcmp(text, prefix, prefixLength) == 0;
}

bool equals(const char *text, std::size_t length, const char *other)
{
    return length == strlen(other) && memcmp(text, other, length) == 0;
}

// Reads memory of this process without faulting (a mapped file may have shrunk under its mapping).
bool readOwnMemory(std::uint64_t address, void *target, std::size_t length)
{
    struct iovec local = { target, length };
    struct iovec remote = { reinterpret_cast<void *>(address), length };
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == long(length);
}

bool isElfHeaderPage(std::uint64_t address)
{
    unsigned char magic[SELFMAG];
    return readOwnMemory(address, magic, sizeof(magic)) && memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The part of a mapping that goes into the core, by the kernel's default filter (anonymous private and shared
// memory, ELF headers; file mappings only where the process wrote to them).
std::uint64_t bytesToDump(const MapsLine &line, bool hasAnonymousPages, bool hasDetail, bool doNotDump)
{
    const std::uint64_t size = line.end - line.start;
    if (!line.readable || doNotDump)
        return 0;
    const char *name = line.name;
    const std::size_t length = line.nameLength;
    if (equals(name, length, "[vvar]") || equals(name, length, "[vvar_vclock]") || equals(name, length, "[vsyscall]"))
        return 0;
    const bool fileBacked = line.inode != 0;
    if (line.shared) {
        const bool sharedMemory = !fileBacked || startsWith(name, length, "/dev/zero")
            || startsWith(name, length, "/SYSV") || startsWith(name, length, "/memfd:")
            || startsWith(name, length, "/dev/shm/");
        if (sharedMemory)
            return size;
    } else {
        if (!fileBacked)
            return size;
        // Without the smaps detail, a writable private file mapping stands for written data.
        if (hasDetail ? hasAnonymousPages : line.writable)
            return size;
    }
    if (fileBacked && line.offset == 0 && isElfHeaderPage(line.start))
        return kPageSize;
    return 0;
}

void addMapping(const MapsLine &line, bool hasAnonymousPages, bool hasDetail, bool doNotDump)
{
    if (g_mappingCount >= kMaxMappings)
        return;
    Mapping &mapping = g_mappings[g_mappingCount++];
    mapping.start = line.start;
    mapping.end = line.end;
    mapping.offset = line.offset;
    mapping.flags = (line.readable ? PF_R : 0) | (line.writable ? PF_W : 0) | (line.executable ? PF_X : 0);
    mapping.fileBacked = line.inode != 0 && line.nameLength > 0 && line.name[0] == '/';
    mapping.anonymousPrivate = line.inode == 0 && !line.shared;
    mapping.dumpBytes = bytesToDump(line, hasAnonymousPages, hasDetail, doNotDump);
    mapping.nameOffset = 0;
    mapping.nameLength = 0;
    if (mapping.fileBacked && g_namePoolUsed + line.nameLength + 1 <= kNamePoolBytes) {
        mapping.nameOffset = std::uint32_t(g_namePoolUsed);
        mapping.nameLength = std::uint32_t(line.nameLength);
        memcpy(g_namePool + g_namePoolUsed, line.name, line.nameLength);
        g_namePool[g_namePoolUsed + line.nameLength] = '\0';
        g_namePoolUsed += line.nameLength + 1;
    }
}

// Reads the mappings from smaps (which tells written file pages and do-not-dump marks), else from maps.
void readMappings()
{
    g_mappingCount = 0;
    g_namePoolUsed = 0;
    bool detail = true;
    ProcLineReader smaps("/proc/self/smaps");
    ProcLineReader maps("/proc/self/maps");
    ProcLineReader *reader = &smaps;
    if (!smaps.isOpen()) {
        detail = false;
        reader = &maps;
    }
    const char *text;
    std::size_t length;
    MapsLine line;
    bool pending = false;
    bool anonymousPages = false;
    bool doNotDump = false;
    // The name of a pending mapping points into the reader's buffer, which the detail lines overwrite.
    char pendingName[4096];
    while (reader->next(&text, &length)) {
        MapsLine next;
        if (parseMapsLine(text, length, &next)) {
            if (pending)
                addMapping(line, anonymousPages, detail, doNotDump);
            line = next;
            line.nameLength = line.nameLength < sizeof(pendingName) ? line.nameLength : sizeof(pendingName) - 1;
            memcpy(pendingName, line.name, line.nameLength);
            line.name = pendingName;
            pending = true;
            anonymousPages = false;
            doNotDump = false;
            continue;
        }
        if (startsWith(text, length, "Anonymous:")) {
            for (std::size_t i = strlen("Anonymous:"); i < length; ++i) {
                if (text[i] >= '1' && text[i] <= '9')
                    anonymousPages = true;
            }
        } else if (startsWith(text, length, "VmFlags:")) {
            for (std::size_t i = 0; i + 2 < length; ++i) {
                if (text[i] == ' '
                    && ((text[i + 1] == 'd' && text[i + 2] == 'd') || (text[i + 1] == 'i' && text[i + 2] == 'o')))
                    doNotDump = true;
            }
        }
    }
    if (pending)
        addMapping(line, anonymousPages, detail, doNotDump);
}

// Off the stack: a thread without an alternate stack may have little room left.
constexpr std::size_t kWriteBufferBytes = 65536;
char g_writeBuffer[kWriteBufferBytes];
// Memory is copied here before the sink sees it: a file mapping may fault when read, a copy only fails.
constexpr std::size_t kCopyBufferBytes = 1024 * 1024;
char *g_copyBuffer = nullptr;

// Buffered headers and notes, then the memory, all handed to the sink in file order.
class CoreWriter
{
public:
    explicit CoreWriter(CoreSink &sink)
        : m_sink(sink)
    {
    }

    bool ok() const { return m_ok; }
    std::uint64_t position() const { return m_position; }

    void put(const void *data, std::size_t length)
    {
        const char *bytes = static_cast<const char *>(data);
        while (length > 0 && m_ok) {
            const std::size_t room = kWriteBufferBytes - m_used;
            const std::size_t part = length < room ? length : room;
            memcpy(m_buffer + m_used, bytes, part);
            m_used += part;
            bytes += part;
            length -= part;
            m_position += part;
            if (m_used == kWriteBufferBytes)
                flush();
        }
    }

    void zeros(std::uint64_t length)
    {
        flush();
        if (m_ok && length > 0 && !m_sink.zeros(length))
            m_ok = false;
        m_position += length;
    }

    void padTo(std::uint64_t alignment)
    {
        const std::uint64_t rest = m_position % alignment;
        if (rest)
            zeros(alignment - rest);
    }

    void note(std::uint32_t type, const char *name, const void *desc, std::size_t descLength)
    {
        Elf64_Nhdr header = {};
        header.n_namesz = std::uint32_t(strlen(name) + 1);
        header.n_descsz = std::uint32_t(descLength);
        header.n_type = type;
        put(&header, sizeof(header));
        put(name, header.n_namesz);
        padTo(4);
        put(desc, descLength);
        padTo(4);
    }

    void flush()
    {
        if (m_used > 0 && m_ok && !m_sink.write(m_buffer, m_used))
            m_ok = false;
        m_used = 0;
    }

    // Private anonymous memory, its zero pages (most of what the engine reserves) handed over as zero runs. Pages
    // that the page map reports neither present nor swapped were never touched: they are zero without a look,
    // which spares faulting in hundreds of megabytes of reservations.
    void anonymousMemory(std::uint64_t address, std::uint64_t length, int pageMap)
    {
        constexpr std::size_t kGroupPages = 512;
        std::uint64_t entries[kGroupPages];
        bool zero[kGroupPages];
        while (length > 0 && m_ok) {
            const std::size_t pages = std::size_t(length / kPageSize < kGroupPages ? length / kPageSize : kGroupPages);
            if (pages == 0) {
                memory(address, length);
                return;
            }
            const std::size_t bytes = pages * sizeof(std::uint64_t);
            const bool mapped = pageMap >= 0
                && pread(pageMap, entries, bytes, off_t(address / kPageSize * sizeof(std::uint64_t))) == ssize_t(bytes);
            for (std::size_t i = 0; i < pages; ++i) {
                const bool untouched = mapped && !(entries[i] >> 62);
                zero[i] = untouched || isZeroPage(address + i * kPageSize);
            }
            for (std::size_t i = 0; i < pages && m_ok;) {
                std::size_t run = 1;
                while (i + run < pages && zero[i + run] == zero[i])
                    ++run;
                const std::uint64_t runStart = address + i * kPageSize;
                const std::uint64_t runBytes = run * kPageSize;
                if (zero[i])
                    zeros(runBytes);
                else
                    memory(runStart, runBytes);
                i += run;
            }
            address += pages * kPageSize;
            length -= pages * kPageSize;
        }
    }

    void finish() { flush(); }

    // Copies memory of this process; pages that cannot be read go in as zeros, as in the kernel's cores.
    void memory(std::uint64_t address, std::uint64_t length)
    {
        flush();
        if (!g_copyBuffer) {
            m_ok = false;
            return;
        }
        while (length > 0 && m_ok) {
            const std::size_t part = length < kCopyBufferBytes ? std::size_t(length) : kCopyBufferBytes;
            const ssize_t got = readOwnMemoryPartly(address, g_copyBuffer, part);
            if (got > 0) {
                if (!m_sink.write(g_copyBuffer, std::size_t(got)))
                    m_ok = false;
                address += std::uint64_t(got);
                length -= std::uint64_t(got);
                m_position += std::uint64_t(got);
                continue;
            }
            // The first page of what remains is unreadable: zeros for it, and go on after it.
            const std::uint64_t skip = kPageSize - address % kPageSize;
            const std::uint64_t unreadable = skip < length ? skip : length;
            zeros(unreadable);
            address += unreadable;
            length -= unreadable;
        }
    }

private:
    static bool isZeroPage(std::uint64_t address)
    {
        const auto *words = reinterpret_cast<const std::uint64_t *>(address);
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < kPageSize / sizeof(std::uint64_t); ++i)
            any |= words[i];
        return any == 0;
    }

    // Up to length bytes from address, stopping at the first page that cannot be read; -1 when even that one fails.
    static ssize_t readOwnMemoryPartly(std::uint64_t address, void *target, std::size_t length)
    {
        struct iovec local = { target, length };
        struct iovec remote = { reinterpret_cast<void *>(address), length };
        for (;;) {
            const long got = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }

    CoreSink &m_sink;
    bool m_ok = true;
    std::uint64_t m_position = 0;
    std::size_t m_used = 0;
    char *m_buffer = g_writeBuffer;
};

std::size_t readSmallFile(const char *path, char *buffer, std::size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t used = 0;
    while (used < size) {
        const ssize_t got = read(fd, buffer + used, size - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += std::size_t(got);
    }
    close(fd);
    return used;
}

std::size_t noteSize(const char *name, std::size_t descLength)
{
    const std::size_t nameLength = (strlen(name) + 1 + 3) & ~std::size_t(3);
    return sizeof(Elf64_Nhdr) + nameLength + ((descLength + 3) & ~std::size_t(3));
}

void fillStatus(elf_prstatus *status, const ThreadState &thread, int signal)
{
    memset(status, 0, sizeof(*status));
    status->pr_info.si_signo = signal;
    status->pr_cursig = short(signal);
    status->pr_pid = pid_t(thread.tid);
    status->pr_ppid = getppid();
    status->pr_pgrp = getpgrp();
    status->pr_sid = getsid(0);
    memcpy(&status->pr_reg, &thread.regs, sizeof(thread.regs));
    status->pr_fpvalid = thread.fpValid ? 1 : 0;
}

void fillProcessInfo(elf_prpsinfo *info)
{
    memset(info, 0, sizeof(*info));
    info->pr_sname = 'R';
    info->pr_uid = getuid();
    info->pr_gid = getgid();
    info->pr_pid = getpid();
    info->pr_ppid = getppid();
    info->pr_pgrp = getpgrp();
    info->pr_sid = getsid(0);
    std::size_t length = readSmallFile("/proc/self/comm", info->pr_fname, sizeof(info->pr_fname) - 1);
    if (length > 0 && info->pr_fname[length - 1] == '\n')
        info->pr_fname[length - 1] = '\0';
    length = readSmallFile("/proc/self/cmdline", info->pr_psargs, sizeof(info->pr_psargs) - 1);
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (info->pr_psargs[i] == '\0')
            info->pr_psargs[i] = ' ';
    }
}

} // namespace

bool prepareCoreDump()
{
    if (g_mappings)
        return true;
    g_mappings = static_cast<Mapping *>(reserveUndumpedMemory(kMaxMappings * sizeof(Mapping)));
    g_namePool = static_cast<char *>(reserveUndumpedMemory(kNamePoolBytes));
    g_threads = static_cast<ThreadState *>(reserveUndumpedMemory(kMaxThreads * sizeof(ThreadState)));
    g_copyBuffer = static_cast<char *>(reserveUndumpedMemory(kCopyBufferBytes));
    return g_mappings && g_namePool && g_threads && g_copyBuffer;
}

bool writeCore(CoreSink &sink, int signal, const siginfo_t *info, const void *context)
{
    if (!g_mappings || !g_namePool || !g_threads || !g_copyBuffer || !context)
        return false;
    const long self = threadId();
    stopOtherThreads(self);

    // The faulting thread first: gdb takes the first status note for the thread that got the signal.
    std::size_t selfIndex = g_threadCount;
    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (g_threads[i].tid == self)
            selfIndex = i;
    }
    if (selfIndex == g_threadCount) {
        if (g_threadCount >= kMaxThreads)
            return false;
        g_threads[g_threadCount].tid = self;
        ++g_threadCount;
    }
    ThreadState &faulting = g_threads[selfIndex];
    registersFromContext(static_cast<const ucontext_t *>(context), &faulting.regs, &faulting.fpregs, &faulting.fpValid);

    readMappings();

    alignas(8) static char auxv[kMaxAuxvBytes];
    const std::size_t auxvLength = readSmallFile("/proc/self/auxv", auxv, sizeof(auxv));

    // Mapped-files note: count, page size, (start, end, offset in pages) per file mapping, then the names.
    std::uint64_t fileCount = 0;
    std::uint64_t fileNamesLength = 0;
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        if (g_mappings[i].fileBacked && g_mappings[i].nameLength) {
            ++fileCount;
            fileNamesLength += g_mappings[i].nameLength + 1;
        }
    }
    const std::uint64_t fileNoteLength = 2 * 8 + fileCount * 3 * 8 + fileNamesLength;

    std::uint64_t notesLength = 0;
    notesLength
        += g_threadCount * (noteSize("CORE", sizeof(elf_prstatus)) + noteSize("CORE", sizeof(user_fpregs_struct)));
    notesLength += noteSize("CORE", sizeof(elf_prpsinfo));
    notesLength += noteSize("CORE", sizeof(siginfo_t));
    notesLength += noteSize("CORE", auxvLength);
    notesLength += noteSize("CORE", std::size_t(fileNoteLength));

    const std::uint64_t headerCount = 1 + g_mappingCount;
    const std::uint64_t notesOffset = sizeof(Elf64_Ehdr) + headerCount * sizeof(Elf64_Phdr);
    const std::uint64_t dataOffset = (notesOffset + notesLength + kPageSize - 1) / kPageSize * kPageSize;

    CoreWriter out(sink);
    Elf64_Ehdr header = {};
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = std::uint16_t(headerCount);
    out.put(&header, sizeof(header));

    Elf64_Phdr notes = {};
    notes.p_type = PT_NOTE;
    notes.p_offset = notesOffset;
    notes.p_filesz = notesLength;
    notes.p_align = 4;
    out.put(&notes, sizeof(notes));
    std::uint64_t offset = dataOffset;
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping &mapping = g_mappings[i];
        Elf64_Phdr load = {};
        load.p_type = PT_LOAD;
        load.p_flags = mapping.flags;
        load.p_offset = offset;
        load.p_vaddr = mapping.start;
        load.p_memsz = mapping.end - mapping.start;
        load.p_filesz = mapping.dumpBytes;
        load.p_align = kPageSize;
        out.put(&load, sizeof(load));
        offset += mapping.dumpBytes;
    }

    elf_prstatus status;
    fillStatus(&status, faulting, signal);
    out.note(NT_PRSTATUS, "CORE", &status, sizeof(status));
    elf_prpsinfo processInfo;
    fillProcessInfo(&processInfo);
    out.note(NT_PRPSINFO, "CORE", &processInfo, sizeof(processInfo));
    siginfo_t signalInfo;
    if (info)
        memcpy(&signalInfo, info, sizeof(signalInfo));
    else {
        memset(&signalInfo, 0, sizeof(signalInfo));
        signalInfo.si_signo = signal;
    }
    out.note(NT_SIGINFO, "CORE", &signalInfo, sizeof(signalInfo));
    out.note(NT_AUXV, "CORE", auxv, auxvLength);

    Elf64_Nhdr fileHeader = {};
    fileHeader.n_namesz = 5;
    fileHeader.n_descsz = std::uint32_t(fileNoteLength);
    fileHeader.n_type = NT_FILE;
    out.put(&fileHeader, sizeof(fileHeader));
    out.put("CORE\0\0\0", 8);
    const std::uint64_t counts[2] = { fileCount, kPageSize };
    out.put(counts, sizeof(counts));
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping &mapping = g_mappings[i];
        if (!mapping.fileBacked || !mapping.nameLength)
            continue;
        const std::uint64_t range[3] = { mapping.start, mapping.end, mapping.offset / kPageSize };
        out.put(range, sizeof(range));
    }
    for (std::size_t i = 0; i < g_mappingCount; ++i) {
        const Mapping &mapping = g_mappings[i];
        if (mapping.fileBacked && mapping.nameLength)
            out.put(g_namePool + mapping.nameOffset, mapping.nameLength + 1);
    }
    out.padTo(4);
    out.note(NT_FPREGSET, "CORE", &faulting.fpregs, sizeof(faulting.fpregs));

    for (std::size_t i = 0; i < g_threadCount; ++i) {
        if (i == selfIndex)
            continue;
        // A thread that did not stop in time still appears, without registers.
        fillStatus(&status, g_threads[i], signal);
        out.note(NT_PRSTATUS, "CORE", &status, sizeof(status));
        out.note(NT_FPREGSET, "CORE", &g_threads[i].fpregs, sizeof(g_threads[i].fpregs));
    }
    out.padTo(kPageSize);

    const int pageMap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    for (std::size_t i = 0; i < g_mappingCount && out.ok(); ++i) {
        const Mapping &mapping = g_mappings[i];
        if (!mapping.dumpBytes)
            continue;
        if (mapping.anonymousPrivate)
            out.anonymousMemory(mapping.start, mapping.dumpBytes, pageMap);
        else
            out.memory(mapping.start, mapping.dumpBytes);
    }
    if (pageMap >= 0)
        close(pageMap);
    out.finish();
    return out.ok() && out.position() == offset;
}

} // namespace platform
