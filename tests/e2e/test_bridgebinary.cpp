// The real client program against a workbench page that sends messages far longer than one alert of the engine
// carries: each reaches the bridge whole and in order, and the page runs on with nobody at the screen.
#include "demoserver.h"
#include "originsite.h"

#include <QProcess>
#include <QTest>

class TestBridgeBinary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_site.start(&error), qPrintable(error));
    }

    void longMessagesArriveWholeAndInOrder()
    {
        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(install.writeStartUrl(m_site.startUrl(QStringLiteral("/longmessages")).toString(),
            { QStringLiteral("loglevel=0"), QStringLiteral("message=0") }));
        // The bridge's debug lines name each message it hands on.
        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quorvel.client.debug=true"));
        QProcess client;
        client.setProcessEnvironment(env);
        client.start(install.binaryPath(), QStringList());
        QVERIFY(client.waitForStarted(10000));

        // A dialog would hold the page's script, and nobody here closes one. Each alert returns only once the client
        // has handled it and written its line, so the report follows every line; all that the client wrote before
        // its end is read after it.
        const QString sent = m_site.waitForRequest(QStringLiteral("/report/sent"), 60000);
        client.kill();
        client.waitForFinished(10000);
        const QByteArray errors = client.readAllStandardError();
        QCOMPARE(sent, QStringLiteral("/report/sent"));

        QList<QByteArray> messages;
        for (const QByteArray &line : errors.split('\n')) {
            if (line.contains("singal_message -- "))
                messages << line;
        }
        QVERIFY2(messages.size() == 6, errors.left(3000).constData());
        int i = 0;
        for (const int n : { 1000, 30000, 200000 }) {
            const QByteArray tail = "|end" + QByteArray::number(n);
            QVERIFY2(messages.at(i++).contains(QByteArray(n - tail.size(), 'x') + tail + "\\\"}"),
                qPrintable(QString::number(n)));
            QVERIFY(messages.at(i++).contains("\\\"short" + QByteArray::number(n) + "\\\"}"));
        }
        QVERIFY2(!errors.contains("javaScriptAlert --"), errors.left(2000).constData());
    }

private:
    OriginSite m_site;
};

QTEST_MAIN(TestBridgeBinary)
#include "test_bridgebinary.moc"
