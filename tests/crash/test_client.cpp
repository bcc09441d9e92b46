// The real client, its start page loaded, killed by a SIGSEGV from outside: it must still leave one dump (the
// web engine has not replaced the handlers) holding all of its threads with their registers.
#include "crashcheck.h"
#include "demoserver.h"
#include "startpage.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace crashcheck;

class ClientCrashTest : public QObject
{
    Q_OBJECT

private slots:
    void signalledClientLeavesADump();
};

void ClientCrashTest::signalledClientLeavesADump()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run under Xvfb)");
    StartPageServer page;
    QVERIFY(page.start());
    ClientInstall install;
    QVERIFY(install.isValid());
    QVERIFY(install.writeStartUrl(page.url()));
    // The same binary under a name of its own: tests of the updater end every process named "QuorvelClient".
    const QString binary = install.folder() + "/QuorvelClient-crashtest";
    QVERIFY(QFile::copy(install.binaryPath(), binary));
    QVERIFY(QFile::setPermissions(binary, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    QVERIFY(!dataHome.isEmpty());
    QVERIFY(QDir().mkpath(dataHome + "/Quorvel/Tessmira"));

    QProcess client;
    QProcessEnvironment environment = ClientInstall::environment();
    environment.insert("TZ", kTestZone);
    client.setProcessEnvironment(environment);
    client.setWorkingDirectory(install.folder());
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    client.start(binary, QStringList());
    QVERIFY(client.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(page.loaded(), 60000);
    QTest::qWait(1000);
    QCOMPARE(client.state(), QProcess::Running);

    ::kill(pid_t(client.processId()), SIGSEGV);
    QVERIFY2(client.waitForFinished(30000), "the crashed client hung");
    QCOMPARE(client.exitStatus(), QProcess::CrashExit);
    const qint64 ended = QDateTime::currentSecsSinceEpoch();
    QVERIFY(!QFile::exists(install.folder() + "/core"));

    const QStringList dumps = folderEntries(dumpFolder(dataHome));
    QCOMPARE(dumps.size(), 1);
    const qint64 named = dumpNameSeconds(dumps.first());
    QVERIFY2(named >= started && named <= ended, qPrintable(dumps.first()));

    QTemporaryDir work;
    const QString core = work.path() + "/core.elf";
    QVERIFY(gunzipFile(dumpFolder(dataHome) + "/" + dumps.first(), core));
    const QString report = gdbReport(binary, core, { "thread apply all bt 60" });
    QVERIFY2(report.contains("Program terminated with signal SIGSEGV"), qPrintable(report));
    // The GUI thread's stack leads back to main; the engine's threads are there too.
    QVERIFY2(report.contains(QRegularExpression(" in main \\(|\\bmain \\(")), qPrintable(report.left(20000)));
    QVERIFY2(report.count(QRegularExpression("^Thread \\d+ ", QRegularExpression::MultilineOption)) >= 5,
        qPrintable(report.left(20000)));
    QFile::remove(dumpFolder(dataHome) + "/" + dumps.first());
}

QTEST_MAIN(ClientCrashTest)
#include "test_client.moc"
