// The new-message popup and the alerts: the rules of one page message, the popup as it shows on the screen,
// the tray icon's flashing, the 10-second hide and the attention request for the main window.
#include "clienttest.h"

#include "alertrules.h"
#include "mywebengineview.h"
#include "pagemessageoracle.h"
#include "qttray.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDefaultTitle = QStringLiteral("您有新消息哦");

// Sends one page message the way the agent web application does, through the client's cefQuery shim.
void sendFromPage(QuorvelClient *w, const QString &request)
{
    // A JSON array of one string is a valid script literal of that string.
    const QByteArray literal = QJsonDocument(QJsonArray { request }).toJson(QJsonDocument::Compact);
    w->view()->page()->runJavaScript(
        QStringLiteral("window.cefQuery({request: %1[0]})").arg(QString::fromUtf8(literal)));
}

// The part repeated to at least size units.
QString repeated(const QString &part, int size)
{
    QString text;
    while (text.size() < size)
        text += part;
    return text;
}

// The popup on the screen, its labels at their shown widths, given the text as its title and its message.
bool showWithText(QtTray &popup, const QString &text)
{
    popup.show();
    if (!QTest::qWaitForWindowExposed(&popup))
        return false;
    popup.setTitle(text);
    popup.setMessage(text);
    return true;
}

const QString kWords = QStringLiteral("客服小王: the order 4711 ships today, 谢谢! ");

// The text as a label is to show it: without C1 controls (the next line control is a line break), and in the
// one-line message label with a space for each line break or tab.
QString labelForm(QString text, bool oneLine)
{
    text.replace(QChar(0x85), QLatin1Char(' '));
    for (ushort c = 0x80; c <= 0x9F; ++c)
        text.remove(QChar(c));
    if (oneLine) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        for (const QChar c :
            { QChar('\n'), QChar('\r'), QChar('\t'), QChar('\v'), QChar('\f'), QChar(0x2028), QChar(0x2029) })
            text.replace(c, QLatin1Char(' '));
    }
    return text;
}

