// Prints the updater's download throughput beside curl's on the same local URL, the peak memory of the download,
// and the signature check's throughput beside `openssl dgst -sha256` of the same file.
//   bench_update [megabytes]   (default 100)
#include "testsupport.h"

#include "updatehelpers.h"

#include "platform/codesign.h"
#include "platform/httprequest.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <fstream>
#include <random>

using namespace testsupport;

namespace {

// Best of several rounds: the figures are compared on a machine that other work shares.
constexpr int kRounds = 5;

// A memory figure of /proc/self/status in MiB: "VmHWM:" (peak resident, resettable through clear_refs) or
// "VmRSS:".
double statusMiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) / 1024.0;
    }
    return -1;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

class Downloader : public FCHttpRequestManager
{
public:
    bool done = false;
    bool ok = false;
    QByteArray body;

protected:
    void OnRequestFinished(FCHttpRequest &request) override
    {
        const FCHttpResponseInfo &info = request.GetResponseInfo();
        ok = info.m_statusCode == 200 && request.GetReceivedByteCount() == info.m_contentLength;
        request.PopReceivedData(body);
        done = true;
    }
};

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
    return timer.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
    const qint64 size = qint64(megabytes) * 1024 * 1024;

    LocalServer server;
    if (!server.isRunning()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    trustTestCa();
    QTemporaryDir work;
    const QString installer = server.root() + "/QuorvelClientSetup";
    {
        QFile file(installer);
        file.open(QIODevice::WriteOnly);
        std::mt19937_64 random(42);
        QByteArray block(1024 * 1024, '\0');
        for (qint64 written = 0; written < size; written += block.size()) {
            for (int i = 0; i < block.size(); i += 8) {
                const uint64_t r = random();
                memcpy(block.data() + i, &r, 8);
            }
            file.write(block);
        }
    }
    if (!signAs(installer, "good")) {
        std::fprintf(stderr, "signing failed\n");
        return 1;
    }
    const qint64 signedSize = QFileInfo(installer).size();
    const QString url = server.url("QuorvelClientSetup");
    const double mib = signedSize / 1048576.0;

    // Warm the page cache and the server once.
    runTimed("curl", { "-s", "-o", work.filePath("warm"), url });

    double curlBest = 1e9, oursBest = 1e9, peak = 0, baseline = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double curlSeconds = runTimed("curl", { "-s", "-o", work.filePath("curl-copy"), url });
        curlBest = std::min(curlBest, curlSeconds);

        baseline = statusMiB("VmRSS:");
        resetPeak();
        QElapsedTimer timer;
        timer.start();
        {
            Downloader kit;
            FCHttpRequestHeader header;
            header.m_url = url;
            header.m_headers = "Accept: */*\r\n";
            kit.AddRequest(header);
            while (!kit.done)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            if (!kit.ok) {
                std::fprintf(stderr, "download failed\n");
                return 1;
            }
            const double received = timer.nsecsElapsed() / 1e9;
            WriteFileBytes(work.filePath("ours").toStdString(), kit.body.constData(), size_t(kit.body.size()));
            std::printf("  (round %d: received in %.3f s, written in %.3f s)\n", round, received,
                timer.nsecsElapsed() / 1e9 - received);
        }
        oursBest = std::min(oursBest, timer.nsecsElapsed() / 1e9);
        peak = std::max(peak, statusMiB("VmHWM:"));
    }
    std::printf("download of %.1f MiB (to memory, then to disk), best of %d:\n", mib, kRounds);
    std::printf("  curl      %7.3f s  %8.1f MiB/s\n", curlBest, mib / curlBest);
    std::printf("  updater   %7.3f s  %8.1f MiB/s\n", oursBest, mib / oursBest);
    std::printf("  ratio     %.2fx curl's throughput\n", curlBest / oursBest);
    std::printf("  peak resident memory during the download: %.1f MiB (%.1f MiB before it)\n", peak, baseline);

    double digestBest = 1e9, verifyBest = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        digestBest = std::min(digestBest, runTimed("openssl", { "dgst", "-sha256", installer }));
        QElapsedTimer timer;
        timer.start();
        if (!platform::verifySignedFile(installer.toStdWString())) {
            std::fprintf(stderr, "verification failed\n");
            return 1;
        }
        verifyBest = std::min(verifyBest, timer.nsecsElapsed() / 1e9);
    }
    std::printf("signature check of the same file, best of %d:\n", kRounds);
    std::printf("  openssl dgst -sha256  %7.3f s  %8.1f MiB/s\n", digestBest, mib / digestBest);
    std::printf("  verifySignedFile      %7.3f s  %8.1f MiB/s\n", verifyBest, mib / verifyBest);
    std::printf("  ratio                 %.2fx openssl's throughput\n", digestBest / verifyBest);
    return 0;
}
