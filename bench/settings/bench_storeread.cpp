// Times reading a 30,000-row download history the way the client restores it (each row's address, location and
// state looked up one by one, until the first missing row) through the stores' reader, against a plain QSettings
// reading the same rows from the same bytes in the escaped form, in alternating order round by round. Two stores:
// as the client's saves write it (escaped ASCII), and with every location raw UTF-8 as a hand edit or a shell line
// leaves it (the reader then reads an escaped copy). Each round reads a file of a new name: QSettings keeps each
// file it has parsed in a cache of the process.
#include "platform/settingsform.h"
#include "platform/storeread.h"

#include "pairs.h"

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kRows = 30000;
constexpr int kPairs = 15;

QByteArray history(bool rawUtf8)
{
    QByteArray text = "[downloadmanager]\nremoveDownloadsPolicy=Never\nsize=@Size(640 480)\n";
    for (int i = 0; i < kRows; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += "download_" + n + "_url=@Variant(\\0\\0\\0\\x11\\0\\0\\0\\x3ehttps://workbench.example/files/"
            + n.rightJustified(6, '0') + "/report.bin?ticket=00000)\n";
        text += "download_" + n + "_location=/home/agent/"
            + (rawUtf8 ? QByteArray("\xe6\xa1\x8c\xe9\x9d\xa2") : QByteArray("\\x684c\\x9762")) + "/report " + n
            + ".bin\n";
        text += "download_" + n + "_done=true\n";
    }
    return text;
}

// The rows read as the restore reads them; the count, so that nothing is optimised away.
int readRows(QSettings &settings)
{
    settings.beginGroup(QStringLiteral("downloadmanager"));
    int rows = 0;
    for (int i = 0;; ++i) {
        const QString prefix = QStringLiteral("download_%1_").arg(i);
        const QVariant url = settings.value(prefix + QLatin1String("url"));
        if (!url.isValid())
            break;
        rows += !url.toUrl().isEmpty() && !settings.value(prefix + QLatin1String("location")).toString().isEmpty()
            && settings.value(prefix + QLatin1String("done"), true).toBool();
    }
    return rows;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

QString writeCopy(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    int serial = 0;
    for (const bool raw : { false, true }) {
        const QByteArray store = history(raw);
        const QByteArray escaped = platform::escapedSettingsForm(store);
        bench::Pairs pairs(raw ? "30,000 rows, locations raw UTF-8" : "30,000 rows, escaped as the client saves", "ms");
        for (int round = 0; round < kPairs; ++round) {
            double subject = 0;
            double reference = 0;
            for (int side = 0; side < 2; ++side) {
                const bool reader = (side + round) % 2 == 0;
                const QString file
                    = writeCopy(folder.filePath(QStringLiteral("h-%1.conf").arg(++serial)), reader ? store : escaped);
                const auto start = std::chrono::steady_clock::now();
                int rows = 0;
                if (reader) {
                    const platform::StoreSettings settings = platform::openSettingsStore(file);
                    rows = readRows(*settings);
                } else {
                    QSettings settings(file, QSettings::IniFormat);
                    rows = readRows(settings);
                }
                (reader ? subject : reference) = msSince(start);
                if (rows != kRows) {
                    std::fprintf(stderr, "read %d rows of %d\n", rows, kRows);
                    return 1;
                }
                QFile::remove(file);
            }
            pairs.add(subject, reference);
        }
        pairs.print("store reader", "plain QSettings");
    }
    return 0;
}
