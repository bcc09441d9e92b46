// The real client's main page when its render process dies (killed, or out of memory): the start page comes back by
// itself and talks to the client again, a few times a minute at most; past that the client says so and stays.
#include "demoserver.h"
#include "originsite.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

// The parent of a process, from /proc/<pid>/stat; 0 when it is gone.
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (command) state ppid ...": the command may hold spaces and parentheses, so read after the last ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

bool descendsFrom(qint64 pid, qint64 ancestor)
{
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        pid = parentOf(pid);
        if (pid == ancestor)
            return true;
    }
    return false;
}

QList<QByteArray> commandLineOf(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().split('\0') : QList<QByteArray>();
}

// The engine's render processes among the client's descendants. The zygote forks them without a command line of
// their own, so a renderer shows as a zygote whose parent is the zygote.
QList<qint64> renderersOf(qint64 client)
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || !descendsFrom(pid, client))
            continue;
        const QList<QByteArray> arguments = commandLineOf(pid);
        const bool forkedByZygote
            = arguments.contains("--type=zygote") && commandLineOf(parentOf(pid)).contains("--type=zygote");
        if (arguments.contains("--type=renderer") || forkedByZygote)
            found << pid;
    }
    return found;
}

} // namespace

class TestRenderRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_site.start(&error), qPrintable(error));
    }

    void startPageComesBackThreeTimesAMinute()
    {
        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.writeStartUrl(m_site.startUrl(QStringLiteral("/bridge")).toString()));
        QProcess client;
        client.setProcessChannelMode(QProcess::SeparateChannels);
        QVERIFY(install.start(client));
        QCOMPARE(m_site.waitForRequest(QStringLiteral("/report/bridge"), 60000),
            QStringLiteral("/report/bridge?external=object"));

        for (int kill = 1; kill <= 4; ++kill) {
            m_site.forgetRequests();
            QList<qint64> renderers;
            QTRY_VERIFY_WITH_TIMEOUT(!(renderers = renderersOf(client.processId())).isEmpty(), 10000);
            for (const qint64 renderer : renderers)
                QCOMPARE(::kill(pid_t(renderer), SIGKILL), 0);
            if (kill <= 3) {
                QVERIFY2(!m_site.waitForRequest(QStringLiteral("/bridge"), 10000).isEmpty(),
                    qPrintable(QString::number(kill)));
                QCOMPARE(m_site.waitForRequest(QStringLiteral("/report/bridge"), 10000),
                    QStringLiteral("/report/bridge?external=object"));
            } else {
                QTest::qWait(5000);
                QVERIFY(!m_site.requests().contains(QStringLiteral("/bridge")));
            }
        }
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(QString::fromUtf8(client.readAllStandardError())
                    .contains(QLatin1String("The page's process keeps ending")));
        client.kill();
        client.waitForFinished(10000);
    }

private:
    OriginSite m_site;
};

QTEST_MAIN(TestRenderRestart)
#include "test_renderrestart.moc"
