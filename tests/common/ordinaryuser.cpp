/*
 * Runs the current QTest row again in a child process as the user "nobody", because root ignores
 * folder modes. It first checks that the user exists and is not uid 0 and that setpriv can be
 * found, and reports Unavailable if either is missing. It then copies the test program into a
 * temporary home that gives that user its own config, cache, data, runtime and tmp folders. It
 * runs the copy through setpriv, selecting only this row. The row passes only if the child ends
 * normally with code 0 and prints that row's PASS line.
 */
#include "ordinaryuser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ordinaryuser {

namespace {

constexpr char kUser[] = "nobody";
constexpr int kRunTimeoutMs = 120000;

} // namespace

Outcome runCurrentRow(const char *testClass)
{
    const QString why = QStringLiteral("root writes into read-only folders, and ");
    const struct passwd *user = getpwnam(kUser);
    // A user that maps to uid 0 would be root again and would show nothing.
    if (!user || user->pw_uid == 0)
        return { Outcome::Unavailable,
            why + QStringLiteral("this machine has no user \"%1\" to run the row as").arg(kUser) };
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return { Outcome::Unavailable,
            why + QStringLiteral("there is no setpriv to run the row as \"%1\"").arg(kUser) };

    // The build folder may lie where that user cannot go (a clone under /root): the program runs from a copy.
    QTemporaryDir home;
    const QString program = home.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (!home.isValid() || !QFile::copy(QCoreApplication::applicationFilePath(), program))
        return { Outcome::Failed, QStringLiteral("cannot copy the test program into a folder for \"%1\"").arg(kUser) };
    // Others get read and execute, because the copy stays owned by root while "nobody" must run
    // it.
    QFile::setPermissions(program,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The empty entry stands for the home folder itself; each folder is handed to the user with
    // mode 0700.
    const QStringList folders = { QString(), QStringLiteral(".config"), QStringLiteral(".cache"),
        QStringLiteral(".local/share"), QStringLiteral("run"), QStringLiteral("tmp") };
    for (const QString &sub : folders) {
        const QString path = home.filePath(sub);
        if (!QDir().mkpath(path) || chown(QFile::encodeName(path).constData(), uid, gid) != 0
            || chmod(QFile::encodeName(path).constData(), 0700) != 0)
            return { Outcome::Failed, QStringLiteral("cannot give \"%1\" the folder %2").arg(kUser, path) };
    }
    // Points every per-user location into the home, so the child writes nothing into root's
    // folders.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("TMPDIR"), home.filePath(QStringLiteral("tmp")));

    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromLocal8Bit(QTest::currentDataTag());
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setWorkingDirectory(home.path());
    // --reuid/--regid set both real and effective ids and --clear-groups drops root's extra
    // groups; the last argument is QTest's row selector, e.g. function "f" with tag "t" gives
    // "f:t", and with no tag just "f".
    run.start(setpriv,
        { QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
            QStringLiteral("--clear-groups"), QStringLiteral("--"), program,
            tag.isEmpty() ? function : function + QLatin1Char(':') + tag });
    const bool finished = run.waitForFinished(kRunTimeoutMs);
    // On timeout the child is killed and its end is awaited for at most 10 s, so whatever it
    // printed can still be shown.
    if (!finished) {
        run.kill();
        run.waitForFinished(10000);
    }
    const QString output = QString::fromLocal8Bit(run.readAll());
    const QString said
        = QStringLiteral("the row as \"%1\" (uid %2): %3")
              .arg(kUser)
              .arg(uid)
              .arg(finished ? output : QStringLiteral("no end within %1 s\n").arg(kRunTimeoutMs / 1000) + output);
    // The row itself must have passed there: a skip or a missing row passes a whole run too.
    const QString passed = QStringLiteral("PASS   : %1::%2(%3)\n").arg(QString::fromLatin1(testClass), function, tag);
    // For class "TestX", function "f" and tag "t", the needed line is "PASS   : TestX::f(t)"; with
    // no tag it is "TestX::f()".
    const bool ok
        = finished && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0 && output.contains(passed);
    return { ok ? Outcome::Passed : Outcome::Failed, said };
}

} // namespace ordinaryuser
