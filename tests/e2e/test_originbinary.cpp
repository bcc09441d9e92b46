// The real client program against pages of the trust-boundary site: only the workbench's own origin can switch
// options through "external"; a page on another port of the start host, or on another host, reached from the
// start page, leaves the INI file as it was.
#include "demoserver.h"
#include "originsite.h"
#include "testfiles.h"

#include <QProcess>
#include <QTest>

namespace {

// The option lines the attack page tries to change, as the client saves them.
bool optionsChanged(const QByteArray &ini)
{
    return ini.contains("tray=0") || ini.contains("autosavenamepwd=1");
}

} // namespace

class TestOriginBinary : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_site.start(&error), qPrintable(error));
    }

    void onlyTheStartOriginSwitchesOptions_data()
    {
        QTest::addColumn<QString>("attackPage"); // "" for the start page itself
        QTest::addColumn<bool>("trusted");
        QTest::newRow("start origin") << QString() << true;
        QTest::newRow("start host, another port") << m_site.otherPortUrl(QStringLiteral("/attack")).toString() << false;
        QTest::newRow("another host") << m_site.otherHostUrl(QStringLiteral("/attack")).toString() << false;
    }

    void onlyTheStartOriginSwitchesOptions()
    {
        QFETCH(QString, attackPage);
        QFETCH(bool, trusted);
        m_site.forgetRequests();
        const QUrl start = attackPage.isEmpty()
            ? m_site.startUrl(QStringLiteral("/attack"))
            : m_site.startUrl(QStringLiteral("/go?to=") + QString::fromLatin1(QUrl::toPercentEncoding(attackPage)));
        ClientInstall install;
        QVERIFY(install.isValid());
        QVERIFY(
            install.writeStartUrl(start.toString(), { QStringLiteral("tray=1"), QStringLiteral("autosavenamepwd=0") }));
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QVERIFY(install.start(client));
        const QString done = m_site.waitForRequest(QStringLiteral("/report/done"), 60000);
        if (trusted) {
            QCOMPARE(done, QStringLiteral("/report/done?called=1"));
            QTRY_VERIFY_WITH_TIMEOUT(optionsChanged(testfiles::read(install.iniPath())), 10000);
        } else {
            // The page reports only once it has given up: it never had a channel to call through.
            QCOMPARE(done, QStringLiteral("/report/done?transport=0"));
            QVERIFY(m_site.requests().contains(QStringLiteral("/attack")));
            QVERIFY(!optionsChanged(testfiles::read(install.iniPath())));
        }
        QCOMPARE(client.state(), QProcess::Running);
        client.kill();
        client.waitForFinished(10000);
    }

private:
    OriginSite m_site;
};

QTEST_MAIN(TestOriginBinary)
#include "test_originbinary.moc"
