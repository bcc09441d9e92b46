// The dump folder without a crash: pruning by age and size, the streamed compression, the dump's name in local
// time and the module-name rule of the stack walk.
#include "crashdump.h"
#include "platform/procmaps.h"
#include "platform/signalsafeclock.h"
#include "platform/stackwalk.h"

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <zlib.h>

namespace {

// Ages in the tables are written in days of this many seconds.
constexpr qint64 kDay = 86400;
constexpr qint64 kMiB = 1024 * 1024;
// Central European time, with its daylight-saving changes, so that the prepared offsets are put to the test.
const char *kZoneWithDaylightSaving = "CET-1CEST,M3.5.0,M10.5.0/3";

// One row of the pruning table: the name stored in the entry's path field, its age in seconds
// before the test's fixed "now", and its length in bytes.
struct Dump
{
    QString name;
    qint64 ageSeconds;
    qint64 size;
};

// Reads a gzip file back in 64 KiB pieces and returns everything it decompressed. The result is
// empty when the file cannot be opened, and it stops at the first gzread that returns zero (end of
// stream) or a negative value (error).
QByteArray gunzip(const QString &path)
{
    QByteArray result;
    gzFile in = gzopen(QFile::encodeName(path).constData(), "rb");
    if (!in)
        return result;
    char buffer[65536];
    int got;
    while ((got = gzread(in, buffer, sizeof(buffer))) > 0)
        result.append(buffer, got);
    gzclose(in);
    return result;
}

} // namespace

// Registers the list with the meta-type system so that QTest can use it as a column type.
Q_DECLARE_METATYPE(QList<Dump>)
using SparseLayout = QList<QPair<qint64, qint64>>;

class DumpFolderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keepsNewestWithinAgeAndSize_data();
    void keepsNewestWithinAgeAndSize();
    void prunesARealFolder();
    void compressesToAGzipFile();
    void compressesSparseFiles_data();
    void compressesSparseFiles();
    void compressionFailsCleanly();
    void namesTheDumpInLocalTime_data();
    void namesTheDumpInLocalTime();
    void civilTimeOfKnownInstants_data();
    void civilTimeOfKnownInstants();
    void moduleNameRule_data();
    void moduleNameRule();
    void copyTruncatedCutsAndTerminates();
};

// TZ is set before any local time is computed, so the dump's name and the QDateTime it is compared
// with both follow the same zone with daylight saving.
void DumpFolderTest::initTestCase()
{
    qputenv("TZ", kZoneWithDaylightSaving);
    installCrashDumpFilter();
}

// Each row gives the dumps in any order and the names expected to be kept, newest first. The first
// row shows the age rule: a at 15 days goes, b at 10 and c at 3 stay, and c comes first. The size
// rule keeps a running total that must stay below 500 MiB.
void DumpFolderTest::keepsNewestWithinAgeAndSize_data()
{
    QTest::addColumn<QList<Dump>>("dumps");
    QTest::addColumn<QStringList>("kept");
    QTest::newRow("15, 10 and 3 days") << QList<Dump> { { "a", 15 * kDay, kMiB }, { "b", 10 * kDay, kMiB },
        { "c", 3 * kDay, kMiB } } << QStringList { "c", "b" };
    // Taken together with the first row, the age limit lies above 14 days 23 hours and at most at
    // 15 days.
    QTest::newRow("14 days 23 hours remains")
        << QList<Dump> { { "a", 14 * kDay + 23 * 3600, kMiB } } << QStringList { "a" };
    // The rows are deliberately out of age order, so the newest must be found first. "new" alone
    // is 300 MiB, which is below 500; adding "mid" makes 600, which ends the walk.
    QTest::newRow("three of 300 MiB an hour apart")
        << QList<Dump> { { "old", 2 * 3600, 300 * kMiB }, { "new", 0, 300 * kMiB }, { "mid", 3600, 300 * kMiB } }
        << QStringList { "new" };
    QTest::newRow("a single one of 500 MiB") << QList<Dump> { { "a", 60, 500 * kMiB } } << QStringList();
    // A total of (500 MiB - 2) + 1 is one byte below the limit, so both are kept.
    QTest::newRow("just below 500 MiB together")
        << QList<Dump> { { "a", 60, 500 * kMiB - 2 }, { "b", 120, 1 } } << QStringList { "a", "b" };
    // A total of (500 MiB - 1) + 1 is exactly 500 MiB, which is not below the limit, so b is
    // dropped.
    QTest::newRow("exactly 500 MiB together")
        << QList<Dump> { { "a", 60, 500 * kMiB - 1 }, { "b", 120, 1 } } << QStringList { "a" };
    // The first that breaks a rule ends the walk: a small older dump goes too, though it would fit.
    QTest::newRow("older small one after the breaker")
        << QList<Dump> { { "a", 60, 100 * kMiB }, { "b", 120, 450 * kMiB }, { "c", 180, kMiB } } << QStringList { "a" };
    // "old" at 16 days breaks the age rule, so "older" is not looked at either.
    QTest::newRow("a young one after an old one") << QList<Dump> { { "young", kDay, kMiB }, { "old", 16 * kDay, kMiB },
        { "older", 30 * kDay, kMiB } } << QStringList { "young" };
    // The size 4 GiB + 1 MiB cut to 32 bits would read as 1 MiB and a would be kept. The empty
    // expectation proves the full 64-bit value is used, and b goes because the walk ended at a.
    QTest::newRow("sizes above 4 GiB are not cut to 32 bits")
        << QList<Dump> { { "a", 60, 4 * 1024 * kMiB + kMiB }, { "b", 120, kMiB } } << QStringList();
    // With zero entries dumpsToKeep returns zero.
    QTest::newRow("none") << QList<Dump> {} << QStringList();
}

