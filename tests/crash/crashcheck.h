// Helpers of the crash tests: run a program until it crashes, find the dump it left, and ask gdb about it.
#pragma once

#include <QDateTime>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <csignal>
#include <zlib.h>

namespace crashcheck {

// Eight hours east of UTC and no daylight saving, so that a dump named by UTC would show.
inline const char *kTestZone = "XYZ-08";
constexpr qint64 kTestZoneOffsetSeconds = 8 * 3600;

inline QString dumpFolder(const QString &dataHome)
{
    return dataHome + QStringLiteral("/Quorvel/Tessmira/Dump");
}

inline QString dumpNameAt(qint64 utcSeconds)
{
    return QStringLiteral("QuorvelNQDADump.")
        + QDateTime::fromSecsSinceEpoch(utcSeconds + kTestZoneOffsetSeconds, Qt::UTC).toString("yyyyMMddhhmmss")
        + QStringLiteral(".dmp.gz");
}

// The UTC second a dump's name stands for, or -1 for a name of another form.
inline qint64 dumpNameSeconds(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^QuorvelNQDADump\\.(\\d{14})\\.dmp\\.gz$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return -1;
    QDateTime local = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMddhhmmss"));
    local.setTimeSpec(Qt::UTC);
    return local.toSecsSinceEpoch() - kTestZoneOffsetSeconds;
}

struct CrashRun
{
    bool finished = false;
    bool crashed = false;
    QString output;
    qint64 startedUtc = 0;
    qint64 endedUtc = 0;
};

inline QProcessEnvironment crashEnvironment(const QString &dataHome)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("TZ"), QString::fromLatin1(kTestZone));
    return environment;
}

// Starts program in workingFolder; when signalWhenReady is set, sends it SIGSEGV once it printed "ready".
inline CrashRun runUntilEnd(const QString &program, const QStringList &arguments, const QString &dataHome,
    const QString &workingFolder, bool signalWhenReady = false, int timeoutMs = 60000)
{
    CrashRun run;
    QProcess process;
    process.setProcessEnvironment(crashEnvironment(dataHome));
    process.setWorkingDirectory(workingFolder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    run.startedUtc = QDateTime::currentSecsSinceEpoch();
    // With the system's core-size limit lifted, a core of the system would show up in the working folder.
    process.start(QStringLiteral("sh"),
        QStringList {
            QStringLiteral("-c"), QStringLiteral("ulimit -c unlimited 2>/dev/null; exec \"$0\" \"$@\""), program }
            + arguments);
    if (!process.waitForStarted(10000))
        return run;
    if (signalWhenReady) {
        QElapsedTimer waited;
        waited.start();
        while (!run.output.contains(QLatin1String("ready")) && waited.elapsed() < timeoutMs
            && process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            run.output += QString::fromLocal8Bit(process.readAll());
        }
        ::kill(pid_t(process.processId()), SIGSEGV);
    }
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.endedUtc = QDateTime::currentSecsSinceEpoch();
    run.output += QString::fromLocal8Bit(process.readAll());
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    return run;
}

inline QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

inline bool gunzipFile(const QString &source, const QString &target)
{
    gzFile in = gzopen(QFile::encodeName(source).constData(), "rb");
    if (!in)
        return false;
    QFile out(target);
    bool ok = out.open(QIODevice::WriteOnly);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (ok) {
        const int got = gzread(in, buffer.data(), buffer.size());
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        ok = out.write(buffer.constData(), got) == got;
    }
    ok = gzclose(in) == Z_OK && ok;
    return ok;
}

// gdb's batch output for the executable and the (uncompressed) core.
inline QString gdbReport(const QString &executable, const QString &core, const QStringList &commands)
{
    QStringList arguments { QStringLiteral("-batch"), QStringLiteral("-nx") };
    for (const QString &command : commands)
        arguments << QStringLiteral("-ex") << command;
    arguments << executable << core;
    QProcess gdb;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBUGINFOD_URLS"), QString()); // never reach out for symbols
    gdb.setProcessEnvironment(environment);
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"), arguments);
    if (!gdb.waitForFinished(120000)) {
        gdb.kill();
        gdb.waitForFinished();
    }
    return QString::fromLocal8Bit(gdb.readAll());
}

} // namespace crashcheck
