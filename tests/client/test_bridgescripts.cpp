// The bridge's scripts and the reading of its alert texts, apart from the engine (which tests/e2e drives).
#include "bridgescripts.h"
#include "pagemessagepieces.h"

#include <QRegularExpression>
#include <QtTest>

// Registers the enum as a metatype so that addColumn and QFETCH can carry a BridgeAlert::Kind in a
// data row; addColumn does not compile for a type without it.
Q_DECLARE_METATYPE(BridgeAlert::Kind)

class TestBridgeScripts : public QObject
{
    Q_OBJECT

private slots:
    void alertRules_data();
    void alertRules();
    void pieceForm_data();
    void pieceForm();
    void joinPieces_data();
    void joinPieces();
    void quotEntities_data();
    void quotEntities();
    void escape_data();
    void escape();
    void fillScriptHoldsNoPercentOrQuote();
    void scriptsAsWritten();
};

// Each row gives an alert, the kind parseBridgeAlert must assign and the text it must extract.
// Rows whose kind carries no text expect an empty text.
void TestBridgeScripts::alertRules_data()
{
    QTest::addColumn<QString>("alert");
    QTest::addColumn<BridgeAlert::Kind>("kind");
    QTest::addColumn<QString>("text");
    // A cefQuery request is the text between "cefQuery(" and the final ")", with &quot; turned
    // back into quotes. Without a closing parenthesis the alert is Unreadable rather than
    // Ordinary.
    QTest::newRow("page message") << "cefQuery({&quot;type&quot;:&quot;new_message&quot;})" << BridgeAlert::PageMessage
                                  << "{\"type\":\"new_message\"}";
    QTest::newRow("empty request") << "cefQuery()" << BridgeAlert::PageMessage << "";
    QTest::newRow("inner parentheses kept") << "cefQuery((a))" << BridgeAlert::PageMessage << "(a)";
    QTest::newRow("no closing parenthesis") << "cefQuery(abc" << BridgeAlert::Unreadable << "";
    QTest::newRow("only the prefix") << "cefQuery(" << BridgeAlert::Unreadable << "";
    // Only "cefQuery(" itself marks a request, so a longer word after the prefix leaves the alert
    // Ordinary.
    QTest::newRow("other cefQuery text") << "cefQueryX(a)" << BridgeAlert::Ordinary << "";
    // The language is whatever follows "localStorage.lang" and one separator character,
    // lowercased. So "ZH" gives "zh" and ":en-US" gives "en-us".
    QTest::newRow("language") << "localStorage.lang=ZH" << BridgeAlert::Language << "zh";
    QTest::newRow("language, any separator") << "localStorage.lang:en-US" << BridgeAlert::Language << "en-us";
    QTest::newRow("language undefined") << "localStorage.lang=undefined" << BridgeAlert::Language << "undefined";
    QTest::newRow("language empty") << "localStorage.lang" << BridgeAlert::Language << "";
    // A login comes out as the name and the password joined by ";". The password may hold ";"
    // itself, so the result splits safely only at the first ";".
    QTest::newRow("login") << "login-name:alice,pwd:secret" << BridgeAlert::Login << "alice;secret";
    QTest::newRow("password with ;") << "login-name:bob,pwd:a;b" << BridgeAlert::Login << "bob;a;b";
    QTest::newRow("password with pwd") << "login-name:bob,pwd:pwdpwd" << BridgeAlert::Login << "bob;pwdpwd";
    // The name ends one character before the first "pwd", and the password starts one character
    // after it. Here "mypwdx,pwd:s" finds "pwd" at index 2, so the name is "m" and the password is
    // ",pwd:s".
    QTest::newRow("name with pwd is cut") << "login-name:mypwdx,pwd:s" << BridgeAlert::Login << "m;,pwd:s";
    QTest::newRow("empty password") << "login-name:carol,pwd:" << BridgeAlert::Login << "carol;";
    // An empty name, a missing "pwd", or a "pwd" that leaves no room for a name all give
    // DroppedLogin, which carries no text.
    QTest::newRow("empty name") << "login-name:,pwd:secret" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("no pwd") << "login-name:alice" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("pwd too early") << "login-namepwd:x" << BridgeAlert::DroppedLogin << "";
    QTest::newRow("other text") << "Hello" << BridgeAlert::Ordinary << "";
    QTest::newRow("prefix is case-sensitive") << "LOGIN-NAME:a,pwd:b" << BridgeAlert::Ordinary << "";
    QTest::newRow("empty alert") << "" << BridgeAlert::Ordinary << "";
}

