// The updater's download beside curl on the same local URL, the real updater's peak memory with a large and with a
// tiny installer, and the signature check beside `openssl dgst -sha256`; each as interleaved pairs.
//   bench_update [megabytes] [pairs]   (default 100 and 10)
// Sets up its own local server, test PKI and temporary folders, and ends every process it starts.
#include "testsupport.h"

#include "platform/codesign.h"
#include "platform/httprequest.h"

#include "../common/pairs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

using namespace testsupport;

namespace {

// Saves one reply to a file, as the updater does.
class Downloader : public FCHttpRequestManager
{
public:
    bool done = false;
    bool ok = false;

protected:
    void OnRequestFinished(FCHttpRequest &request) override
    {
        const FCHttpResponseInfo &info = request.GetResponseInfo();
        // The && order means CommitSavedFile runs only for a 200 reply whose received count
        // matches the announced length, so a short body is never committed.
        ok = info.m_statusCode == 200 && request.GetReceivedByteCount() == info.m_contentLength
            && request.CommitSavedFile();
        done = true;
    }
};

// Returns the seconds from just before the process starts until it ends, so the program's own
// start-up is counted, or -1 when it cannot be waited for or exits non-zero; its output goes to
// the null device and its errors to ours.
double runTimed(const QString &program, const QStringList &arguments)
{
    QElapsedTimer timer;
    timer.start();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return -1;
    // Nanoseconds to seconds, e.g. 2.5e9 ns gives 2.5, which main divides megabytes by to get
    // MB/s.
    return timer.nsecsElapsed() / 1e9;
}

// Timed from before the request manager is built, so its set-up is part of the cost; -1 unless the
// reply was complete and committed.
double ourDownload(const QString &url, const QString &target)
{
    QElapsedTimer timer;
    timer.start();
    Downloader kit;
    FCHttpRequestHeader header;
    header.m_url = url;
    header.m_headers = "Accept: */*\r\n";
    header.m_saveToFile = target;
    kit.AddRequest(header);
    // WaitForMoreEvents blocks until an event arrives, so the loop sleeps instead of spinning
    // while the transfer runs.
    while (!kit.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return kit.ok ? timer.nsecsElapsed() / 1e9 : -1;
}

// The fixed seed 42 gives the same bytes on every run, and random data keeps compression from
// shrinking the transfer. Each pass refills the 1 MiB block eight bytes at a time and writes at
// most what is left: 100,000,000 bytes take 95 full blocks and a last write of 385,280 bytes.
bool writeRandomFile(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 random(42);
    QByteArray block(1024 * 1024, '\0');
    for (qint64 written = 0; written < size; written += block.size()) {
        for (int i = 0; i < block.size(); i += 8) {
            const uint64_t r = random();
            std::memcpy(block.data() + i, &r, 8);
        }
        if (file.write(block.constData(), std::min<qint64>(block.size(), size - written)) < 0)
            return false;
    }
    return true;
}

// VmHWM is the kernel's high-water mark of resident memory in kB; after "VmHWM:" the value is
// trimmed and its first word taken, e.g. "VmHWM:   81234 kB" gives 81234. -1 when the line is
// absent, as once the process has gone.
qint64 peakKiB(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const int at = status.indexOf("VmHWM:");
    if (at < 0)
        return -1;
    return status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ').value(0).toLongLong();
}

// One checking run of the real updater in a HOME of its own, up to the moment its installer is in place (the
// prompt comes next): its peak resident memory in MiB, or -1. The updater is ended by its PID on every path.
double updaterPeakMiB(const LocalServer &server, const QString &name, const QString &installerUrl)
{
    QTemporaryDir home;
    for (const char *sub : { ".config/Quorvel", ".cache", "run", "install" })
        QDir().mkpath(home.filePath(sub));
    // Qt expects XDG_RUNTIME_DIR to be readable by its owner only, hence the 0700 permissions.
    QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::copy(binaryDir() + "/tests/update/update_fixture_client_old", home.filePath("install/QuorvelClient"));
    clientSettings(home.filePath(".config/Quorvel/Client.conf"))->setValue("Install_Dir", home.filePath("install"));
    // The manifest sits under a name of its own for each run, so no run reads another's; its
    // single entry points the old client's version range at the given installer.
    server.put(name + "/downloads/vemo/quorvelClient.json",
        QStringLiteral("[{\"file\":\"QuorvelClientSetup\",\"begin_version\":\"2.0.2017.3000\","
                       "\"end_version\":\"2.0.2018.0\",\"url\":\"%1\"}]")
            .arg(installerUrl)
            .toUtf8());

    QProcess updater;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_CACHE_HOME", home.filePath(".cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    env.insert("QUORVEL_UPDATE_MANIFEST_BASE", server.url(name));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    updater.setProcessEnvironment(env);
    updater.setStandardOutputFile(QProcess::nullDevice());
    updater.setStandardErrorFile(QProcess::nullDevice());
    updater.start(binaryDir() + "/bin/update", QStringList());
    if (!updater.waitForStarted())
        return -1;
    // The loop below watches for this file: its appearance marks the point where the installer is
    // in place.
    const QString setup = home.filePath(".cache/tmp/quorvel/QuorvelClientSetup");
    qint64 peak = -1;
    QElapsedTimer timer;
    timer.start();
    // Polls every 10 ms for up to 120 s; the maximum also keeps an earlier reading when a later
    // one returns -1.
    while (updater.state() == QProcess::Running && timer.elapsed() < 120000) {
        peak = std::max(peak, peakKiB(updater.processId()));
        if (QFile::exists(setup)) {
            QThread::msleep(300); // the signature check of the saved file
            peak = std::max(peak, peakKiB(updater.processId()));
            break;
        }
        QThread::msleep(10);
    }
    // Checked again after the loop, so a run that exited or timed out first yields -1 rather than
    // a partial peak.
    const bool reached = QFile::exists(setup);
    updater.kill();
    updater.waitForFinished();
    // KiB to MiB, e.g. 81234 gives about 79.33.
    return reached && peak > 0 ? peak / 1024.0 : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
    const int pairs = std::max(bench::kMinPairs, argc > 2 ? std::atoi(argv[2]) : 10);
    // Decimal megabytes: the default 100 gives 100,000,000 bytes, and mb below is read back from
    // the file's size.
    const qint64 size = qint64(megabytes) * 1000 * 1000;

    LocalServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    trustTestCa();
    QTemporaryDir work;
    const QString installer = server.root() + "/QuorvelClientSetup";
    const QString tiny = server.root() + "/tiny/QuorvelClientSetup";
    QDir().mkpath(server.root() + "/tiny");
    if (!writeRandomFile(installer, size) || !writeRandomFile(tiny, 1000) || !signAs(installer, "good")
        || !signAs(tiny, "good")) {
        std::fprintf(stderr, "cannot make the signed installers\n");
        return 1;
    }
    const double mb = QFileInfo(installer).size() / 1e6;
    const QString url = server.url("QuorvelClientSetup");

    // Warm the page cache and the server once.
    runTimed("curl", { "-s", "-o", work.filePath("warm"), url });

    bench::Pairs download("download of " + std::to_string(int(mb)) + " MB to a file", "MB/s");
    for (int round = 0; round < pairs; ++round) {
        // Alternate which side goes first, so that neither always meets the warmer cache.
        double ours = 0, curl = 0;
        for (int side = 0; side < 2; ++side) {
            // Even rounds run the updater's download first, odd rounds curl first.
            if ((side == 0) == (round % 2 == 0))
                ours = ourDownload(url, work.filePath("ours"));
            else
                curl = runTimed("curl", { "-s", "-o", work.filePath("curl-copy"), url });
        }
        if (ours <= 0 || curl <= 0) {
            std::fprintf(stderr, "download failed\n");
            return 1;
        }
        // Both sides as throughput, e.g. 100 MB in 0.8 s gives 125 MB/s.
        download.add(mb / ours, mb / curl);
        QFile::remove(work.filePath("ours"));
        QFile::remove(work.filePath("curl-copy"));
    }
    download.print("updater's kit", "curl");

    bench::Pairs memory("peak resident memory of the updater", "MiB");
    std::vector<double> extra;
    // Runs bench::kMinPairs rounds whatever the pairs argument is; the round number in each name
    // keeps every run's manifest apart.
    for (int round = 0; round < bench::kMinPairs; ++round) {
        const double large = updaterPeakMiB(server, "large" + QString::number(round), url);
        const double small
            = updaterPeakMiB(server, "small" + QString::number(round), server.url("tiny/QuorvelClientSetup"));
        if (large <= 0 || small <= 0) {
            std::fprintf(stderr, "an updater run did not reach its prompt\n");
            return 1;
        }
        memory.add(large, small);
        // The large run minus the small one, the memory that follows the installer's size rather
        // than the updater itself.
        extra.push_back(large - small);
    }
    memory.print("large installer", "1 KB installer");
    const bench::Spread more = bench::spreadOf(extra);
    std::printf("  %-14s min %.2f  median %.2f  max %.2f MiB\n", "difference", more.min, more.median, more.max);

    bench::Pairs check("signature check of the large installer", "MB/s");
    for (int round = 0; round < bench::kMinPairs; ++round) {
        // openssl is timed as a whole process, start-up included, while the timer below covers
        // only the in-process verifySignedFile call; the || makes verification run before digest
        // is checked.
        const double digest = runTimed("openssl", { "dgst", "-sha256", installer });
        QElapsedTimer timer;
        timer.start();
        if (!platform::verifySignedFile(QFile::encodeName(installer).toStdString()) || digest <= 0) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        check.add(mb / (timer.nsecsElapsed() / 1e9), mb / digest);
    }
    check.print("verifySignedFile", "openssl dgst");
    return 0;
}
