// The real client program logging onto a disk that fills while a workbench page sends long messages: every line of
// its log is whole, the lines that fit after the loss are there, and the loss is said once.
#include "demoserver.h"
#include "originsite.h"
#include "smallfs.h"
#include "testfiles.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestLogBinary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_site.start(&error), qPrintable(error));
    }

    // The page's third long message (200,000 characters) does not fit on the 64 KiB the log folder holds; the
    // short message after it does.
    void fullDiskLeavesNoTornLine()
    {
        QTemporaryDir data;
        QVERIFY(data.isValid());
        const QString folder = data.filePath("Quorvel/QuorvelClient/Log");
        const QString copied = data.filePath("copied");
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(copied));
        QString refused;
        const QStringList wrapper = smallfs::wrapper("size=64k", folder, 0, copied, &refused);
        if (wrapper.isEmpty())
            QSKIP(qPrintable("no small file system can be mounted here in a private mount namespace: " + refused));

        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.writeStartUrl(m_site.startUrl(QStringLiteral("/longmessages")).toString(),
            { QStringLiteral("loglevel=5"), QStringLiteral("message=0") }));
        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        QProcess client;
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(install.folder());
        client.start(wrapper.first(), wrapper.mid(1) << install.binaryPath());
        QVERIFY(client.waitForStarted(10000));
        // Each alert returns only once the client has written its line, so the report follows every line.
        const QString sent = m_site.waitForRequest(QStringLiteral("/report/sent"), 60000);
        client.terminate();
        const bool ended = client.waitForFinished(20000);
        if (!ended) {
            client.kill();
            client.waitForFinished(10000);
        }
        const QByteArray errors = client.readAllStandardError();
        QCOMPARE(sent, QStringLiteral("/report/sent"));
        QVERIFY2(ended, errors.constData());

        const QStringList logs = QDir(copied).entryList({ "QuorvelClient*.log" }, QDir::Files);
        QCOMPARE(logs.size(), 1);
        const QByteArray log = testfiles::read(copied + "/" + logs.first());
        QVERIFY2(log.endsWith('\n'), log.right(300).constData());
        static const QRegularExpression layout(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[%C:\\d+:\\d+\\] (TRACE|DEBUG|INFO|WARN|ERROR) .* $"));
        for (const QByteArray &line : log.left(log.size() - 1).split('\n')) {
            QVERIFY2(layout.match(QString::fromUtf8(line)).hasMatch(), line.right(300).constData());
            // A line holds one message: a part of the long one would run on into the next.
            QVERIFY2(line.count("cefQuery") <= 1, line.right(300).constData());
        }
        for (const QByteArray kept : { "|end1000", "short1000", "|end30000", "short30000", "short200000" })
            QVERIFY2(log.contains(kept), kept.constData());
        QVERIFY(!log.contains("|end200000"));
        const QByteArray said = "The log file " + QFile::encodeName(folder + "/" + logs.first())
            + " took no more (No space left on device): a line was left out, and so is every further line that "
              "does not fit whole\n";
        QVERIFY2(errors.count(said) == 1, errors.constData());
    }

private:
    OriginSite m_site;
};

QTEST_MAIN(TestLogBinary)
#include "test_logbinary.moc"
