// What the real client writes on its error output, which a desktop session keeps for good (~/.xsession-errors, the
// journal): the words of a customer's message or of the page's console only when the debug lines or the console's
// category are asked for, and a start without a single-instance lock said once.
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
// The text the console page writes, after the prefix of each way it writes it.
const QByteArray kConsoleText = "Refund for Mrs Varga, IBAN ending 7731";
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
        QByteArray errors;
        QVERIFY2(runUntilReport(loggingRules, QStringLiteral("/message"), { "loglevel=0", "message=3" },
                     QStringLiteral("/report/sent"), &errors),
            errors.constData());
        QVERIFY2(errors.contains("Start URL"), errors.constData()); // the promised notice stays
        QVERIFY2(errors.contains(kMessageText) == textShown, errors.constData());
    }

    void pageConsoleOnlyWhenAskedFor_data()
    {
        QTest::addColumn<QString>("loggingRules"); // "" leaves QT_LOGGING_RULES unset
        QTest::addColumn<int>("times"); // how often each console line shows
        QTest::newRow("default") << QString() << 0;
        QTest::newRow("console asked for") << QStringLiteral("js=true") << 1;
        QTest::newRow("debug lines asked for") << QStringLiteral("quorvel.client.debug=true") << 1;
        QTest::newRow("both asked for") << QStringLiteral("quorvel.client.debug=true;js=true") << 1;
    }

    // console.log, .warn and .error and an uncaught error of the page at loglevel=0: on the error output only when
    // asked for, and then each once.
    void pageConsoleOnlyWhenAskedFor()
    {
        QFETCH(QString, loggingRules);
        QFETCH(int, times);
        QByteArray errors;
        QVERIFY2(runUntilReport(loggingRules, QStringLiteral("/console"), { "loglevel=0" },
                     QStringLiteral("/report/console"), &errors),
            errors.constData());
        for (const char *prefix : { "log: ", "warn: ", "error: ", "uncaught: " })
            QVERIFY2(errors.count(prefix + kConsoleText) == times, errors.constData());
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
    // Runs the client on a page of the site, QT_LOGGING_RULES set to loggingRules ("" leaves it unset), until the
    // page has sent its report (it does so only once the client has handled the page's message), then ends it;
    // false when it got not so far or ended on its own. errors: what it wrote on its error output.
    bool runUntilReport(const QString &loggingRules, const QString &path, const QStringList &settingLines,
        const QString &report, QByteArray *errors)
    {
        QProcessEnvironment env = ClientInstall::environment();
        env.remove(QStringLiteral("QT_LOGGING_RULES"));
        if (!loggingRules.isEmpty())
            env.insert(QStringLiteral("QT_LOGGING_RULES"), loggingRules);
        ClientInstall install;
        QProcess client;
        if (!startOnPage(install, client, path, settingLines, env))
            return false;
        // The report follows the handling of the page's message, and with it every line written about it; all that
        // the client wrote before its end is read after it.
        const bool reported = m_site.waitForRequest(report, 60000) == report;
        const bool running = client.state() == QProcess::Running;
        *errors = endAndReadErrors(client);
        return reported && running;
    }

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
