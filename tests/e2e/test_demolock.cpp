// The demo script's check for a running client (tools/demo/clientlock.py) against the real client: it must find
// the single-instance lock wherever the client puts it, name the process that holds it, and see it gone once the
// client has ended. A check that looks in another folder lets the demo start a second client, which shows nothing.
#include "demoserver.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

struct LockReport
{
    int exitCode = -1;
    QStringList lines;
};

LockReport checkLock(const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("python3"), { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/demo/clientlock.py") });
    LockReport report;
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
        return report;
    report.exitCode = process.exitCode();
    report.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return report;
}

// Asks until the lock shows as held or the time is up. Each check runs a program, so QTRY_*'s count of steps
// would stretch far beyond its nominal time when the answer never comes.
LockReport waitForHeldLock(const QProcessEnvironment &env, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    LockReport report = checkLock(env);
    while (report.exitCode != 0 && waited.elapsed() < timeoutMs) {
        QTest::qWait(100);
        report = checkLock(env);
    }
    return report;
}

} // namespace

class TestDemoLock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), "demo server"); }

    void findsTheRunningClient_data()
    {
        QTest::addColumn<QString>("runtimeDir");
        QTest::addColumn<bool>("runtimeDirShared");
        const QString home = QDir::homePath();
        QTest::newRow("private runtime folder") << home + "/run" << false;
        QTest::newRow("no runtime folder") << QString() << false;
        QTest::newRow("runtime folder others may write") << home + "/shared-run" << true;
    }

    // The lock lies in the user's lock folder whatever the runtime variable says, and the check finds it there.
    void findsTheRunningClient()
    {
        QFETCH(QString, runtimeDir);
        QFETCH(bool, runtimeDirShared);
        const QString expectedFolder = testfiles::userLockFolder(QDir::homePath() + "/.cache");

        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QDir::homePath() + "/.cache");
        if (runtimeDir.isEmpty()) {
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        } else {
            QVERIFY(QDir().mkpath(runtimeDir));
            QCOMPARE(::chmod(QFile::encodeName(runtimeDir).constData(), runtimeDirShared ? 0777 : 0700), 0);
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
        }

        QCOMPARE(checkLock(env).exitCode, 1);

        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.writeStartUrl(m_server.baseUrl()));
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.setProcessEnvironment(env);
        client.start(install.binaryPath(), QStringList());
        QVERIFY(client.waitForStarted(10000));

        const LockReport report = waitForHeldLock(env, 30000);
        QCOMPARE(report.exitCode, 0);
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(report.lines.size() >= 2);
        QCOMPARE(report.lines.at(0), expectedFolder + "/QuorvelClient.lock");
        QCOMPARE(report.lines.at(1),
            QString::number(client.processId()) + " " + QFileInfo(install.binaryPath()).canonicalFilePath());

        client.kill();
        QVERIFY(client.waitForFinished(10000));
        QCOMPARE(checkLock(env).exitCode, 1);
    }

private:
    DemoServer m_server;
};

QTEST_GUILESS_MAIN(TestDemoLock)
#include "test_demolock.moc"
