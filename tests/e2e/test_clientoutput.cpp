// What the real client writes on its error output, which a desktop session keeps for good (~/.xsession-errors, the
// journal): the words of a customer's message or of the page's console only when the debug lines or the console's
// category are asked for, and a start without a single-instance lock or without an updater said once.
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

    void updaterCopyFailureSaidOnce_data()
    {
        QTest::addColumn<QString>("layout"); // what the HOME's temporary folder holds
        QTest::addColumn<bool>("besideClient"); // a stand-in updater lies beside the client
        QTest::addColumn<QString>("line"); // what the client says, "" for nothing; <home> stands for the HOME
        QTest::newRow("temporary folder is a file")
            << "tmp-file" << true
            << "QuorvelClient: no updater was started: the private temporary folder ($XDG_CACHE_HOME/tmp, by "
               "default ~/.cache/tmp) is missing, not a folder or not private to this user; no update is checked";
        QTest::newRow("copy's folder is a file")
            << "kit-file" << true
            << "QuorvelClient: no updater was started: the updater copy <home>/.cache/tmp/vasko_kit/update cannot "
               "be made (its folder cannot be made); no update is checked";
        QTest::newRow("earlier copy cannot start")
            << "unrunnable-copy" << false
            << "QuorvelClient: the updater copy <home>/.cache/tmp/vasko_kit/update cannot be started (Permission "
               "denied); no update is checked";
        QTest::newRow("earlier copy started")
            << "earlier-copy" << false
            << "QuorvelClient: the updater copy <home>/.cache/tmp/vasko_kit/update was not refreshed (there is no "
               "<install>/update); the earlier copy was started";
        QTest::newRow("refreshed and started") << "" << true << "";
    }

    // The client goes on without its updater, and says once, on its error output and in its log, that no update
    // is checked then.
    void updaterCopyFailureSaidOnce()
    {
        QFETCH(QString, layout);
        QFETCH(bool, besideClient);
        QFETCH(QString, line);
        const QString home = QDir::homePath() + "/updater-" + layout;
        const QString temp = home + "/.cache/tmp";
        QVERIFY(QDir().mkpath(home + "/.cache") && QDir().mkpath(home + "/.config"));
        const QString marker = home + "/updater-started";
        const QByteArray standIn = "#!/bin/sh\necho started > '" + QFile::encodeName(marker) + "'\n";
        const QString copy = temp + "/vasko_kit/update";
        if (layout == "tmp-file") {
            QVERIFY(testfiles::write(temp, "not a folder"));
        } else if (layout == "kit-file") {
            QVERIFY(QDir().mkpath(temp) && testfiles::write(temp + "/vasko_kit", "not a folder"));
        } else if (!layout.isEmpty()) {
            QVERIFY(QDir().mkpath(temp + "/vasko_kit") && testfiles::write(copy, standIn));
            if (layout == "earlier-copy")
                QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        if (QDir(temp).exists())
            QCOMPARE(::chmod(QFile::encodeName(temp).constData(), 0700), 0);
        ClientInstall install;
        QVERIFY(install.isValid());
        if (besideClient) {
            const QString beside = install.folder() + "/update";
            QVERIFY(testfiles::write(beside, standIn));
            QVERIFY(QFile::setPermissions(beside, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        QProcessEnvironment env = ClientInstall::environment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + "/.cache");
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + "/.config");
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + "/.local/share");
        QProcess client;
        QVERIFY(startOnPage(install, client, QStringLiteral("/login"), { "loglevel=1" }, env));
        QCOMPARE(m_site.waitForRequest(QStringLiteral("/login"), 60000), QStringLiteral("/login"));
        QCOMPARE(client.state(), QProcess::Running);
        // The stand-in ran where a copy could start: the client has got past its updater.
        if (layout.isEmpty() || layout == "earlier-copy")
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 20000);
        const QByteArray errors = endAndReadErrors(client);

        const QStringList logs = QDir(home + "/.local/share/Quorvel/QuorvelClient/Log").entryList(QDir::Files);
        QCOMPARE(logs.size(), 1);
        const QByteArray log = testfiles::read(home + "/.local/share/Quorvel/QuorvelClient/Log/" + logs[0]);
        if (line.isEmpty()) {
            QVERIFY2(!errors.contains("updater"), errors.constData());
            QVERIFY2(!log.contains("updater"), log.constData());
            QVERIFY(testfiles::read(copy).startsWith("#!/bin/sh"));
            return;
        }
        const QByteArray expected = line.replace("<home>", home).replace("<install>", install.folder()).toUtf8();
        QVERIFY2(errors.count(expected + "\n") == 1, errors.constData());
        QVERIFY2(log.count(expected.mid(int(qstrlen("QuorvelClient: ")))) == 1, log.constData());
        if (layout == "unrunnable-copy")
            QVERIFY(!QFile::exists(marker));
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