// Both kind and text are compared, which catches a parse that picks the right kind but cuts the
// text wrongly.
void TestBridgeScripts::alertRules()
{
    QFETCH(QString, alert);
    QFETCH(BridgeAlert::Kind, kind);
    QFETCH(QString, text);
    const BridgeAlert parsed = parseBridgeAlert(alert);
    QCOMPARE(parsed.kind, kind);
    QCOMPARE(parsed.text, text);
}

// A piece has the form "cefQuery[offset/total](piece)". It is readable only with plain decimal
// numbers (no sign, no leading zero) that fit an int, a non-empty piece, and offset plus piece
// length at most total.
void TestBridgeScripts::pieceForm_data()
{
    QTest::addColumn<QString>("alert");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("total");
    QTest::addColumn<QString>("piece");
    // The &quot; stays in the piece: entities are undone only after joining, as the entity split
    // across two pieces in joinPieces shows.
    QTest::newRow("first") << "cefQuery[0/20000](ab&quot;)" << true << 0 << 20000 << "ab&quot;";
    // The piece runs from the first "(" after the bracket to the final ")", so brackets and
    // parentheses inside it are kept.
    QTest::newRow("later, brackets inside") << "cefQuery[8192/20000](](/)" << true << 8192 << 20000 << "](/";
    // 3 + 2 = 5, which does not exceed 5, so the piece is readable. In the next row, 3 + 3 = 6
    // exceeds 5, so it is not.
    QTest::newRow("last, up to the length") << "cefQuery[3/5](de)" << true << 3 << 5 << "de";
    QTest::newRow("past the length") << "cefQuery[3/5](def)" << false << 0 << 0 << "";
    QTest::newRow("offset at the length") << "cefQuery[5/5](x)" << false << 0 << 0 << "";
    QTest::newRow("empty piece") << "cefQuery[0/5]()" << false << 0 << 0 << "";
    QTest::newRow("cut by the engine") << "cefQuery[0/20000](abc" << false << 0 << 0 << "";
    QTest::newRow("no slash") << "cefQuery[0](a)" << false << 0 << 0 << "";
    QTest::newRow("sign") << "cefQuery[+1/5](a)" << false << 0 << 0 << "";
    QTest::newRow("leading zero") << "cefQuery[01/5](a)" << false << 0 << 0 << "";
    QTest::newRow("beyond an int") << "cefQuery[0/2147483648](a)" << false << 0 << 0 << "";
    QTest::newRow("largest int") << "cefQuery[0/2147483647](a)" << true << 0 << 2147483647 << "a";
}

// An unreadable piece must come back with zero offset and total and an empty text, so no
// half-parsed numbers reach the joiner.
void TestBridgeScripts::pieceForm()
{
    QFETCH(QString, alert);
    QFETCH(bool, readable);
    QFETCH(int, offset);
    QFETCH(int, total);
    QFETCH(QString, piece);
    const BridgeAlert parsed = parseBridgeAlert(alert);
    QCOMPARE(parsed.kind, readable ? BridgeAlert::PagePiece : BridgeAlert::Unreadable);
    QCOMPARE(parsed.offset, offset);
    QCOMPARE(parsed.total, total);
    QCOMPARE(parsed.text, piece);
}

// The warnings column counts every warning the joiner returns over the whole sequence of alerts,
// not per alert.
void TestBridgeScripts::joinPieces_data()
{
    QTest::addColumn<QStringList>("alerts");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("warnings");
    QTest::newRow("in order") << QStringList { "cefQuery[0/6](abc)", "cefQuery[3/6](def)" } << QStringList { "abcdef" }
                              << 0;
    // "x&qu" (4 characters) and "ot;yz" join to "x&quot;yz", 9 characters in all, which only then
    // becomes x"yz.
    QTest::newRow("entity across pieces")
        << QStringList { "cefQuery[0/9](x&qu)", "cefQuery[4/9](ot;yz)" } << QStringList { "x\"yz" } << 0;
    QTest::newRow("a piece missing") << QStringList { "cefQuery[0/9](abc)", "cefQuery[6/9](ghi)" } << QStringList {}
                                     << 2;
    QTest::newRow("a piece twice") << QStringList { "cefQuery[0/6](abc)", "cefQuery[3/6](de)", "cefQuery[3/6](de)" }
                                   << QStringList {} << 2;
    QTest::newRow("another length") << QStringList { "cefQuery[0/6](abc)", "cefQuery[3/7](defg)" } << QStringList {}
                                    << 2;
    // A piece at offset 3 with nothing pending is dropped with one warning. A fresh [0/3] piece
    // then completes on its own.
    QTest::newRow("stray, then a message")
        << QStringList { "cefQuery[3/6](def)", "cefQuery[0/3](abc)" } << QStringList { "abc" } << 1;
    // An offset-0 piece while another message is unfinished starts over: the old one is dropped
    // with one warning.
    QTest::newRow("a new message drops the unfinished one")
        << QStringList { "cefQuery[0/6](abc)", "cefQuery[0/2](xy)" } << QStringList { "xy" } << 1;
    // The row named "over the limit" declares a total above kMaxPageMessageLength; none of its
    // pieces may be held.
    QTest::newRow("over the limit") << QStringList { "cefQuery[0/2097153](a)", "cefQuery[1/2097153](b)" }
                                    << QStringList {} << 2;
    // The longest message the client takes, in the shim's pieces.
    const QString longest(kMaxPageMessageLength, QLatin1Char('m'));
    QStringList pieces;
    // Cuts the longest message into kPagePieceLength chunks at their offsets; mid gives a shorter
    // last chunk when the length is not a multiple.
    for (int at = 0; at < longest.size(); at += kPagePieceLength)
        pieces
            << QStringLiteral("cefQuery[%1/%2](%3)").arg(at).arg(longest.size()).arg(longest.mid(at, kPagePieceLength));
    QTest::newRow("at the limit") << pieces << QStringList { longest } << 0;
}