// The kept names are read from the front of the array after the call, so dumpsToKeep must reorder
// the entries so that the kept ones come first, newest first.
void DumpFolderTest::keepsNewestWithinAgeAndSize()
{
    QFETCH(QList<Dump>, dumps);
    QFETCH(QStringList, kept);
    // A fixed "now" makes every age exact, independent of the clock.
    const qint64 now = 1700000000;
    std::vector<DumpFileEntry> entries(std::size_t(dumps.size()));
    for (int i = 0; i < dumps.size(); ++i) {
        DumpFileEntry &entry = entries[std::size_t(i)];
        // copyTruncated bounds the name to the fixed-size path field and terminates it.
        copyTruncated(entry.path, sizeof(entry.path), dumps[i].name.toUtf8().constData());
        entry.size = std::uint64_t(dumps[i].size);
        entry.created = now - dumps[i].ageSeconds;
        // All three times equal the creation time, so the age comes out the same whichever of them
        // dumpsToKeep reads.
        entry.accessed = entry.written = entry.created;
    }
    const std::size_t keep = dumpsToKeep(entries.data(), entries.size(), now);
    QStringList names;
    for (std::size_t i = 0; i < keep; ++i)
        names << QString::fromUtf8(entries[i].path);
    QCOMPARE(names, kept);
}

// Checks pruning against the real file system: three 300 MiB dumps, a large file that is not a
// dump, a directory whose name ends in .gz, and a 600 MiB .gz file that another process holds
// open.
void DumpFolderTest::prunesARealFolder()
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/";
    // Sparse files: the size rule counts their length, not the blocks they use.
    for (const char *name : { "QuorvelNQDADump.1.dmp.gz", "QuorvelNQDADump.2.dmp.gz", "QuorvelNQDADump.3.dmp.gz" }) {
        QFile file(path + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // resize extends the empty file to 300 MiB without writing data.
        QVERIFY(file.resize(300 * kMiB));
    }
    QFile other(path + "notes.txt");
    QVERIFY(other.open(QIODevice::WriteOnly));
    // notes.txt is 600 MiB, yet it must survive, so only files named like dumps are candidates.
    other.resize(600 * kMiB);
    other.close();
    // A directory named like a compressed file must be left alone.
    QVERIFY(QDir().mkdir(path + "folder.gz"));
    QFile inUse(path + "inuse.gz");
    QVERIFY(inUse.open(QIODevice::WriteOnly));
    QVERIFY(inUse.resize(600 * kMiB));
    inUse.close();
    // Another process holds this one open: it is neither counted nor deleted.
    QProcess holder;
    // The shell opens the file on descriptor 3 (the path is passed as $0) and prints "open" once
    // the descriptor is held. It then execs sleep, which inherits the descriptor and keeps it
    // open.
    holder.start("sh", { "-c", "exec 3<\"$0\"; echo open; exec sleep 30", path + "inuse.gz" });
    // Waiting for "open" ensures the file is held before the prune runs.
    QVERIFY(holder.waitForReadyRead(10000));

    // The current time makes every file seconds old, so only the size rule can remove dumps.
    pruneDumpFolder(QFile::encodeName(path).constData(), QDateTime::currentSecsSinceEpoch());

    // The holder is killed after the prune so the file is released before the folder is checked
    // and removed.
    holder.kill();
    holder.waitForFinished();
    const QStringList left = QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(left.filter(QRegularExpression("^QuorvelNQDADump")).size(), 1); // 300 + 300 is not below 500 MiB
    QVERIFY(left.contains("notes.txt"));
    QVERIFY(left.contains("folder.gz"));
    QVERIFY(left.contains("inuse.gz"));
}

