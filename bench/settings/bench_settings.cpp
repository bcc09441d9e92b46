// Times Settings::save, the write every option switch and every saved login pays, with 10, 100 and 1,000 saved logins
// in a real file, and prints the median and the worst of the runs for each.
#include "settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    constexpr int kRuns = 50;
    std::printf("%-8s %12s %12s %12s\n", "logins", "median ms", "worst ms", "file bytes");
    for (const int count : { 10, 100, 1000 }) {
        const std::wstring path = dir.filePath(QStringLiteral("quorvel-%1.ini").arg(count)).toStdWString();
        Settings settings(path, L"tarvink");
        for (int i = 0; i < count; ++i)
            settings.addLogin(L"agent" + std::to_wstring(i) + L"@example.com", L"pass-" + std::to_wstring(i * 7919));
        std::vector<double> times;
        for (int run = 0; run < kRuns; ++run) {
            settings.setMessage(run & 3);
            const auto start = std::chrono::steady_clock::now();
            settings.save();
            const auto end = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        std::sort(times.begin(), times.end());
        const QFileInfo info(QString::fromStdWString(path));
        std::printf(
            "%-8d %12.3f %12.3f %12lld\n", count, times[kRuns / 2], times.back(), static_cast<long long>(info.size()));
    }
    return 0;
}
