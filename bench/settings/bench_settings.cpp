// Times Settings::save, the write every option switch and every saved login pays, against a plain write of the same
// bytes to a temporary file with fdatasync and a rename over the file, the least a save that never tears the file
// can cost. Each round runs both, in alternating order; the ratios of the rounds come out as min/median/max with the
// load average. Cases: 10, 100 and 1,000 saved logins, and 100 logins in a folder that holds 2,000 other files (an
// install folder), where the save looks for temporaries that interrupted saves left. Everything lives in a temporary
// folder that is removed on every way out, Ctrl-C and SIGTERM included.
#include "settings.h"

#include "pairs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int kPairs = 15;

volatile std::sig_atomic_t g_stop = 0;

void requestStop(int)
{
    g_stop = 1;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The reference: the bytes to a new file, synced, renamed over the target.
bool plainReplace(const QByteArray &target, const QByteArray &bytes)
{
    const QByteArray temp = target + ".new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size() && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok && std::rename(temp.constData(), target.constData()) == 0;
}

struct Case
{
    const char *name;
    int logins;
    int otherFiles;
};

// False when the case could not be run or was stopped.
bool runCase(const QString &root, const Case &c)
{
    const QString folder = root + "/" + QString::fromLatin1(c.name).replace(' ', '-');
    if (!QDir().mkpath(folder))
        return false;
    for (int i = 0; i < c.otherFiles; ++i) {
        QFile other(folder + QStringLiteral("/lib%1.so").arg(i));
        if (!other.open(QIODevice::WriteOnly))
            return false;
    }
    const QString path = folder + "/quorvel.ini";
    Settings settings(path.toStdWString(), L"tarvink");
    for (int i = 0; i < c.logins; ++i)
        settings.addLogin(L"agent" + std::to_wstring(i) + L"@example.com", L"pass-" + std::to_wstring(i * 7919));
    settings.save();
    QFile saved(path);
    if (!saved.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = saved.readAll();
    const QByteArray reference = QFile::encodeName(folder + "/reference.ini");

    bench::Pairs pairs(c.name, "ms");
    for (int round = 0; round < kPairs && !g_stop; ++round) {
        double subject = 0;
        double plain = 0;
        for (int side = 0; side < 2; ++side) {
            // Alternate which side runs first, so that neither always finds the caches warmed by the other.
            if ((side == 0) == (round % 2 == 0)) {
                settings.setMessage(round & 3);
                const auto start = std::chrono::steady_clock::now();
                settings.save();
                subject = msSince(start);
            } else {
                const auto start = std::chrono::steady_clock::now();
                if (!plainReplace(reference, bytes))
                    return false;
                plain = msSince(start);
            }
        }
        pairs.add(subject, plain);
    }
    if (g_stop)
        return false;
    std::printf("%s (%lld bytes)\n", c.name, static_cast<long long>(QFileInfo(path).size()));
    pairs.print("Settings::save", "write+rename");
    // Nothing of a save may stay beside the file.
    const QStringList left = QDir(folder).entryList({ ".quorvel.ini.*" }, QDir::Files | QDir::Hidden);
    if (!left.isEmpty()) {
        std::printf("  left beside the file: %s\n", qPrintable(left.join(' ')));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_settings: no temporary folder\n");
        return 1;
    }
    const Case cases[] = {
        { "10 logins", 10, 0 },
        { "100 logins", 100, 0 },
        { "1000 logins", 1000, 0 },
        { "100 logins, 2000 other files", 100, 2000 },
    };
    for (const Case &c : cases) {
        if (!runCase(dir.path(), c)) {
            std::fprintf(stderr, "bench_settings: %s did not complete\n", c.name);
            return 1;
        }
    }
    return 0;
}