// What a label shows: its text, or for rich text the text of the document it makes of it.
QString visibleText(const QLabel *label)
{
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

bool endsWithEllipsis(QString text)
{
    while (!text.isEmpty() && (text.back().isSpace() || text.back().category() == QChar::Other_Format))
        text.chop(1);
    return text.endsWith(QChar(0x2026)) || text.endsWith(QStringLiteral("..."));
}

int longestNonStarterRun(const QString &text)
{
    int longest = 0;
    int run = 0;
    for (const uint code : text.toUcs4()) {
        run = QChar::combiningClass(code) == 0 ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

class TestPopup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), "demo server"); }

    // One message, every option mask and alert state that matters.
    void decision_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("mask");
        QTest::addColumn<bool>("popupShown");
        QTest::addColumn<bool>("flashing");
        QTest::addColumn<QString>("expected"); // flags: t texts, c close, r restart timer, s show, f flash, w window
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");

        const QString msg = R"({"type":"new_message","content_title":"Alice","content":"Hi"})";
        QTest::newRow("empty text") << "" << 3 << false << false << ""
                                    << ""
                                    << "";
        QTest::newRow("new message") << msg << 3 << false << false << "trsfw"
                                     << "Alice"
                                     << "Hi";
        QTest::newRow("already flashing") << msg << 3 << false << true << "trsw"
                                          << "Alice"
                                          << "Hi";
        QTest::newRow("popup on screen") << msg << 3 << true << false << "tr"
                                         << "Alice"
                                         << "Hi";
        QTest::newRow("popup bit clear") << msg << 2 << false << false << "fw"
                                         << ""
                                         << "";
        QTest::newRow("both bits clear") << msg << 0 << false << false << "w"
                                         << ""
                                         << "";
        QTest::newRow("other bits only") << msg << 4 << false << false << "w"
                                         << ""
                                         << "";
        QTest::newRow("flash bit only, closing ignored")
            << R"({"type":"new_message","timeOut":true})" << 2 << false << false << "fw"
            << ""
            << "";
        QTest::newRow("plain words") << "plain words" << 1 << false << false << "trsw" << kDefaultTitle
                                     << "plain words";
        QTest::newRow("no content title") << R"({"type":"new_message","content":"Hi"})" << 1 << false << false << "trsw"
                                          << ""
                                          << "Hi";
        const QString emptyContent = R"({"type":"new_message","content_title":"A","content":""})";
        QTest::newRow("empty content") << emptyContent << 1 << false << false << "trsw" << kDefaultTitle
                                       << emptyContent;
        const QString numberContent = R"({"type":"new_message","content":5})";
        QTest::newRow("number content") << numberContent << 1 << false << false << "trsw" << kDefaultTitle
                                        << numberContent;
        const QString otherType = R"({"type":"chat","content_title":"A","content":"B"})";
        QTest::newRow("other type") << otherType << 1 << false << false << "trsw" << kDefaultTitle << otherType;
        const QString clipboard = R"({"type":"get_clipboard_data"})";
        QTest::newRow("clipboard type") << clipboard << 1 << false << false << "trsw" << kDefaultTitle << clipboard;
        QTest::newRow("array root") << R"([{"type":"new_message"}])" << 1 << false << false << "trsw" << kDefaultTitle
                                    << R"([{"type":"new_message"}])";
        QTest::newRow("scalar root") << "5" << 1 << false << false << "trsw" << kDefaultTitle << "5";
        QTest::newRow("comments allowed")
            << "// note\n{\"type\":\"new_message\",\"content\":\"c\"}" << 1 << false << false << "trsw"
            << ""
            << "c";
        const QString deep = QString(5000, '[') + QString(5000, ']');
        QTest::newRow("nested past the parser's limit")
            << deep << 1 << false << false << "trsw" << kDefaultTitle << deep;
        for (const char *value : { "true", "1", "-2", "0.5", "\"x\"", "[0]", "{\"a\":1}" }) {
            QTest::newRow(qPrintable(QStringLiteral("timeOut %1 closes").arg(value)))
                << QStringLiteral(R"({"type":"new_message","content":"c","timeOut":%1})").arg(value) << 3 << true
                << true << "tc"
                << ""
                << "c";
        }
        for (const char *value : { "false", "0", "\"\"", "null", "[]", "{}" }) {
            QTest::newRow(qPrintable(QStringLiteral("timeOut %1 shows").arg(value)))
                << QStringLiteral(R"({"type":"new_message","content":"c","timeOut":%1})").arg(value) << 3 << false
                << false << "trsfw"
                << ""
                << "c";
        }
    }

    void decision()
    {
        QFETCH(QString, text);
        QFETCH(int, mask);
        QFETCH(bool, popupShown);
        QFETCH(bool, flashing);
        QFETCH(QString, expected);
        QFETCH(QString, title);
        QFETCH(QString, message);
        const AlertDecision d = decideAlert(text, mask, popupShown, flashing);
        QCOMPARE(d.ignored, text.isEmpty());
        QString got;
        got += d.setTexts ? "t" : "";
        got += d.closePopup ? "c" : "";
        got += d.restartHideTimer ? "r" : "";
        got += d.showPopup ? "s" : "";
        got += d.startFlash ? "f" : "";
        got += d.flashWindow ? "w" : "";
        QCOMPARE(got, expected);
        if (d.setTexts) {
            QCOMPARE(d.title, title);
            QCOMPARE(d.message, message);
        }
    }

    // The reader takes long strings in from where they lie, and must read every text as JsonCpp reads its UTF-8
    // form: at every length from which it does so, with escapes, surrogates, byte order marks, comments and
    // broken texts, and with strings standing where the reader's keys are. (Raw string literals with an odd
    // number of quotes would mislead the meta-object compiler.)
    void readerReadsAsJsonCpp_data()
    {
        QTest::addColumn<QString>("text");
        const QString pad(300, QChar(0x4f60));
        const QString head = "{\"type\":\"new_message\",";
        const auto message = [&](const QString &content) {
            return head + "\"content_title\":\"客服\",\"content\":\"" + content + "\"}";
        };
        QTest::newRow("long plain") << message(pad);
        QTest::newRow("every escape") << message(pad + "\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u4F60 \\u0041");
        QTest::newRow("escaped pair") << message("\\ud83d\\ude00" + pad);
        QTest::newRow("high escape before any escape") << message("a\\uD800\\u0041b");
        QTest::newRow("lone high escape") << message("a\\uD800b" + pad);
        QTest::newRow("high escape before another") << message("\\uD800\\n00000");
        QTest::newRow("lone low escape") << message("\\uDC00" + pad);
        QTest::newRow("raw lone high") << message(QChar(0xD800) + pad);
        QTest::newRow("raw lone low") << message(pad + QChar(0xDC00));
        QTest::newRow("raw high before escape") << message(QChar(0xD800) + QString("\\u0041"));
        QTest::newRow("raw pair") << message(QString::fromUtf8("😀") + pad);
        QTest::newRow("raw lone high outside") << QChar(0xD800) + message(pad);
        QTest::newRow("byte order mark") << message(QChar(0xFEFF) + pad);
        QTest::newRow("escaped byte order mark") << message("\\uFEFF" + pad);
        QTest::newRow("only a byte order mark") << message(QString(QChar(0xFEFF)));
        QTest::newRow("two byte order marks") << message(QString(2, QChar(0xFEFF)) + "a");
        QTest::newRow("byte order mark inside") << message("a" + QString(QChar(0xFEFF)));
        QTest::newRow("nul") << message("a\\u0000b" + QString(QChar(0)) + pad);
        QTest::newRow("noncharacters") << message("\\uFFFE" + QString(QChar(0xFFFF)));
        QTest::newRow("bad escape") << message(pad + "\\q");
        QTest::newRow("short unicode escape") << message(pad + "\\u12");
        QTest::newRow("non-hex unicode escape") << message("\\u12G4" + pad);
        QTest::newRow("escaped closing quote") << head + "\"content\":\"abc\\\"}";
        QTest::newRow("backslash at the end") << head + "\"content\":\"abc\\";
        QTest::newRow("unterminated") << head + "\"content\":\"" + pad;
        QTest::newRow("quotes in comments")
            << head + "/* \"content\":\"no\" */ \"content\":\"yes\" // \"x\"\n, \"content_title\":\"t\"}";
        QTest::newRow("line comment ended by a carriage return")
            << head + "// \"content\":\"no\"\r \"content\":\"yes\"}";
        QTest::newRow("odd quote in a comment") << head + "/* \" */ \"content\":\"" + pad + "\", \"x\":\"\"}";
        QTest::newRow("odd quote in a line comment") << head + "// \"\n\"content\":\"" + pad + "\", \"x\":\"\"}";
        QTest::newRow("comment that closes on its own star")
            << head + "/*/ \" */ \"content\":\"" + pad + "\", \"x\":\"\"}";
        QTest::newRow("unterminated comment") << head + "\"content\":\"a\" /* \"content\":\"b\"}";
        QTest::newRow("slash before a quote") << head + "\"content\":\"a\"} /\"x\"";
        QTest::newRow("slash before a quote inside") << head + "\"content\": /\"x\"}";
        QTest::newRow("keys spelled with escapes")
            << "{\"\\u0074ype\":\"new_message\",\"\\u0063ontent\" :\"a\", \"content_title\" \n: \"t\"}";
        QTest::newRow("key before a comment") << head + "\"content\" /**/ :\"a\"}";
        QTest::newRow("long key") << head + "\"" + pad + "\":\"a\",\"content\":\"b\"}";
        QTest::newRow("last of twice") << head + "\"content\":\"" + pad + "\",\"content\":\"b\"}";
        QTest::newRow("long after short") << head + "\"content\":\"b\",\"content\":\"" + pad + "\"}";
        QTest::newRow("object in place of a string") << head + "\"content\":{\"content\":\"" + pad + "\"}}";
        QTest::newRow("strings after the root") << message(pad) + " \"tail\" \"more";
        QTest::newRow("type with a byte order mark")
            << "{\"type\":\"" + QString(QChar(0xFEFF)) + "new_message\",\"content\":\"a\"}";
        QTest::newRow("type spelled with escapes") << "{\"type\":\"new\\u005fmessage\",\"content\":\"a\"}";
        QTest::newRow("long type") << "{\"type\":\"" + pad + "\",\"content\":\"a\"}";
        for (const char *timeOut : { "\"\"", "\"x\"", "\"\\u0000\"", "\"\\q\"" })
            QTest::newRow(qPrintable(QStringLiteral("timeOut %1").arg(timeOut)))
                << head + "\"content\":\"a\",\"timeOut\":" + timeOut + "}";
        QTest::newRow("nested past the parser's limit") << QString(2000, '[') + '"' + pad + '"' + QString(2000, ']');
        QTest::newRow("number before a string") << head + "\"content\":\"a\",\"n\":1\"" + pad + "\"}";
        QTest::newRow("letters outside strings") << head + "\"content\":\"a\",客:\"" + pad + "\"}";
        QTest::newRow("array root") << "[\"" + pad + "\"]";
        QTest::newRow("string root") << "\"" + pad + "\"";
    }

    void readerReadsAsJsonCpp()
    {
        QFETCH(QString, text);
        const PageMessage expected = oracle::pageMessageByJsonCpp(text);
        for (const int longString : { 0, 1, 2, 64, kLongPageStringUnits, 1000 }) {
            const PageMessage read = parsePageMessage(text, longString);
            QVERIFY2(oracle::sameMessage(read, expected),
                qPrintable(QStringLiteral("from %1 units: content \"%2\" (%3), expected \"%4\" (%5)")
                               .arg(longString)
                               .arg(read.content.left(40), QString::number(read.hasContent), expected.content.left(40),
                                   QString::number(expected.hasContent))));
        }
    }

    void popupPlaceIsAreaSizeMinusPopup()
    {
        const PopupPlace place = popupPlace(1280, 776, 280, 80);
        QCOMPARE(place.x, 1000);
        QCOMPARE(place.y, 696);
    }

    // A message from the page shows the popup at the bottom right of the available area; a second one only
    // changes its texts; a closing one hides it and clears the flashing.
    void pageMessageDrivesPopup()
    {
        ClientFixture client;
        QVERIFY(client.start(m_server));
        QVERIFY(client.showAndLoad());
        QuorvelClient *w = client.window.get();
        QtTray *popup = w->popup();

        sendFromPage(w, R"({"type":"new_message","content_title":"Alice","content":"Hello"})");
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(popup->title(), QStringLiteral("Alice"));
        QCOMPARE(popup->message(), QStringLiteral("Hello"));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_COMPARE(popup->pos(), QPoint(area.width() - popup->width(), area.height() - popup->height()));
        QVERIFY(w->isFlashing());
        QVERIFY(w->flashTimer()->isActive());
        QCOMPARE(w->flashTimer()->interval(), 500);
        QVERIFY(w->popupHideTimer()->isActive());
        QCOMPARE(w->popupHideTimer()->interval(), 10000);

        const QPoint placed = popup->pos();
        popup->move(placed - QPoint(5, 5));
        sendFromPage(w, "second &quot;quoted&quot; words");
        QTRY_COMPARE(popup->message(), QStringLiteral("second \"quoted\" words"));
        QCOMPARE(popup->title(), kDefaultTitle);
        QCOMPARE(popup->pos(), placed - QPoint(5, 5));

        sendFromPage(w, R"({"type":"new_message","timeOut":1})");
        QTRY_VERIFY(!popup->isVisible());
        QVERIFY(!w->isFlashing());
        QVERIFY(!w->popupHideTimer()->isActive());
        // The cleared flashing stops at its next tick and leaves the application icon.
        QTRY_VERIFY(!w->flashTimer()->isActive());
        QVERIFY(showsIcon(w));
    }

    // The tray icon alternates with an empty alert icon at every tick of the 500 ms timer until the main window
    // is activated; the first tick after that restores the icon and stops both timers. (The ticks are called
    // here one by one: another window on the desktop may activate this one at any moment.)
    void trayIconFlashesUntilActivation()
    {
        ClientFixture client;
        QVERIFY(client.start(m_server, "message=3\n"));
        QVERIFY(client.showAndLoad());
        QuorvelClient *w = client.window.get();
        w->slot_showmessage("words");
        QVERIFY(w->isFlashing());
        QVERIFY(w->flashTimer()->isActive());
        QCOMPARE(w->flashTimer()->interval(), 500);
        w->slot_timertimeout();
        QVERIFY(!showsIcon(w));
        w->slot_timertimeout();
        QVERIFY(showsIcon(w));
        w->slot_timertimeout();
        QVERIFY(!showsIcon(w));

        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(w, &activate);
        QVERIFY(!w->isFlashing());
        QVERIFY(!w->popup()->isVisible());
        QVERIFY(w->flashTimer()->isActive());
        w->slot_timertimeout();
        QVERIFY(!w->flashTimer()->isActive());
        QVERIFY(!w->popupHideTimer()->isActive());
        QVERIFY(showsIcon(w));
    }

    // A message that arrives after the flashing was cleared but before the next tick keeps it going.
    void messageBeforeTheStoppingTickKeepsFlashing()
    {
        ClientFixture client;
        QVERIFY(client.start(m_server, "message=2\n"));
        QVERIFY(client.showAndLoad());
        QuorvelClient *w = client.window.get();
        w->slot_showmessage("one");
        w->hidePopup();
        w->slot_showmessage("two");
        w->slot_timertimeout();
        QVERIFY(w->isFlashing());
        QVERIFY(w->flashTimer()->isActive());
    }

    // Ten seconds after the last message the popup goes.
    void popupHidesAfterTenSeconds()
    {
        ClientFixture client;
        QVERIFY(client.start(m_server));
        QVERIFY(client.showAndLoad());
        QuorvelClient *w = client.window.get();
        w->slot_showmessage("first");
        QTRY_VERIFY(w->popup()->isVisible());
        QTest::qWait(4000);
        w->slot_showmessage("second");
        // The second message restarts the 10 s. (The popup itself may go earlier when another window on the
        // desktop activates the client, which ends the alerts.)
        QVERIFY(w->popupHideTimer()->remainingTime() > 9000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->popupHideTimer()->isActive(), 12000);
        QTRY_VERIFY_WITH_TIMEOUT(!w->popup()->isVisible(), 4000);
        QVERIFY(!w->popupHideTimer()->isActive());
    }

    // A press with any button on the title or the message brings the main window back; elsewhere nothing.
    void pressOnTextsRestoresMainWindow_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("restores");
        QTest::newRow("title left") << "label_title" << int(Qt::LeftButton) << true;
        QTest::newRow("message right") << "label_message" << int(Qt::RightButton) << true;
        QTest::newRow("message middle") << "label_message" << int(Qt::MiddleButton) << true;
        QTest::newRow("icon") << "label_2" << int(Qt::LeftButton) << false;
    }

    void pressOnTextsRestoresMainWindow()
    {
        QFETCH(QString, target);
        QFETCH(int, button);
        QFETCH(bool, restores);
        QtTray popup;
        QSignalSpy asked(&popup, &QtTray::signal_showmain);
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        auto *label = popup.findChild<QLabel *>(target);
        QVERIFY(label);
        QTest::mousePress(label, Qt::MouseButton(button));
        QCOMPARE(asked.count(), restores ? 1 : 0);
        QCOMPARE(popup.isVisible(), !restores);
    }

    void closeButtonOnlyHides()
    {
        QtTray popup;
        QSignalSpy asked(&popup, &QtTray::signal_showmain);
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        QTest::mouseClick(popup.findChild<QPushButton *>("btn_close"), Qt::LeftButton);
        QVERIFY(!popup.isVisible());
        QCOMPARE(asked.count(), 0);
    }

    // A popup on screen repaints the texts of a burst of messages at the frame's end: the screen comes to show
    // the last ones, and a popup hidden and shown again in the meantime paints at once.
    void shownPopupComesToShowTheLastTexts()
    {
        QtTray popup;
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        const auto onScreen
            = [&] { return popup.screen()->grabWindow(popup.winId()).toImage().convertToFormat(QImage::Format_RGB32); };
        const auto asRendered = [&] { return popup.grab().toImage().convertToFormat(QImage::Format_RGB32); };
        for (int i = 0; i < 5; ++i) {
            popup.setTitle(QStringLiteral("客服小王 %1").arg(i));
            popup.setMessage(QStringLiteral("the order %1 shipped").arg(i));
        }
        QTRY_VERIFY(popup.updatesEnabled());
        QTRY_COMPARE(onScreen(), asRendered());
        popup.setMessage(QStringLiteral("while hidden"));
        popup.hide();
        QVERIFY(popup.updatesEnabled());
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        QVERIFY(popup.updatesEnabled());
        QTRY_COMPARE(onScreen(), asRendered());
    }

    // The first popup of a run gets its texts before it was ever shown: they must be elided at the width the
    // shown popup gives its labels, not at the 100 px of a widget that was never laid out.
    void textsAreElidedAtTheShownWidth_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fitsTitle");
        QTest::newRow("title that fits") << QStringLiteral("客服小王发来新消息了") << true;
        QTest::newRow("longer than both labels") << QString(300, QLatin1Char('w')) << false;
    }

    void textsAreElidedAtTheShownWidth()
    {
        QFETCH(QString, text);
        QFETCH(bool, fitsTitle);
        QtTray popup;
        popup.setTitle(text);
        popup.setMessage(text);
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        for (const char *name : { "label_title", "label_message" }) {
            const QLabel *label = popup.findChild<QLabel *>(name);
            QCOMPARE(label->text(), QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, label->width()));
        }
        const QLabel *title = popup.findChild<QLabel *>("label_title");
        QVERIFY(title->width() > 150);
        if (fitsTitle) {
            QCOMPARE(title->text(), text);
        } else {
            QVERIFY(title->text().endsWith(QChar(0x2026)));
            QVERIFY(popup.findChild<QLabel *>("label_message")->text().endsWith(QChar(0x2026)));
        }
        QCOMPARE(popup.title(), text);
        QCOMPARE(popup.size(), QSize(280, 80));
        QVERIFY(popup.windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(popup.windowFlags() & Qt::FramelessWindowHint);
    }

    // Only the start of a long text can show, and it is elided as the whole text is: the same kept characters,
    // the same ellipsis (and what eliding keeps after it, short of direction marks far after the cut), whatever
    // stands at the cut.
    void elidedTextsMatchTheWholeText_data()
    {
        QTest::addColumn<QString>("text");
        const QtTray probe;
        const QLabel *label = probe.findChild<QLabel *>("label_message");
        const QFontMetrics metrics(label->font());
        QString fits;
        while (metrics.horizontalAdvance(fits + QLatin1Char('x')) <= label->width())
            fits += QLatin1Char('x');
        QTest::newRow("short") << QStringLiteral("Alice");
        QTest::newRow("just fits") << fits;
        QTest::newRow("a character too long") << fits + QLatin1Char('x');
        QTest::newRow("a few hundred characters") << repeated(kWords, 300);
        QTest::newRow("a little over a thousand") << repeated(kWords, 1025);
        QTest::newRow("200,000 characters") << repeated(kWords, 200000);
        QTest::newRow("2,000,000 characters") << repeated(QStringLiteral("w"), 2000000);
        QTest::newRow("emoji, pairs split at every odd length")
            << QStringLiteral("a") + repeated(QString::fromUtf8("😀"), 200000);
        QTest::newRow("emoji sequences") << repeated(QString::fromUtf8("👩‍👩‍👧🇨🇳"), 200000);
        QTest::newRow("combining marks") << repeated(QString::fromUtf8("e\u0301\u0323"), 200000);
        QTest::newRow("rich-text title") << QStringLiteral("<b>Alice</b> <i>") + repeated(kWords, 50000)
                + QStringLiteral("</i>");
        QTest::newRow("line breaks") << repeated(QStringLiteral("line\n"), 100000);
        QTest::newRow("carriage returns and tabs") << repeated(QStringLiteral("a\r\n\tb "), 100000);
        QTest::newRow("line and paragraph separators")
            << repeated(QStringLiteral("ab") + QChar(0x2028) + QStringLiteral("c") + QChar(0x2029), 100000);
        QTest::newRow("Arabic after the cut") << repeated(kWords, 5000) + repeated(QString::fromUtf8("مرحبا "), 5000);
        QTest::newRow("Hebrew") << repeated(QString::fromUtf8("שלום עולם "), 100000);
    }

    void elidedTextsMatchTheWholeText()
    {
        QFETCH(QString, text);
        QtTray popup;
        QVERIFY(showWithText(popup, text));
        for (const char *name : { "label_title", "label_message" }) {
            const QLabel *label = popup.findChild<QLabel *>(name);
            const QString form = labelForm(text, label->objectName() == QLatin1String("label_message"));
            QCOMPARE(label->text(), QFontMetrics(label->font()).elidedText(form, Qt::ElideRight, label->width()));
        }
        QCOMPARE(popup.title(), text);
        QCOMPARE(popup.message(), text);
    }

    // Whatever the text, a label holds no more than a bound set by the labels' widths, and shows the message's
    // own start, within its width, with the ellipsis when anything was cut (direction marks may follow it).
    // Eliding the whole of these texts is where the popup used to hold the page: it lays out unspaced Thai at a
    // cost far beyond its length, and keeps every character of a text that takes no room.
    void shownTextIsBoundedByTheLabels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("unspaced Thai, a right-to-left mark at the end")
            << repeated(QString::fromUtf8("สวัสดีครับขอบคุณมากที่ติดต่อเรา"), 2000000) + QChar(0x200F);
        QTest::newRow("zero-width spaces") << QString(2000000, QChar(0x200B));
        QTest::newRow("one cluster of many marks") << QStringLiteral("a") + QString(160000, QChar(0x0301));
        QTest::newRow("one cluster longer than a page")
            << QStringLiteral("a") + QString(5000, QChar(0x0301)) + repeated(kWords, 20000);
        QTest::newRow("zero-width start") << QString(300000, QChar(0x200B)) + repeated(kWords, 5000);
        QTest::newRow("direction marks") << QString(2000000, QChar(0x200E));
        QTest::newRow("direction marks between words") << repeated(kWords + QChar(0x200E), 200000);
        QTest::newRow("Arabic after the cut") << repeated(kWords, 5000) + repeated(QString::fromUtf8("مرحبا "), 5000);
        QTest::newRow("Hebrew") << repeated(QString::fromUtf8("שלום עולם "), 100000);
        QTest::newRow("embeddings") << repeated(QChar(0x202B) + QString::fromUtf8("שלום ") + QChar(0x202C), 200000);
        QTest::newRow("text variants") << repeated(kWords, 5000) + QChar(0x9C) + QStringLiteral("short");
        QTest::newRow("a long first variant") << repeated(kWords, 100) + QChar(0x9C) + QStringLiteral("short");
        QTest::newRow("variants at the start") << QStringLiteral("Alice") + QChar(0x9C) + repeated(kWords, 5000);
        QTest::newRow("short variants") << QStringLiteral("Alice") + QChar(0x9C) + QStringLiteral("Bob");
        // Digits take the font of the script that follows them, far after the cut: eliding the whole text keeps
        // more of them than fit the label.
        QTest::newRow("digits before Hangul") << QString(256, QLatin1Char('1')) + QChar(0xAC00);
        QTest::newRow("digits before Hangul, short") << QString(40, QLatin1Char('1')) + QChar(0xAC00);
    }

    void shownTextIsBoundedByTheLabels()
    {
        QFETCH(QString, text);
        QtTray popup;
        QVERIFY(showWithText(popup, text));
        const int bound = popup.heldTextBound();
        QVERIFY(bound <= 8 * popup.width());
        for (const char *name : { "label_title", "label_message" }) {
            const QLabel *label = popup.findChild<QLabel *>(name);
            const QString shown = label->text();
            const QString form = labelForm(text, label->objectName() == QLatin1String("label_message"));
            QVERIFY2(
                shown.size() <= bound, qPrintable(QStringLiteral("%1 holds %2 units").arg(name).arg(shown.size())));
            QVERIFY(QFontMetrics(label->font()).horizontalAdvance(shown) <= label->width());
            if (shown == form) {
                QVERIFY(text.size() <= bound);
                continue;
            }
            QString kept = shown;
            while (!kept.isEmpty() && isDirectionControl(kept.back()))
                kept.chop(1);
            QVERIFY2(kept.endsWith(QChar(0x2026)) || kept.endsWith(QStringLiteral("...")), name);
            kept.chop(kept.endsWith(QChar(0x2026)) ? 1 : 3);
            if (kept.endsWith(QChar(0x200D)))
                kept.chop(1);
            QVERIFY2(!kept.isEmpty() && form.startsWith(kept), name);
        }
        QCOMPARE(popup.title(), text);
        QCOMPARE(popup.message(), text);
    }

    // Whatever stands in a message, what a label shows begins as the message begins: the C1 controls never reach
    // a label (a plain-text label takes U+009C for a separator of length variants and shows what follows the
    // last one), the one-line message shows line breaks and tabs as spaces (the ellipsis stays on the line that
    // shows), a rich title is never cut inside a tag, comment or entity (which would leave it blank or without its
    // ellipsis), and no cluster holds more than 30 marks (shaping and painting thousands of them held the page).
    void shownTextBeginsAsTheMessage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("titleBegins");
        QTest::addColumn<QString>("messageBegins");
        const QString more = QStringLiteral(" ") + repeated(kWords, 200);
        QTest::newRow("U+009C between words")
            << QStringLiteral("Hi") + QChar(0x9C) + QStringLiteral("the order 4711 shipped") + more << "Hithe order"
            << "Hithe order";
        QTest::newRow("C1 controls") << QStringLiteral("a") + QChar(0x80) + QChar(0x85) + QChar(0x9F)
                + QStringLiteral("b") + more
                                     << "a b"
                                     << "a b";
        QTest::newRow("50 line breaks") << QStringLiteral("Hello") + QString(50, QLatin1Char('\n'))
                + QStringLiteral("end") + more
                                        << "Hello"
                                        << "Hello     ";
        QTest::newRow("tabs and a carriage return") << QStringLiteral("a\tb\r\nc") + more << "a b"
                                                    << "a b c";
        QTest::newRow("large span") << QStringLiteral("<span style=\"font-size:60px\">Big</span>") + more << ""
                                    << "";
        QTest::newRow("comment at the start") << QStringLiteral("<!-- ") + more + QStringLiteral(" -->") + more << ""
                                              << "";
        QTest::newRow("comment after a name")
            << QStringLiteral("<b>Alice</b> <!-- ") + more + QStringLiteral(" -->") << "Alice "
            << "Alice ";
        QTest::newRow("999 acute accents") << QStringLiteral("a") + QString(999, QChar(0x0301)) << "a"
                                           << "a";
        QTest::newRow("999 shaddas on beh")
            << QString(QChar(0x0628)) + QString(999, QChar(0x0651)) << QString(QChar(0x0628)) << QString(QChar(0x0628));
        QTest::newRow("40 marks before words") << QStringLiteral("a") + QString(40, QChar(0x0301)) + more << "a"
                                               << "a";
    }

    void shownTextBeginsAsTheMessage()
    {
        QFETCH(QString, text);
        QFETCH(QString, titleBegins);
        QFETCH(QString, messageBegins);
        QtTray popup;
        QVERIFY(showWithText(popup, text));
        for (const char *name : { "label_title", "label_message" }) {
            const QLabel *label = popup.findChild<QLabel *>(name);
            const QString visible = visibleText(label);
            const bool message = label->objectName() == QLatin1String("label_message");
            QVERIFY2(visible.startsWith(message ? messageBegins : titleBegins), qPrintable(name + (": " + visible)));
            QVERIFY2(endsWithEllipsis(visible), qPrintable(name + (": " + visible)));
            QVERIFY2(longestNonStarterRun(label->text()) <= 30, name);
            for (const QChar c : visible) {
                QVERIFY2(c.unicode() < 0x80 || c.unicode() > 0x9F, name);
                if (message)
                    QVERIFY2(c != QLatin1Char('\n') && c != QLatin1Char('\t') && c != QChar(0x2028), name);
            }
        }
    }

    // Wherever the cut falls in or around markup, the rich title shows a start of its visible text and the
    // ellipsis after it.
    void richCutLeavesNoMarkupOpen_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::newRow("tag") << "<b>bold</b>";
        QTest::newRow("quoted > in an attribute") << "<span title=\"a>b\">span</span>";
        QTest::newRow("comment") << "<!-- note -->";
        QTest::newRow("entities") << "&amp;&#1234;";
        QTest::newRow("a lone less-than") << "a < b";
    }

    void richCutLeavesNoMarkupOpen()
    {
        QFETCH(QString, markup);
        QtTray popup;
        popup.show();
        QVERIFY(QTest::qWaitForWindowExposed(&popup));
        const QLabel *label = popup.findChild<QLabel *>("label_title");
        const QString after = repeated(QStringLiteral("y"), 200);
        for (int before = 0; before <= 40; ++before) {
            const QString text = QString(before, QLatin1Char('x')) + markup + after;
            QTextDocument whole;
            whole.setHtml(text);
            popup.setTitle(text);
            QString shown = visibleText(label);
            const QString context = QStringLiteral("%1 before: %2").arg(before).arg(shown);
            QVERIFY2(endsWithEllipsis(shown), qPrintable(context));
            shown.chop(shown.endsWith(QChar(0x2026)) ? 1 : 3);
            QVERIFY2(whole.toPlainText().startsWith(shown), qPrintable(context));
        }
    }

    // Nothing a message holds makes a label read a file or any other resource: images of a device that never
    // ends, of a pipe that no one writes, of the agent's own pictures or of the client's resources, style sheets
    // and backgrounds. Such an element shows nothing: the label looks as with the text alone.
    void richTextReadsNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("before"); // a message shown first, if any
        // Short names (the test runs in the folder of the pipe f and the red picture p), so that the elements
        // fit the labels whole. The pipe shows any reading, the picture any painting.
        QTest::newRow("image of /dev/zero") << "<img src=/dev/zero>"
                                            << "";
        QTest::newRow("image of a pipe") << "<img src=f>Hi"
                                         << "";
        QTest::newRow("local picture") << "<img src=p>Hi"
                                       << "";
        QTest::newRow("file: picture") << "<img src=file:p>Hi"
                                       << "";
        QTest::newRow("table background") << "<table background=f>"
                                          << "";
        QTest::newRow("body background") << "<body background=f>"
                                         << "";
        QTest::newRow("cell background") << "<table><td background=p>Hi"
                                         << "";
        QTest::newRow("style url") << "<b style=background:url(f)>Hi"
                                   << "";
        QTest::newRow("linked style sheet") << "<link rel=stylesheet href=f>Hi"
                                            << "";
        QTest::newRow("picture among words") << "<img src=p>" + repeated(kWords, 300) << "";
        // A plain message shows its markup as it stands; the rich one after it must not make the label read
        // that again as rich text.
        QTest::newRow("rich after plain markup") << "<span>Hi</span>"
                                                 << "x\n<body background=f>";
    }

    void richTextReadsNothing()
    {
        QFETCH(QString, text);
        QFETCH(QString, before);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fifo = dir.filePath("f");
        QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        QImage red(40, 40, QImage::Format_RGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(dir.filePath("p"), "PNG"));
        const QString folder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));

        // Every reader of the pipe is let through at once and noted: a label that opened it reads its end.
        std::atomic<bool> releasing { false };
        std::atomic<bool> opened { false };
        std::thread writer([&] {
            while (!releasing) {
                const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
                if (!releasing)
                    opened = true;
                if (fd >= 0)
                    ::close(fd);
            }
        });

        QtTray popup;
        const qint64 readBefore = bytesRead();
        if (!before.isEmpty())
            showWithText(popup, before);
        const bool shown = showWithText(popup, text);
        QCoreApplication::processEvents();
        const qint64 read = bytesRead() - readBefore;
        // Each label beside one given only the text it shows.
        QImage withElements[2];
        QString visible[2];
        const char *names[] = { "label_title", "label_message" };
        for (int i = 0; i < 2; ++i) {
            QLabel *label = popup.findChild<QLabel *>(names[i]);
            withElements[i] = label->grab().toImage();
            visible[i] = visibleText(label);
        }
        popup.setTitle(visible[0].toHtmlEscaped());
        const bool richMessage = popup.findChild<QLabel *>(names[1])->textFormat() == Qt::RichText;
        popup.setMessage(richMessage ? "<span>" + visible[1].toHtmlEscaped() + "</span>" : visible[1]);
        QCoreApplication::processEvents();

        QDir::setCurrent(folder);
        releasing = true;
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        writer.join();
        ::close(reader);

        QVERIFY(shown);
        QVERIFY2(!opened, "a label opened the pipe");
        QVERIFY2(read < 1024 * 1024, qPrintable(QStringLiteral("%1 bytes read").arg(read)));
        for (int i = 0; i < 2; ++i) {
            QLabel *label = popup.findChild<QLabel *>(names[i]);
            QVERIFY2(withElements[i] == label->grab().toImage(), names[i]);
            const QImage red = withElements[i].convertToFormat(QImage::Format_RGB32);
            for (int y = 0; y < red.height(); ++y) {
                for (int x = 0; x < red.width(); ++x)
                    QVERIFY2(red.pixel(x, y) != qRgb(255, 0, 0), names[i]);
            }
        }
    }

    // The main window asks once for attention per message; the desktop marks it while it is not active.
    void messageAsksForAttention()
    {
        ClientFixture client;
        QVERIFY(client.start(m_server, "message=0\n"));
        QVERIFY(client.showAndLoad());
        QuorvelClient *w = client.window.get();
        QWidget other;
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        w->slot_showmessage("words");
        QTRY_VERIFY(netWmState(w).contains("_NET_WM_STATE_DEMANDS_ATTENTION"));
    }

private:
    // What this process has read so far, from files, pipes and devices alike.
    static qint64 bytesRead()
    {
        QFile io("/proc/self/io");
        if (!io.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return 0;
    }

    // The marks and embeddings that eliding keeps after the ellipsis.
    static bool isDirectionControl(QChar c)
    {
        const ushort u = c.unicode();
        return (u >= 0x200E && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    }

    // The alert phase gives the tray an icon of a file the bundle does not hold: nothing to draw.
    static bool showsIcon(QuorvelClient *w) { return !w->trayIcon()->icon().pixmap(16, 16).isNull(); }

    static QByteArray netWmState(QWidget *w)
    {
        QProcess xprop;
        xprop.start("xprop", { "-id", QString::number(w->winId()), "_NET_WM_STATE" });
        xprop.waitForFinished(5000);
        return xprop.readAllStandardOutput();
    }

    DemoServer m_server;
};

QUORVEL_CLIENT_TEST_MAIN(TestPopup)
#include "test_popup.moc"