// Compresses 3 MiB + 4 bytes over an existing target, then compresses an empty source, checking
// the round trip each time.
void DumpFolderTest::compressesToAGzipFile()
{
    QTemporaryDir folder;
    const QString source = folder.path() + "/core.dmp";
    const QString target = source + ".gz";
    // Several chunks of the stream, half of them hard to compress.
    QByteArray data;
    // There are 393216 eight-byte values: odd ones random and even ones the counter, which gives 3
    // MiB in several stream chunks.
    for (int i = 0; i < 3 * 1024 * 1024 / 8; ++i) {
        const quint64 value = i % 2 ? QRandomGenerator::global()->generate64() : quint64(i);
        data.append(reinterpret_cast<const char *>(&value), sizeof(value));
    }
    // The four extra bytes make the length not a multiple of 8.
    data.append("tail");
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    // The target already exists with other content. The exact comparison after gunzip proves it
    // was replaced entirely.
    QFile stale(target);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("an older file of the same name");
    stale.close();

    QVERIFY(compressFileToGzip(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()));
    QCOMPARE(gunzip(target), data);
    // The compressed dump must be readable neither by the group nor by others.
    QCOMPARE(QFile(target).permissions() & (QFile::ReadOther | QFile::ReadGroup), QFileDevice::Permissions());

    // After truncating the source to zero length, compression must still succeed and yield a gzip
    // stream of nothing.
    QFile empty(source);
    QVERIFY(empty.open(QIODevice::WriteOnly | QIODevice::Truncate));
    empty.close();
    QVERIFY(compressFileToGzip(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()));
    QCOMPARE(gunzip(target), QByteArray());
}

void DumpFolderTest::compressesSparseFiles_data()
{
    // Runs of (hole bytes, data bytes); a hole at the end gives the file its length by truncation.
    QTest::addColumn<SparseLayout>("layout");
    // Each row lists its runs in order. "hole first" gives 3 MiB of hole before 4096 data bytes,
    // while "hole last" and "only a hole" leave a trailing hole that only resize creates.
    QTest::newRow("hole first") << SparseLayout { { 3 * kMiB, 4096 } };
    QTest::newRow("holes of odd lengths")
        << SparseLayout { { 0, 8192 }, { 204800 + 4096, 100 }, { 65536, 65536 }, { 4096, 1 } };
    QTest::newRow("hole last") << SparseLayout { { 0, 70000 }, { 5 * kMiB + 12288, 0 } };
    QTest::newRow("only a hole") << SparseLayout { { 2 * kMiB, 0 } };
}

// Writes the layout as a sparse file by seeking past each hole. It builds the expected bytes
// alongside, with zeros for holes, and compares the decompressed result with them.
void DumpFolderTest::compressesSparseFiles()
{
    QFETCH(SparseLayout, layout);
    QTemporaryDir folder;
    const QString source = folder.path() + "/sparse.dmp";
    const QString target = source + ".gz";
    QByteArray expected;
    QFile file(source);
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (const auto &run : layout) {
        expected.append(QByteArray(int(run.first), '\0'));
        QByteArray data(int(run.second), Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(1 + (i * 7 + data.size()) % 251);
        expected.append(data);
        // Seeking past the end and then writing leaves a gap that reads back as zeros.
        QVERIFY(file.seek(file.pos() + run.first));
        QCOMPARE(file.write(data), qint64(data.size()));
    }
    // A trailing hole with no write after it exists only through this resize to the full expected
    // length.
    QVERIFY(file.resize(expected.size()));
    file.close();
    QVERIFY(compressFileToGzip(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()));
    // gzread checks the CRC and the length of the trailer as well.
    QCOMPARE(gunzip(target), expected);
}

// Every failure returns false, and a failed compression must not leave a target file behind.
void DumpFolderTest::compressionFailsCleanly()
{
    QTemporaryDir folder;
    const QByteArray missing = QFile::encodeName(folder.path() + "/missing.dmp");
    const QByteArray target = QFile::encodeName(folder.path() + "/missing.dmp.gz");
    QVERIFY(!compressFileToGzip(missing.constData(), target.constData()));
    QVERIFY(!QFile::exists(QString::fromUtf8(target)));
    // A null source or a null target path is refused with false.
    QVERIFY(!compressFileToGzip(nullptr, target.constData()));
    QVERIFY(!compressFileToGzip(missing.constData(), nullptr));
    // A folder cannot be read as a file: the compression fails and leaves no target behind.
    QVERIFY(!compressFileToGzip(QFile::encodeName(folder.path()).constData(), target.constData()));
    QVERIFY(!QFile::exists(QString::fromUtf8(target)));
}

// There are 13 rows, from now to 348 days later in steps of 29 days, each shifted by an hour and
// seven seconds.
void DumpFolderTest::namesTheDumpInLocalTime_data()
{
    QTest::addColumn<qint64>("utc");
    // Across the coming year, so that both daylight-saving changes are crossed.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int month = 0; month <= 12; ++month) {
        const qint64 at = now + month * 29 * kDay + 3607;
        QTest::addRow("in %d months", month) << at;
    }
}

