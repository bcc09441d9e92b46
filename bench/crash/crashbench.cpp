// The crash of the real client with its start page loaded: the time from a SIGSEGV sent from outside to the end
// of the process, beside the same client killed by SIGKILL (the process's own teardown, no handler), in
// interleaved pairs; and the dump's size beside the same core compressed at zlib's default level (what the dump
// writer produced before), with the core's length and the part of it that is not zero pages.
// One command: bench_crash [pairs]; without a display it starts its own.
#include "benchsetup.h"
#include "pairs.h"
#include "startpage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

constexpr int kDefaultPairs = 5;
// The pause after the start page has loaded, before memory is read and the signal is sent.
constexpr int kSettleMs = 2000;
constexpr double kMiB = 1024.0 * 1024.0;

// What measureDump reads back. core stays -1 unless the file was read to its end, which is how
// main tells an unreadable dump. nonZero counts the bytes of 4096-byte pieces that hold at least
// one non-zero byte, and defaultLevel counts the bytes that deflate wrote.
struct CoreSizes
{
    qint64 core = -1;
    qint64 nonZero = 0;
    qint64 defaultLevel = 0;
};

// Reads the dump back: the core's length, its non-zero pages, and its size at zlib's default level.
CoreSizes measureDump(const QString &path)
{
    CoreSizes sizes;
    // gzopen decompresses while reading, so every count below is taken on the core itself, not on
    // the stored file.
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return sizes;
    z_stream stream = {};
    // Window bits 15 + 16 make deflate write a gzip wrapper, the same format as the dump. Memory
    // level 8 and the default strategy are zlib's defaults, so defaultLevel compares like with
    // like.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        gzclose(in);
        return sizes;
    }
    std::vector<unsigned char> buffer(1 << 20), out(1 << 20);
    qint64 total = 0;
    int got = 0;
    bool finished = false;
    while (!finished) {
        got = gzread(in, buffer.data(), unsigned(buffer.size()));
        if (got < 0)
            break;
        // Each chunk is cut into 4096-byte pieces, and the last one may be shorter: a chunk of
        // 10000 bytes gives 4096, 4096 and 1808.
        for (int page = 0; page < got; page += 4096) {
            const int length = std::min(4096, got - page);
            if (std::any_of(buffer.begin() + page, buffer.begin() + page + length, [](unsigned char c) { return c; }))
                sizes.nonZero += length;
        }
        total += got;
        stream.next_in = buffer.data();
        stream.avail_in = uInt(got);
        // A read of 0 bytes marks the end of the input, so that pass feeds nothing and asks
        // Z_FINISH to write the remaining output and the gzip trailer.
        const int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Runs deflate again whenever it filled the whole output buffer, since more output may
        // still be waiting.
        do {
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            finished = deflate(&stream, flush) == Z_STREAM_END;
            sizes.defaultLevel += qint64(out.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    gzclose(in);
    // got is 0 only when the loop read up to the end of the input; a read error leaves got below 0
    // and core at -1.
    if (got == 0)
        sizes.core = total;
    return sizes;
}

// Sums Private_Clean and Private_Dirty, which the kernel gives in kB: 1200 and 3000 give 4200 *
// 1024 bytes. The result is -1 when the file cannot be opened.
qint64 privateBytes(qint64 pid)
{
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return -1;
    qint64 kib = 0;
    for (const QByteArray &line : rollup.readAll().split('\n')) {
        if (line.startsWith("Private_Clean:") || line.startsWith("Private_Dirty:"))
            kib += line.simplified().split(' ').value(1).toLongLong();
    }
    return kib * 1024;
}

// Polls the condition, handles events for up to 50 ms and sleeps 5 ms between tries. With a
// condition that never holds, as in main, it is a pause that keeps the event loop running.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return true;
}

// One client in a home and install folder of its own, ended by its PID when this goes, whatever happened.
class ClientRun
{
public:
    ClientRun() = default;
    ClientRun(const ClientRun &) = delete;
    ClientRun &operator=(const ClientRun &) = delete;
    // Kills a client that is still running, so that none outlives an early return from main.
    ~ClientRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(10000);
        }
    }

    // Starts the client and waits for its start page's load event.
    bool start(StartPageServer &page)
    {
        if (!m_home.isValid() || !m_install.isValid())
            return false;
        // Makes the folder above the one that dumps() and dumpFolder() look in, inside this run's
        // own data home.
        QDir().mkpath(dataHome() + "/Quorvel/Tessmira");
        const QString binary = m_install.filePath("QuorvelClient");
        QFile ini(m_install.filePath("quorvel.ini"));
        // The client is copied into its own install folder, with a quorvel.ini beside it that
        // holds only the start URL.
        if (!QFile::copy(QStringLiteral(QUORVEL_CLIENT), binary) || !ini.open(QIODevice::WriteOnly)
            || ini.write("[setting]\nstart_url=" + page.url().toUtf8() + "\n") <= 0)
            return false;
        ini.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        m_home.applyTo(&environment);
        environment.insert("QTWEBENGINE_CHROMIUM_FLAGS",
            "--proxy-server=http://127.0.0.1:9 --disable-background-networking --disable-component-update");
        m_process.setProcessEnvironment(environment);
        m_process.setWorkingDirectory(m_install.path());
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        // The load count is taken before the start, so only a load made by this client ends the
        // wait.
        const int before = page.loads();
        m_process.start(binary, QStringList());
        return m_process.waitForStarted(10000) && waitFor([&] { return page.loads() > before; }, 60000);
    }

    qint64 pid() const { return m_process.processId(); }

    // Sends the signal and returns the milliseconds until the process ended, -1 when it did not.
    double endBy(int signal)
    {
        // The clock starts before kill(), so the time includes delivering the signal as well as
        // the process's end.
        QElapsedTimer timer;
        timer.start();
        ::kill(pid_t(m_process.processId()), signal);
        if (!m_process.waitForFinished(60000))
            return -1;
        return double(timer.nsecsElapsed()) / 1e6;
    }

    QStringList dumps() const { return QDir(dumpFolder()).entryList({ "*.dmp.gz" }, QDir::Files); }
    QString dumpFolder() const { return dataHome() + "/Quorvel/Tessmira/Dump/"; }

