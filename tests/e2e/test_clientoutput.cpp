// What the real client writes on its error output, which a desktop session keeps for good (~/.xsession-errors, the
// journal): the words of a customer's message only when the debug lines are asked for, and a start without a
// single-instance lock said once.
#include "demoserver.h"
#include "originsite.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

// The text the message page of tests/originsite/server.py sends as title and content.
const QByteArray kMessageText = "Order 4711, card ending 0042";
const QByteArray kNoLockWarning = "no single-instance lock could be made";

// Ends the client and gives everything it wrote on its error output.
QByteArray endAndReadErrors(QProcess &client)
{
    client.kill();
    client.waitForFinished(10000);
    return client.readAllStandardError();
}

} // namespace

class TestClientOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_site.start(&error), qPrintable(error));
    }

    void pageMessageTextOnlyWhenAskedFor_data()
    {
        QTest::addColumn<QString>("loggingRules"); // "" leaves QT_LOGGING_RULES unset
        QTest::addColumn<bool>("textShown");
        QTest::newRow("default") << QString() << false;
        QTest::newRow("debug lines asked for") << QStringLiteral("quorvel.client.debug=true") << true;
    }

    // A message reaches the bridge and the popup at loglevel=0; its text shows on the error output only when the
    // debug lines are turned on as the README says.
    void pageMessageTextOnlyWhenAskedFor()
    {
        QFETCH(QString, loggingRules);
        QFETCH(bool, textShown);
        QProcessEnvironment env = ClientInstall::environment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!loggingRules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        ClientInstall install;
        QProcess client;
        QVERIFY(startOnPage(install, client, QStringLiteral("/message"), { "loglevel=0", "message=3" }, env));

        // The page reports only once the client has handled its message.
        QCOMPARE(m_site.waitForRequest(QStringLiteral("/report/sent"), 60000), QStringLiteral("/report/sent"));
        QTest::qWait(500);
        QCOMPARE(client.state(), QProcess::Running);
        const QByteArray errors = endAndReadErrors(client);
        QVERIFY2(errors.contains("Start URL"), errors.constData()); // the promised notice stays
        QVERIFY2(errors.contains(kMessageText) == textShown, errors.constData());
    }

    // The HOME's lock folder is not private: the client starts all the same and says once which folder failed.
    void noLockStartsAndWarnsOnce()
    {
        if (!testfiles::sessionLockFolder().isEmpty())
            QSKIP("this user's session folder holds a lock; it cannot be made unusable here");
        const QString home = QDir::homePath() + "/home-shared-cache";
        QVERIFY(QDir().mkpath(home + "/.cache/tmp"));
        QCOMPARE(::chmod(QFile::encodeName(home + "/.cache/tmp").constData(), 0777), 0);
        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("HOME"), home);
        ClientInstall install;
        QProcess client;
        QVERIFY(startOnPage(install, client, QStringLiteral("/login"), {}, env));

        QCOMPARE(m_site.waitForRequest(QStringLiteral("/login"), 60000), QStringLiteral("/login"));
        QCOMPARE(client.state(), QProcess::Running);
        const QByteArray errors = endAndReadErrors(client);
        QVERIFY2(errors.count(kNoLockWarning) == 1, errors.constData());
        QVERIFY2(errors.contains(QFile::encodeName("the folder " + home + "/.cache/tmp is not a private folder")),
            errors.constData());
    }

private:
    // Starts the client of the install on a page of the site, its error output kept apart; false when it did not.
    bool startOnPage(ClientInstall &install, QProcess &client, const QString &path, const QStringList &settingLines,
        const QProcessEnvironment &env)
    {
        m_site.forgetRequests();
        if (!install.isValid() || !install.writeStartUrl(m_site.startUrl(path).toString(), settingLines))
            return false;
        client.setProcessEnvironment(env);
        client.start(install.binaryPath(), QStringList());
        return client.waitForStarted(10000);
    }

    OriginSite m_site;
};

QTEST_MAIN(TestClientOutput)
#include "test_clientoutput.moc"