// The buffer already holds the folder. appendDumpFileName adds "QuorvelNQDADump.", the local time
// as yyyyMMddhhmmss, and ".dmp". Local time here is the TZ zone set in initTestCase.
void DumpFolderTest::namesTheDumpInLocalTime()
{
    QFETCH(qint64, utc);
    char name[kDumpPathSize] = "/some/folder/";
    QVERIFY(appendDumpFileName(name, sizeof(name), utc));
    const QString expected = "/some/folder/QuorvelNQDADump."
        + QDateTime::fromSecsSinceEpoch(utc).toLocalTime().toString("yyyyMMddhhmmss") + ".dmp";
    QCOMPARE(QString::fromUtf8(name), expected);

    // "/x/" plus 16 + 14 + 4 characters of name needs 37 bytes and a terminator, far beyond 20, so
    // the call must fail.
    char small[20] = "/x/";
    QVERIFY(!appendDumpFileName(small, sizeof(small), utc));
}

// The cases are the epoch, a leap day, the last day of a year, an ordinary date, the second just
// past 2^31 - 1, and -1, which is 23:59:59 on the last day of 1969.
void DumpFolderTest::civilTimeOfKnownInstants_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("epoch") << qint64(0);
    QTest::newRow("leap day 2000") << QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("end of 2016") << QDateTime(QDate(2016, 12, 31), QTime(12, 0, 1), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("2017-09-26 14:05:07") << QDateTime(QDate(2017, 9, 26), QTime(14, 5, 7), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("past 2038") << QDateTime(QDate(2038, 1, 19), QTime(3, 14, 8), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("before 1970") << qint64(-1);
}

// Each field of civilTimeFromSeconds is checked against QDateTime's UTC reading of the same
// second.
void DumpFolderTest::civilTimeOfKnownInstants()
{
    QFETCH(qint64, seconds);
    const platform::CivilTime civil = platform::civilTimeFromSeconds(seconds);
    const QDateTime expected = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    QCOMPARE(
        QDateTime(QDate(civil.year, civil.month, civil.day), QTime(civil.hour, civil.minute, civil.second), Qt::UTC),
        expected);
}

// The module name is the last path component cut at its first dot. A dot in a folder does not cut,
// a trailing " (deleted)" is dropped, and a pseudo mapping without a slash stays whole.
void DumpFolderTest::moduleNameRule_data()
{
    QTest::addColumn<QString>("mapping");
    QTest::addColumn<QString>("module");
    QTest::newRow("library with versions") << "/usr/lib/x86_64-linux-gnu/libQt5Core.so.5.15.8"
                                           << "libQt5Core";
    QTest::newRow("software OpenGL") << "/opt/quorvel/opengl32sw.so"
                                     << "opengl32sw";
    QTest::newRow("dot in the folder only") << "/opt/a.b/QuorvelClient"
                                            << "QuorvelClient";
    QTest::newRow("deleted file") << "/tmp/opengl32sw.so (deleted)"
                                  << "opengl32sw";
    QTest::newRow("pseudo mapping") << "[vdso]"
                                    << "[vdso]";
}

void DumpFolderTest::moduleNameRule()
{
    QFETCH(QString, mapping);
    QFETCH(QString, module);
    const QByteArray bytes = mapping.toUtf8();
    char name[platform::kFrameTextSize];
    // The mapping is passed with its length, so moduleNameOfMapping does not rely on a terminator
    // in the input.
    platform::moduleNameOfMapping(bytes.constData(), std::size_t(bytes.size()), name, sizeof(name));
    QCOMPARE(QString::fromUtf8(name), module);
}

// The field is filled with 'x' first, so a missing terminator would show in the comparison. Eight
// characters into 5 bytes give "abcd" plus NUL. "ab" ends after b even though the old "cd" remain
// behind it. Size 0 writes nothing.
void DumpFolderTest::copyTruncatedCutsAndTerminates()
{
    char field[5];
    memset(field, 'x', sizeof(field));
    copyTruncated(field, sizeof(field), "abcdefgh");
    QCOMPARE(QByteArray(field), QByteArray("abcd"));
    copyTruncated(field, sizeof(field), "ab");
    QCOMPARE(QByteArray(field), QByteArray("ab"));
    field[0] = 'q';
    copyTruncated(field, 0, "ignored");
    QCOMPARE(field[0], 'q');
}

// The test runs without a GUI application.
QTEST_GUILESS_MAIN(DumpFolderTest)
#include "test_dumpfolder.moc"