// The joiner takes a message only whole and in order; whatever else comes is dropped with a warning, and it never
// holds more than the limit.
void TestBridgeScripts::joinPieces()
{
    QFETCH(QStringList, alerts);
    QFETCH(QStringList, messages);
    QFETCH(int, warnings);
    PageMessagePieces joiner;
    QStringList joined;
    int warned = 0;
    for (const QString &alert : alerts) {
        const BridgeAlert piece = parseBridgeAlert(alert);
        // Every alert in a row must parse as a piece, so a row that fails here is wrong in its
        // data, not in the joiner.
        QCOMPARE(piece.kind, BridgeAlert::PagePiece);
        const PageMessagePieces::Result result = joiner.add(piece);
        if (result.complete)
            joined << result.request;
        warned += result.warnings.size();
        // Checked after every add, not only at the end, so an over-limit total cannot be held even
        // for a while.
        QVERIFY(joiner.pendingLength() <= kMaxPageMessageLength);
    }
    QCOMPARE(joined, messages);
    QCOMPARE(warned, warnings);
}

void TestBridgeScripts::quotEntities_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("none") << "abc"
                          << "abc";
    QTest::newRow("at start and end") << "&quot;x&quot;"
                                      << "\"x\"";
    // The output of a replacement is not scanned again: the "&" before it and the "quot;" after it
    // never form a second entity.
    QTest::newRow("no new entity from a replacement") << "&&quot;quot;"
                                                      << "&\"quot;";
    // Without its ";" the text is left as it is.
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
    // A character beyond the BMP takes two escapes, one for each surrogate of its UTF-16 form.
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
    // The script's own quotes are the two around 'username', the two around each of the two
    // values, and the two around 'password', which makes 8. So the count proves no quote from the
    // values survives.
    const QString prefix = QStringLiteral("javascript:(function(){document.getElementsByName('username')[0].value='");
    QVERIFY(script.startsWith(prefix));
    QVERIFY(script.endsWith(QStringLiteral("';})()")));
    QVERIFY(!script.contains(QLatin1Char('%')));
    QCOMPARE(script.count(QLatin1Char('\'')), 8);
    QCOMPARE(script,
        prefix + "a\\u0027b\\u002541\\u005c';document.getElementsByName('password')[0].value='"
            + "p\\u0022w\\u002525\\u000a\\u0027\\u003balert\\u00281\\u0029\\u003b\\u002f\\u002f';})()");
}

// The probe and capture scripts must raise alerts whose texts have the "localStorage.lang=" and
// "login-name:…,pwd:" forms that alertRules feeds to parseBridgeAlert.
void TestBridgeScripts::scriptsAsWritten()
{
    // The shim is a javascript: URL as well: no "%" (decoded by the engine), no "#" (it would end the script).
    QVERIFY(!cefQueryShimScript().contains(QLatin1Char('#')));
    QCOMPARE(languageProbeScript(),
        QStringLiteral("javascript:(function(){alert('localStorage.lang='+localStorage.lang);})()"));
    QCOMPARE(loginCaptureScript(),
        QStringLiteral("javascript:(function(){var valname = document.getElementsByName('username')[0].value;var "
                       "valpwd = document.getElementsByName('password')[0].value;alert('login-name:'+valname+',"
                       "pwd:'+valpwd);})()"));
    for (const QString &script : { cefQueryShimScript(), languageProbeScript(), loginCaptureScript() })
        QVERIFY(!script.contains(QLatin1Char('%')));
}

// Needs only QCoreApplication: nothing here creates a widget or the engine.
QTEST_GUILESS_MAIN(TestBridgeScripts)
#include "test_bridgescripts.moc"
