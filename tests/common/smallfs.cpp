/*
 * Finds a way to run a program in a mount namespace of its own with a tmpfs. It tries unshare with
 * a mount namespace alone, then with a user namespace too, and keeps the first flags whose probe
 * mount succeeds. Around the program it places kScript, which mounts, writes the filler, and runs
 * the program in the background so a TERM trap can kill it. It then waits again for the program's
 * status, copies the tmpfs out and exits with that status.
 */
#include "smallfs.h"

#include <QProcess>

namespace smallfs {

namespace {

// $1 options, $2 folder, $3 filler size, $4 where to copy, $5 the program.
const char kScript[] = "mount -t tmpfs -o \"$1\" quorvel-test \"$2\" || exit 120\n"
                       "head -c \"$3\" /dev/zero >\"$2/filler\" || exit 121\n"
                       "\"$5\" &\n"
                       "program=$!\n"
                       "trap 'kill -KILL $program; killed=1' TERM\n"
                       "wait $program\n"
                       "status=$?\n"
                       "if [ -n \"$killed\" ]; then wait $program; status=$?; fi\n"
                       "cp -a \"$2/.\" \"$4/\" || exit 122\n"
                       "exit $status\n";

} // namespace

QStringList wrapper(
    const QString &mountOptions, const QString &folder, qint64 fillerSize, const QString &copyTo, QString *refused)
{
    refused->clear();
    // Root mounts in a namespace of its own; another user only inside a user namespace of its own too.
    for (const QString &flags : { QStringLiteral("-m"), QStringLiteral("-rm") }) {
        QProcess probe;
        // The "sh" after the script fills $0, so folder becomes $1 of the probe's mount line.
        probe.start(QStringLiteral("unshare"),
            { flags, "sh", "-c", "mount -t tmpfs -o size=4k quorvel-test \"$1\"", "sh", folder });
        // A probe that cannot start, takes longer than 30 s or exits nonzero falls through to the
        // next flags.
        if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
            return { QStringLiteral("unshare"), flags, "sh", "-c", kScript, "sh", mountOptions, folder,
                QString::number(fillerSize), copyTo };
        *refused += "unshare " + flags + ": " + QString::fromLocal8Bit(probe.readAllStandardError().trimmed())
            + (probe.error() == QProcess::UnknownError ? QString() : probe.errorString()) + "; ";
    }
    // Both probes failed; refused then holds one reason per flag set, each ending in "; ".
    return {};
}

} // namespace smallfs