private:
    QString dataHome() const { return m_home.path(".local/share"); }

    bench::TemporaryHome m_home;
    QTemporaryDir m_install;
    QProcess m_process;
};

} // namespace

int main(int argc, char **argv)
{
    bench::ensureDisplay(argc, argv, QUORVEL_SOURCE_DIR);
    bench::allowWebEngineAsRoot();
    QCoreApplication app(argc, argv);
    const int pairs = std::max(bench::kMinPairs, argc > 1 ? atoi(argv[1]) : kDefaultPairs);
    StartPageServer page;
    if (!page.start()) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 1;
    }
    bench::Pairs times("fault -> process end", "ms");
    bench::Pairs sizes("dump size", "MiB");
    std::printf("pair  dump-ms  sigkill-ms  private-MiB  core-MiB  non-zero-MiB  dump-MiB  default-level-MiB\n");
    for (int pair = 0; pair < pairs; ++pair) {
        double crashMs = -1;
        qint64 privateMemory = 0;
        QString dump;
        CoreSizes core;
        qint64 dumpBytes = 0;
        {
            ClientRun client;
            if (!client.start(page)) {
                std::fprintf(stderr, "pair %d: the client did not load its start page\n", pair);
                return 1;
            }
            waitFor([] { return false; }, kSettleMs);
            // Read while the client is still alive, since smaps_rollup disappears with the
            // process.
            privateMemory = privateBytes(client.pid());
            crashMs = client.endBy(SIGSEGV);
            const QStringList dumps = client.dumps();
            // Each client runs in a fresh home, so exactly one dump is expected; none or several
            // means the crash was not recorded as expected.
            if (crashMs < 0 || dumps.size() != 1) {
                std::fprintf(
                    stderr, "pair %d: the crash took %.0f ms and left %d dumps\n", pair, crashMs, int(dumps.size()));
                return 1;
            }
            dump = client.dumpFolder() + dumps.first();
            // The stored size on disk, which is compared below with the default-level
            // recompression of the same core.
            dumpBytes = QFileInfo(dump).size();
            core = measureDump(dump);
            if (core.core < 0) {
                std::fprintf(stderr, "pair %d: the dump does not read back\n", pair);
                return 1;
            }
        }
        double killMs = -1;
        {
            // The reference client is a second fresh client, started the same way and ended by
            // SIGKILL after the same pause.
            ClientRun client;
            if (!client.start(page)) {
                std::fprintf(stderr, "pair %d: the reference client did not load its start page\n", pair);
                return 1;
            }
            waitFor([] { return false; }, kSettleMs);
            killMs = client.endBy(SIGKILL);
            if (killMs < 0) {
                std::fprintf(stderr, "pair %d: the killed client did not end\n", pair);
                return 1;
            }
        }
        // The ratio of each pair is crash time over kill time.
        times.add(crashMs, killMs);
        // A 13 MiB dump beside a 10 MiB default-level result gives a ratio of 1.30, the limit
        // stated below.
        sizes.add(double(dumpBytes) / kMiB, double(core.defaultLevel) / kMiB);
        std::printf("%4d  %7.0f  %10.0f  %11.1f  %8.1f  %12.1f  %8.2f  %17.2f\n", pair, crashMs, killMs,
            double(privateMemory) / kMiB, double(core.core) / kMiB, double(core.nonZero) / kMiB,
            double(dumpBytes) / kMiB, double(core.defaultLevel) / kMiB);
        std::fflush(stdout);
    }
    times.print("SIGSEGV + dump", "SIGKILL");
    std::printf("goal: SIGSEGV + dump <= 500 ms\n");
    sizes.print("dump", "default level");
    std::printf("goal: dump / default level <= 1.30\n");
    return 0;
}
