// The bridge's scripts and the reading of its alert texts, apart from the engine (which tests/e2e drives).
#include "bridgescripts.h"

#include <QRegularExpression>
#include <QtTest>

Q_DECLARE_METATYPE(BridgeAlert::Kind)

class TestBridgeScripts : public QObject
{
    Q_OBJECT

private slots:
    void alertRules_data();
    void alertRules();
    void quotEntities_data();
    void quotEntities();
    void escape_data();
    void escape();
    void fillScriptHoldsNoPercentOrQuote();
    void scriptsAsWritten();
};

void TestBridgeScripts::alertRules_data()
{
    QTest::addColumn<QString>("alert");
    QTest::addColumn<BridgeAlert::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("page message") << "cefQuery({&quot;type&quot;:&quot;new_message&quot;})" << BridgeAlert::PageMessage
                                  << "{\"type\":\"new_message\"}";
    QTest::newRow("empty request") << "cefQuery()" << BridgeAlert::PageMessage << "";
    QTest::newRow("inner parentheses kept") << "cefQuery((a))" << BridgeAlert::PageMessage << "(a)";
    QTest::newRow("no closing parenthesis") << "cefQuery(abc" << BridgeAlert::Ordinary << "";
    QTest::newRow("only the prefix") << "cefQuery(" << BridgeAlert::Ordinary << "";
    QTest::newRow("language") << "localStorage.lang=ZH" << BridgeAlert::Language << "zh";
    QTest::newRow("language, any separator") << "localStorage.lang:en-US" << BridgeAlert::Language << "en-us";
    QTest::newRow("language undefined") << "localStorage.lang=undefined" << BridgeAlert::Language << "undefined";
    QTest::newRow("language empty") << "localStorage.lang" << BridgeAlert::Language << "";
    QTest::newRow("login") << "login-name:alice,pwd:secret" << BridgeAlert::Login << "alice;secret";
    QTest::newRow("password with ;") << "login-name:bob,pwd:a;b" << BridgeAlert::Login << "bob;a;b";
    QTest::newRow("password with pwd") << "login-name:bob,pwd:pwdpwd" << BridgeAlert::Login << "bob;pwdpwd";
    QTest::newRow("name with pwd is cut") << "login-name:mypwdx,pwd:s" << BridgeAlert::Login << "m;,pwd:s";
    QTest::newRow("empty password") << "login-name:carol,pwd:" << BridgeAlert::Login << "carol;";
    QTest::newRow("empty name") << "login-name:,pwd:secret" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("no pwd") << "login-name:alice" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("pwd too early") << "login-namepwd:x" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("other text") << "Hello" << BridgeAlert::Ordinary << "";
    QTest::newRow("prefix is case-sensitive") << "LOGIN-NAME:a,pwd:b" << BridgeAlert::Ordinary << "";
    QTest::newRow("empty alert") << "" << BridgeAlert::Ordinary << "";
}

void TestBridgeScripts::alertRules()
{
    QFETCH(QString, alert);
    QFETCH(BridgeAlert::Kind, kind);
    QFETCH(QString, text);
    const BridgeAlert parsed = parseBridgeAlert(alert);
    QCOMPARE(parsed.kind, kind);
    QCOMPARE(parsed.text, text);
}

void TestBridgeScripts::quotEntities_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("none") << "abc"
                          << "abc";
    QTest::newRow("at start and end") << "&quot;x&quot;"
                                      << "\"x\"";
    QTest::newRow("no new entity from a replacement") << "&&quot;quot;"
                                                      << "&\"quot;";
    QTest::newRow("partial") << "&quot"
                             << "&quot";
}

void TestBridgeScripts::quotEntities()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(undoQuotEntities(in), out);
}

void TestBridgeScripts::escape_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("letters and digits") << "Ab9"
                                        << "Ab9";
    QTest::newRow("quote, backslash, percent") << "'\\%"
                                               << "\\u0027\\u005c\\u0025";
    QTest::newRow("line break and space") << "\n "
                                          << "\\u000a\\u0020";
    QTest::newRow("chinese") << QStringLiteral("张") << "\\u5f20";
    QTest::newRow("beyond the BMP as surrogates") << QString::fromUtf8("\xF0\x9F\x98\x80") << "\\ud83d\\ude00";
    QTest::newRow("empty") << ""
                           << "";
}

void TestBridgeScripts::escape()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(escapeForScript(in), out);
}

void TestBridgeScripts::fillScriptHoldsNoPercentOrQuote()
{
    // "%" would be percent-decoded by the engine, a quote would end the script's string.
    const QString script = loginFillScript(L"a'b%41\\", L"p\"w%25\n';alert(1);//");
    const QString prefix = QStringLiteral("javascript:(function(){document.getElementsByName('username')[0].value='");
    QVERIFY(script.startsWith(prefix));
    QVERIFY(script.endsWith(QStringLiteral("';})()")));
    QVERIFY(!script.contains(QLatin1Char('%')));
    QCOMPARE(script.count(QLatin1Char('\'')), 8);
    QCOMPARE(script,
        prefix + "a\\u0027b\\u002541\\u005c';document.getElementsByName('password')[0].value='"
            + "p\\u0022w\\u002525\\u000a\\u0027\\u003balert\\u00281\\u0029\\u003b\\u002f\\u002f';})()");
}

void TestBridgeScripts::scriptsAsWritten()
{
    QCOMPARE(cefQueryShimScript(),
        QStringLiteral("javascript:(window.cefQuery=function(msg){if(\"object\"==typeof msg){var msgv=\"\"+msg."
                       "request;alert('cefQuery('+msgv+')');}})()"));
    QCOMPARE(languageProbeScript(),
        QStringLiteral("javascript:(function(){alert('localStorage.lang='+localStorage.lang);})()"));
    QCOMPARE(loginCaptureScript(),
        QStringLiteral("javascript:(function(){var valname = document.getElementsByName('username')[0].value;var "
                       "valpwd = document.getElementsByName('password')[0].value;alert('login-name:'+valname+',"
                       "pwd:'+valpwd);})()"));
    for (const QString &script : { cefQueryShimScript(), languageProbeScript(), loginCaptureScript() })
        QVERIFY(!script.contains(QLatin1Char('%')));
}

QTEST_GUILESS_MAIN(TestBridgeScripts)
#include "test_bridgescripts.moc"
