// The page bridge and the main web view on the real engine against the demo agent web application.
#include "alertcloser.h"
#include "appcontext.h"
#include "bridgescripts.h"
#include "clientconstants.h"
#include "demoserver.h"
#include "mypage.h"
#include "mywebenginenew.h"
#include "mywebengineview.h"
#include "pagescript.h"
#include "settings.h"
#include "urlsink.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebChannel>
#include <QtTest>

#include <memory>

namespace {

// Twenty seconds: the longest wait for one load to finish, for the scripts of a load to be in
// place, and for a sign-in's later pages.
constexpr int kLoadTimeoutMs = 20000;

// Registered as "external", as the main window is.
class External : public QObject
{
    Q_OBJECT
public:
    // Counts the page's calls of ping over the channel. channelOnlyForStartHost reads it before
    // and after a call to tell whether a document reached this object.
    int pings = 0;
public slots:
    void ping() { ++pings; }
};

// Gathers every top-level widget that casts to MyWebEnginenew. The popup and WeChat tests count
// these to see how many windows a page opened, and cleanupTestCase deletes any that are left.
QList<MyWebEnginenew *> secondaryWindows()
{
    QList<MyWebEnginenew *> windows;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<MyWebEnginenew *>(w))
            windows << window;
    }
    return windows;
}

} // namespace

// QtTest runs the slots in the order they are declared. They all share one view, one page, one
// channel and the spies, which initTestCase makes once. init and load clear the spies so that each
// case counts only the signals of its own steps.
class TestBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void scriptsAfterEveryLoad();
    void startPageFlag();
    void failedLoadStillInjects();
    void pageMessages_data();
    void pageMessages();
    void longPageMessages_data();
    void longPageMessages();
    void bridgeAlertRules_data();
    void bridgeAlertRules();
    void foreignDocumentsGetOrdinaryAlerts();
    void piecesJoinOnlyTheStartOrigins();
    void loginCapture_data();
    void loginCapture();
    void noCaptureWhenOptionOff();
    void loginFill_data();
    void loginFill();
    void channelOnlyForStartHost();
    void permissionsForStartHostOnly();
    void popupOpensSecondaryWindow();
    void blankTargetOpensSystemBrowser();
    void weChatRootOpensOwnWindow();
    void contextMenuRelabelled_data();
    void contextMenuRelabelled();

private:
    bool load(const QUrl &url);
    // Waits until the page that a sign-in shows has moved on to the workbench by itself, so that the next load does
    // not meet it on its way; finished: a spy on loadFinished made before the form was sent.
    bool signedInMovedOn(const QSignalSpy &finished);
    // Runs the script in m_page through runPageScript and returns the script's value.
    QVariant js(const QString &script);
    // Rewrites the ini and has AppContext build its settings from it again, so a case can switch
    // language or password saving.
    void writeSettings(const QString &language, bool autoSave);
    // A point inside the element, in the view's coordinates; null when there is no such element.
    QPoint elementPoint(const QString &elementId);
    void moveMouseOnto(const QString &elementId);
    QMenu *openContextMenuAt(const QString &elementId);

    // Serves the /mo/... pages. Its otherHostUrl gives the same paths under a host that is not the
    // start host.
    DemoServer m_server;
    // Holds the ini file that writeSettings writes.
    QTemporaryDir m_dir;
    // The system browser, so that no test starts a real one.
    UrlSink m_sink;
    External m_external;
    // m_page points at the page made in initTestCase and set on this view.
    std::unique_ptr<MyWebEngineView> m_view;
    mypage *m_page = nullptr;
    // They watch m_page, so cleanupTestCase resets them before m_view. m_weixin is cleared only by
    // init, never by load.
    std::unique_ptr<QSignalSpy> m_messages, m_langs, m_logins, m_weixin;
    // Every ordinary alert dialog is closed at once, so that none blocks a test.
    std::unique_ptr<AlertCloser> m_alerts;
};

void TestBridge::writeSettings(const QString &language, bool autoSave)
{
    // The file is truncated and written whole each time. For example, ("zh", true) gives
    // Language=zh and autosavenamepwd=1, and start_url is always the demo server's base URL.
    const QString ini = m_dir.filePath(QStringLiteral("quorvel.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("[setting]\nstart_url=%1\nLanguage=%2\nautosavenamepwd=%3\n")
                   .arg(m_server.baseUrl(), language, autoSave ? QStringLiteral("1") : QStringLiteral("0"))
                   .toUtf8());
    file.close();
    // The settings are only read after this call. Without it, a rewritten file would change
    // nothing for the client.
    AppContext::instance()->createSettings(ini.toStdWString());
    QVERIFY(AppContext::settings());
}

void TestBridge::initTestCase()
{
    QString error;
    // The server starts first because writeSettings puts its base URL into start_url.
    QVERIFY2(m_server.start(&error), qPrintable(error));
    QVERIFY(m_dir.isValid());
    writeSettings(QStringLiteral("en"), true);
    m_alerts = std::make_unique<AlertCloser>();
    // http, https and mailto URLs that the client hands to QDesktopServices reach m_sink's open
    // slot, which records them in opened.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &m_sink, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_sink, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &m_sink, "open");

    m_view = std::make_unique<MyWebEngineView>(nullptr);
    m_page = new mypage(m_view.get());
    m_view->setPage(m_page);
    // The spies are made before the start URL is set, so they exist from the first load on.
    m_messages = std::make_unique<QSignalSpy>(m_page, &mypage::singal_message);
    m_langs = std::make_unique<QSignalSpy>(m_page, &mypage::singal_lang);
    m_logins = std::make_unique<QSignalSpy>(m_page, &mypage::signal_savepwd);
    m_weixin = std::make_unique<QSignalSpy>(m_page, &mypage::signal_weixinurl);
    // These local spies also exist before setStartUrl, so that the first load and the probe's
    // first report are caught.
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    QSignalSpy langs(m_page, &mypage::singal_lang);
    m_view->setStartUrl(QUrl(m_server.baseUrl(), QUrl::TolerantMode));
    // The channel is parented to the page. "external" is the name that the pages look up, as in
    // the main window.
    auto *channel = new QWebChannel(m_page);
    m_page->setWebChannel(channel);
    channel->registerObject(QStringLiteral("external"), &m_external);
    m_view->resize(900, 700);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    // The first load can finish while qWaitForWindowExposed processes events, before wait starts.
    // A count that is already above zero counts too.
    QVERIFY(finished.wait(kLoadTimeoutMs) || finished.count() > 0);
    // One language report means the shim and the probe were injected into the start page.
    QTRY_COMPARE(langs.count(), 1);
}

void TestBridge::cleanupTestCase()
{
    // Windows opened by a case and not deleted by it go before the view.
    for (MyWebEnginenew *w : secondaryWindows())
        delete w;
    m_messages.reset();
    m_langs.reset();
    m_logins.reset();
    m_weixin.reset();
    m_view.reset();
}

void TestBridge::init()
{
    // Several cases write other settings (no password saving, zh). Each case starts again from
    // English with saving on.
    writeSettings(QStringLiteral("en"), true);
    // Clears what earlier cases recorded: the sink's URLs and the four spies' signals.
    m_sink.opened.clear();
    m_messages->clear();
    m_langs->clear();
    m_logins->clear();
    m_weixin->clear();
}

void TestBridge::cleanup()
{
    // Texts the closer took from ordinary alerts during this case are dropped, so the next case
    // sees only its own.
    m_alerts->texts.clear();
}

bool TestBridge::load(const QUrl &url)
{
    // Both spies are made before load() so that a fast finish or report is not missed.
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    QSignalSpy langs(m_page, &mypage::singal_lang);
    m_view->load(url);
    if (!finished.wait(kLoadTimeoutMs))
        return false;
    // The shim and then the probe are loaded after the load; the probe's report, which another origin's document
    // never gives, comes after both.
    const bool scripted = m_view->isStartOrigin(url)
        ? QTest::qWaitFor([&] { return !langs.isEmpty(); }, kLoadTimeoutMs)
        : QTest::qWaitFor(
            [&] { return js(QStringLiteral("typeof window.cefQuery")).toString() == QLatin1String("function"); },
            kLoadTimeoutMs);
    // A load on the start origin waits for the probe's language report; any other origin waits
    // until the shim's cefQuery is a function. A timeout in either wait gives false.
    if (!scripted)
        return false;
    // The reports and alerts of the load itself are cleared, so a case counts only what its own
    // script caused. m_weixin is left as it is.
    m_messages->clear();
    m_langs->clear();
    m_logins->clear();
    m_alerts->texts.clear();
    return true;
}

bool TestBridge::signedInMovedOn(const QSignalSpy &finished)
{
    // Two finishes: the load that the form's submit starts, and the later one that reaches
    // /mo/agent. Fewer would leave a navigation running into the next load.
    return QTest::qWaitFor(
        [&] { return finished.count() >= 2 && m_page->url().path() == QLatin1String("/mo/agent"); }, kLoadTimeoutMs);
}

QVariant TestBridge::js(const QString &script)
{
    return runPageScript(m_page, script);
}

void TestBridge::scriptsAfterEveryLoad()
{
    // Each path must give exactly one report. With no language stored, the report is the text
    // "undefined".
    for (const QString &path : { QStringLiteral("/mo/agent"), QStringLiteral("/mo/login") }) {
        QSignalSpy langs(m_page, &mypage::singal_lang);
        QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
        m_view->load(m_server.url(path));
        QVERIFY(finished.wait(kLoadTimeoutMs));
        QTRY_COMPARE(langs.count(), 1);
        QCOMPARE(langs.at(0).at(0).toString(), QStringLiteral("undefined"));
        QCOMPARE(js(QStringLiteral("typeof window.cefQuery")).toString(), QStringLiteral("function"));
    }
    // The stored language is reported lower-cased at the next load.
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    // The stored language is set from the page, and the reload brings a new probe that reads it.
    // The spy for finished exists before the reload starts.
    js(QStringLiteral("localStorage.lang = 'ZH'; location.reload(); 1"));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    QTRY_COMPARE(m_langs->count(), 1);
    QCOMPARE(m_langs->at(0).at(0).toString(), QStringLiteral("zh"));
    // Removed again, so the probes of later cases report no stored language.
    js(QStringLiteral("localStorage.removeItem('lang'); 1"));
}

void TestBridge::startPageFlag()
{
    // "/", "/mo/login" and "/mo/signin" count as the start page.
    QVERIFY(load(m_server.url(QStringLiteral("/"))));
    QVERIFY(m_view->isStartPageLoaded());
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    QVERIFY(m_view->isStartPageLoaded());
    QVERIFY(load(m_server.url(QStringLiteral("/mo/signin"))));
    QVERIFY(m_view->isStartPageLoaded());
    // A query string makes the same path no longer count.
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login?x=1"))));
    QVERIFY(!m_view->isStartPageLoaded());
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    QVERIFY(!m_view->isStartPageLoaded());

    // Between the start and the end of a load of the start page the flag is off.
    QSignalSpy started(m_page, &QWebEnginePage::loadStarted);
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    bool flagAtStart = true;
    // The lambda reads the flag at the moment the load starts. It is disconnected after the
    // finish, because it captures locals of this case.
    connect(m_page, &QWebEnginePage::loadStarted, this, [&] { flagAtStart = m_view->isStartPageLoaded(); });
    m_view->load(m_server.url(QStringLiteral("/mo/login")));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    disconnect(m_page, &QWebEnginePage::loadStarted, this, nullptr);
    // A single start shows that the flag read belongs to this one load.
    QCOMPARE(started.count(), 1);
    QVERIFY(!flagAtStart);
    QVERIFY(m_view->isStartPageLoaded());
}

void TestBridge::failedLoadStillInjects()
{
    // A start URL nothing listens on: the load fails, yet the load counts as finished on the start page.
    MyWebEngineView view;
    // This view is separate from m_view, so the failed start leaves the shared page untouched.
    auto *page = new mypage(&view);
    view.setPage(page);
    QSignalSpy finished(page, &QWebEnginePage::loadFinished);
    // Port 9 on the local host is taken as a port nothing listens on. The first finish carries ok
    // = false.
    view.setStartUrl(QUrl(QStringLiteral("http://127.0.0.1:9")));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    QCOMPARE(finished.at(0).at(0).toBool(), false);
    QVERIFY(view.isStartPageLoaded());
}

void TestBridge::pageMessages_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("expected");
    // The content reaches the client as the page passed it, except for &quot; entities.
    QTest::newRow("json") << QStringLiteral("{\"type\":\"new_message\",\"content\":\"hi\"}")
                          << QStringLiteral("{\"type\":\"new_message\",\"content\":\"hi\"}");
    QTest::newRow("quot entities") << QStringLiteral("{&quot;type&quot;:&quot;new_message&quot;}")
                                   << QStringLiteral("{\"type\":\"new_message\"}");
    // Each &quot; becomes one quote, and the text after it is not read again. "&quot;quot;"
    // becomes "\"quot;", not two quotes.
    QTest::newRow("quot at start") << QStringLiteral("&quot;x&quot;") << QStringLiteral("\"x\"");
    QTest::newRow("no new entity") << QStringLiteral("&quot;quot;") << QStringLiteral("\"quot;");
    QTest::newRow("parentheses inside") << QStringLiteral("a)b(c)") << QStringLiteral("a)b(c)");
    QTest::newRow("chinese") << QStringLiteral("您有新消息") << QStringLiteral("您有新消息");
    // An empty request still gives one message, an empty one.
    QTest::newRow("empty") << QString() << QString();
}

void TestBridge::pageMessages()
{
    QFETCH(QString, request);
    QFETCH(QString, expected);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    // Wrapping the text in a JSON array turns any string into a valid script literal; [0] takes it
    // back out.
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray { request }).toJson(QJsonDocument::Compact));
    js(QStringLiteral("window.cefQuery({request: %1[0], onSuccess: function(){}}); 1").arg(literal));
    QTRY_COMPARE(m_messages->count(), 1);
    QCOMPARE(m_messages->at(0).at(0).toString(), expected);
    // A message goes to the client without an alert dialog being shown.
    QVERIFY(m_alerts->texts.isEmpty());
    // A call without an object does nothing: the script's value comes back only after the call has returned.
    QCOMPARE(js(QStringLiteral("window.cefQuery('plain'); 1")).toInt(), 1);
    // The count stays at the one from before, because the plain string call raised no message.
    QCOMPARE(m_messages->count(), 1);
}

void TestBridge::longPageMessages_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("unit"); // repeated to make up the content
    // 1,000 and 30,000 characters; 200,000 goes well past what one alert carries.
    QTest::newRow("1,000") << 1000 << QStringLiteral("a");
    QTest::newRow("30,000") << 30000 << QStringLiteral("b");
    QTest::newRow("200,000") << 200000 << QStringLiteral("c");
    // Pieces must not cut an entity, a pair of surrogates or a parenthesis out of its place.
    QTest::newRow("30,000 mixed") << 30000 << QString::fromUtf8("&quot;\xE6\x96\xB0)(\xF0\x9F\x98\x80x");
}

// A message too long for one alert of the engine reaches the client whole, in its order with the messages around
// it, and the page's script runs on: no dialog stands in its way.
void TestBridge::longPageMessages()
{
    QFETCH(int, length);
    QFETCH(QString, unit);
    QString content;
    // The unit is repeated until the length is reached, then cut to it. With "a" and 1000, there
    // are exactly 1000 copies. With the mixed unit, the last copy can be cut short.
    while (content.size() < length)
        content += unit;
    content.truncate(length);
    // The content sits inside a JSON object beside a title, as the workbench sends it.
    const QString request = QString::fromUtf8(QJsonDocument(
        QJsonObject { { "type", "new_message" }, { "content_title", "long" },
            { "content", content } }).toJson(QJsonDocument::Compact));
    const QString shortRequest = QStringLiteral("{\"type\":\"new_message\",\"content\":\"short\"}");
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    const QString literal
        = QString::fromUtf8(QJsonDocument(QJsonArray { request, shortRequest }).toJson(QJsonDocument::Compact));
    // The script records each call as it returns. "long,short" means both calls returned in order
    // and the script ran past them.
    const QVariant ranOn = js(QStringLiteral("var r = %1, done = [];"
                                             "window.cefQuery({request: r[0]}); done.push('long');"
                                             "window.cefQuery({request: r[1]}); done.push('short'); done.join()")
                                  .arg(literal));
    QCOMPARE(ranOn.toString(), QStringLiteral("long,short"));
    QTRY_COMPARE(m_messages->count(), 2);
    // The long request arrives with its &quot; entities turned into quotes, as undoQuotEntities
    // does to it here.
    QCOMPARE(m_messages->at(0).at(0).toString(), undoQuotEntities(request));
    QCOMPARE(m_messages->at(1).at(0).toString(), shortRequest);
    // No alert reached the closer, so no piece of the long message was shown as a dialog.
    QCOMPARE(m_alerts->texts, QStringList());
}

void TestBridge::bridgeAlertRules_data()
{
    QTest::addColumn<QString>("alert");
    QTest::addColumn<QString>("signal"); // "message", "lang", "login", "none", "warning" (none, a warning) or "dialog"
    QTest::addColumn<QString>("value");
    // In a piece header "[a/b]", a is the piece's offset and b is the whole length.
    // "[0/7](a&quot;)" carries all 7 characters at offset 0, so it is the whole message and its
    // entity becomes a quote.
    QTest::newRow("page message") << QStringLiteral("cefQuery(x)") << "message" << QStringLiteral("x");
    // Bridge texts that cannot be read are dropped with a warning, never shown.
    QTest::newRow("no closing parenthesis") << QStringLiteral("cefQuery(abc") << "warning" << QString();
    QTest::newRow("whole message in one piece")
        << QStringLiteral("cefQuery[0/7](a&quot;)") << "message" << QStringLiteral("a\"");
    // A piece at offset 5 with no message begun is a stray.
    QTest::newRow("stray piece") << QStringLiteral("cefQuery[5/20](x)") << "warning" << QString();
    // Three characters cannot fit a message of length 2.
    QTest::newRow("piece past its length") << QStringLiteral("cefQuery[0/2](abc)") << "warning" << QString();
    QTest::newRow("piece header unreadable") << QStringLiteral("cefQuery[0/x](y)") << "warning" << QString();
    // A declared length this large is refused before anything is gathered.
    QTest::newRow("piece over the limit") << QStringLiteral("cefQuery[0/9999999](y)") << "warning" << QString();
    // The language is lower-cased, and an empty one is still reported.
    QTest::newRow("language mixed case") << QStringLiteral("localStorage.lang=EN-us") << "lang"
                                         << QStringLiteral("en-us");
    QTest::newRow("language empty") << QStringLiteral("localStorage.lang") << "lang" << QString();
    // The name and password are joined with ';', even when the password holds one: "alice" and
    // "p;w" give "alice;p;w".
    QTest::newRow("login") << QStringLiteral("login-name:alice,pwd:p;w") << "login" << QStringLiteral("alice;p;w");
    // A login missing its name or its password gives no signal, no warning and no dialog.
    QTest::newRow("login without name") << QStringLiteral("login-name:,pwd:secret") << "none" << QString();
    QTest::newRow("login without pwd") << QStringLiteral("login-name:alice") << "none" << QString();
    QTest::newRow("other text") << QStringLiteral("Hello agent") << "dialog" << QStringLiteral("Hello agent");
    // The prefix must match case exactly. Otherwise the text is an ordinary alert.
    QTest::newRow("prefix case matters") << QStringLiteral("CEFQUERY(x)") << "dialog" << QStringLiteral("CEFQUERY(x)");
}

void TestBridge::bridgeAlertRules()
{
    QFETCH(QString, alert);
    QFETCH(QString, signal);
    QFETCH(QString, value);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    // The expected warning must be registered before the alert that causes it.
    if (signal == QLatin1String("warning"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("page message.* dropped")));
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray { alert }).toJson(QJsonDocument::Compact));
    // The value comes back only once the alert has returned, that is once the client has handled it (a box
    // included, which the closer has closed).
    QCOMPARE(js(QStringLiteral("alert(%1[0]); 1").arg(literal)).toInt(), 1);
    // Each of the three spies must fire only for its own row, and the closer must hold a text only
    // for a "dialog" row.
    QCOMPARE(m_messages->count(), signal == QLatin1String("message") ? 1 : 0);
    QCOMPARE(m_langs->count(), signal == QLatin1String("lang") ? 1 : 0);
    QCOMPARE(m_logins->count(), signal == QLatin1String("login") ? 1 : 0);
    QCOMPARE(m_alerts->texts, signal == QLatin1String("dialog") ? QStringList { value } : QStringList());
    // The spy for this row's signal, if there is one, must carry the row's value as its only
    // argument.
    QSignalSpy *spy = signal == QLatin1String("message") ? m_messages.get()
        : signal == QLatin1String("lang")                ? m_langs.get()
        : signal == QLatin1String("login")               ? m_logins.get()
                                                         : nullptr;
    if (spy)
        QCOMPARE(spy->at(0).at(0).toString(), value);
}

void TestBridge::foreignDocumentsGetOrdinaryAlerts()
{
    // A direct load is used rather than load(), whose spies would be cleared afterwards. The
    // probe's report from this document must never reach the closer.
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    m_alerts->texts.clear();
    m_view->load(m_server.otherHostUrl(QStringLiteral("/mo/agent")));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    // The probe ran there too; its report is dropped rather than shown as a dialog at every load. The other
    // bridge texts are ordinary alerts there.
    js(QStringLiteral("window.cefQuery({request: '{\"type\":\"new_message\",\"content\":\"x\"}'}); "
                      "alert('login-name:eve,pwd:x'); alert('localStorage.lang=zh'); alert('end'); 1"));
    QTRY_VERIFY(m_alerts->texts.contains(QStringLiteral("end")));
    // Four alerts give three texts: the cefQuery text, the login text and "end". The language
    // text, the probe's report form, is dropped there too.
    QCOMPARE(m_alerts->texts.size(), 3);
    // The engine's dialog shows the text as HTML-escaped rich text.
    QCOMPARE(m_alerts->texts.at(0),
        QStringLiteral("cefQuery({\"type\":\"new_message\",\"content\":\"x\"})").toHtmlEscaped());
    QCOMPARE(m_alerts->texts.at(1), QStringLiteral("login-name:eve,pwd:x"));
    QCOMPARE(m_messages->count(), 0);
    QCOMPARE(m_langs->count(), 0);
    QCOMPARE(m_logins->count(), 0);

    // A message long enough to go in pieces raises no dialog there, and reaches nothing.
    m_alerts->texts.clear();
    // The warning must be registered before the script sends the 30,000 characters.
    QTest::ignoreMessage(QtWarningMsg, "A long page message from another origin was dropped");
    js(QStringLiteral("window.cefQuery({request: 'x'.repeat(30000)}); alert('end'); 1"));
    QTRY_VERIFY(m_alerts->texts.contains(QStringLiteral("end")));
    // Only "end" was shown, so no piece of the long message surfaced as a dialog.
    QCOMPARE(m_alerts->texts, QStringList { QStringLiteral("end") });
    QCOMPARE(m_messages->count(), 0);
}

// A piece from a frame of another origin neither joins nor breaks the message that the workbench has begun.
void TestBridge::piecesJoinOnlyTheStartOrigins()
{
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    // The workbench begins a 6-character message with "abc" at offset 0. The frame, a data:
    // document of another origin, sends "EVE" at offset 3 and then tells the parent it has sent.
    js(QStringLiteral("alert('cefQuery[0/6](abc)'); window.addEventListener('message', function(e) {"
                      "if (e.data === 'sent') window.frameSent = true; });"
                      "var f = document.createElement('iframe');"
                      "f.src = 'data:text/html,<script>alert(\"cefQuery[3/6](EVE)\");"
                      "parent.postMessage(\"sent\", \"*\");</script>'; document.body.appendChild(f); 1"));
    // The frame's alert returns before its postMessage. Once frameSent is true, the client has
    // already handled the foreign piece.
    QTRY_VERIFY(js(QStringLiteral("window.frameSent === true")).toBool());
    QCOMPARE(m_messages->count(), 0);
    js(QStringLiteral("alert('cefQuery[3/6](def)'); 1"));
    QTRY_COMPARE(m_messages->count(), 1);
    // Only the workbench's own piece completes the message: "abc" followed by "def" at offset 3
    // gives "abcdef", with no trace of EVE.
    QCOMPARE(m_messages->at(0).at(0).toString(), QStringLiteral("abcdef"));
    QCOMPARE(m_alerts->texts, QStringList());
}

void TestBridge::loginCapture_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("login");
    // The captured login is name;password, whatever the password holds.
    QTest::newRow("plain") << QStringLiteral("alice") << QStringLiteral("s3cret") << QStringLiteral("alice;s3cret");
    QTest::newRow("password with ; and %")
        << QStringLiteral("bob") << QStringLiteral("a;b%41'\"\\") << QStringLiteral("bob;a;b%41'\"\\");
    QTest::newRow("chinese") << QStringLiteral("张三") << QStringLiteral("密码") << QStringLiteral("张三;密码");
}

void TestBridge::loginCapture()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, login);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    // The values go into the page as a JSON array literal, so quotes and backslashes in them stay
    // text.
    const QString values
        = QString::fromUtf8(QJsonDocument(QJsonArray { name, password }).toJson(QJsonDocument::Compact));
    // Made before submit, so signedInMovedOn counts the submit's own loads.
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    js(QStringLiteral("var v = %1; document.getElementById('username').value = v[0];"
                      "document.getElementById('password').value = v[1]; document.getElementById('form').submit(); 1")
            .arg(values));
    QTRY_COMPARE_WITH_TIMEOUT(m_logins->count(), 1, kLoadTimeoutMs);
    QCOMPARE(m_logins->at(0).at(0).toString(), login);
    QVERIFY(signedInMovedOn(finished));
}

void TestBridge::noCaptureWhenOptionOff()
{
    // Password saving is switched off before the login page loads. Only the name is filled in.
    writeSettings(QStringLiteral("en"), false);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    js(QStringLiteral(
        "document.getElementById('username').value = 'carol'; document.getElementById('form').submit(); 1"));
    QVERIFY(signedInMovedOn(finished));
    // A capture would run in the form's document, before the probe of a later one reports.
    QTRY_VERIFY_WITH_TIMEOUT(!m_langs->isEmpty(), kLoadTimeoutMs);
    QCOMPARE(m_logins->count(), 0);
}

void TestBridge::loginFill_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << QStringLiteral("alice") << QStringLiteral("s3cret");
    QTest::newRow("quotes and backslash") << QStringLiteral("o'neil\"") << QStringLiteral("back\\slash'");
    QTest::newRow("percent") << QStringLiteral("100%") << QStringLiteral("%41%2527%");
    // These values hold quotes, a script end tag and braces that could end a script string or
    // block.
    QTest::newRow("script breakers") << QStringLiteral("';alert(1);'") << QStringLiteral("</script>})()");
    QTest::newRow("non-ascii") << QStringLiteral("张三") << QString::fromUtf8("p\xF0\x9F\x98\x80w");
    QTest::newRow("empty password") << QStringLiteral("dave") << QString();
}

void TestBridge::loginFill()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    // The script from loginFillScript is handed to the view as a URL. The checks below show it
    // fills both fields and leaves the page on /mo/login.
    m_view->loadUrl(QUrl(loginFillScript(name.toStdWString(), password.toStdWString()), QUrl::TolerantMode));
    QTRY_COMPARE(js(QStringLiteral("document.getElementById('username').value")).toString(), name);
    QCOMPARE(js(QStringLiteral("document.getElementById('password').value")).toString(), password);
    QCOMPARE(m_page->url(), m_server.url(QStringLiteral("/mo/login")));
}

void TestBridge::channelOnlyForStartHost()
{
    // Polls window.channelResult for up to 10 s. On a timeout it returns "undefined", which no
    // check below accepts.
    auto channelResult = [this] {
        QString result;
        (void)QTest::qWaitFor(
            [&] {
                result = js(QStringLiteral("String(window.channelResult)")).toString();
                return result != QLatin1String("undefined");
            },
            10000);
        return result;
    };
    QVERIFY(load(m_server.url(QStringLiteral("/mo/channel"))));
    QCOMPARE(channelResult(), QStringLiteral("external"));
    // Taken before the ping, so the check compares against this case's starting count.
    const int pings = m_external.pings;
    js(QStringLiteral("window.external_.ping(); 1"));
    QTRY_COMPARE(m_external.pings, pings + 1);

    // The two results the channel page gives when it cannot reach the client's object.
    const QStringList unreachable { QStringLiteral("no transport"), QStringLiteral("no answer") };
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/channel"))));
    QVERIFY(unreachable.contains(channelResult()));

    // Back on the agent web application, it is offered again.
    QVERIFY(load(m_server.url(QStringLiteral("/mo/channel"))));
    QCOMPARE(channelResult(), QStringLiteral("external"));

    // Followed by a link from the start host to another host.
    QSignalSpy finished(m_page, &QWebEnginePage::loadFinished);
    // A navigation the page starts itself, not one made by load(); only its finish is awaited.
    js(QStringLiteral("location.href = '%1'; 1").arg(m_server.otherHostUrl() + QStringLiteral("/mo/channel")));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    QVERIFY(unreachable.contains(channelResult()));

    // A frame of another host inside a page of the start host.
    QVERIFY(load(m_server.url(QStringLiteral("/mo/frame"))));
    QString frameResult;
    QVERIFY(QTest::qWaitFor(
        [&] {
            frameResult = js(QStringLiteral("String(window.frameResult)")).toString();
            return frameResult != QLatin1String("undefined");
        },
        8000));
    QVERIFY2(unreachable.contains(frameResult), qPrintable(frameResult));
    // The count is unchanged since the single ping above, so the frame of the other host reached
    // nothing.
    QCOMPARE(m_external.pings, pings + 1);
}

void TestBridge::permissionsForStartHostOnly()
{
    // window.perm is reset first, so an answer left from the previous request is not read. The
    // wait gives up after 5 s with "undefined".
    auto requestNotifications = [this] {
        js(QStringLiteral(
            "window.perm = undefined; Notification.requestPermission().then(function(p){window.perm = p;}); 1"));
        QString result;
        (void)QTest::qWaitFor(
            [&] {
                result = js(QStringLiteral("String(window.perm)")).toString();
                return result != QLatin1String("undefined");
            },
            5000);
        return result;
    };
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    QCOMPARE(requestNotifications(), QStringLiteral("granted"));
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/agent"))));
    QCOMPARE(requestNotifications(), QStringLiteral("denied"));
}

void TestBridge::popupOpensSecondaryWindow()
{
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    QVERIFY(secondaryWindows().isEmpty());
    // Two different window names give two windows.
    js(QStringLiteral("window.open('/mo/popup', 'one'); window.open('/mo/popup', 'two'); 1"));
    QTRY_COMPARE(secondaryWindows().size(), 2);
    for (MyWebEnginenew *w : secondaryWindows()) {
        // The title "QuorvelClient" goes with English settings; the window's size matches the main
        // view's.
        QCOMPARE(w->windowTitle(), QStringLiteral("QuorvelClient"));
        QCOMPARE(w->size(), m_view->size());
        QTRY_COMPARE(w->url(), m_server.url(QStringLiteral("/mo/popup")));
    }
    // A new-window request inside a secondary window opens nothing.
    MyWebEnginenew *first = secondaryWindows().first();
    first->page()->runJavaScript(QStringLiteral("window.open('/mo/popup', 'three')"));
    // Nothing signals that no window was made, so a fixed wait has to pass before counting.
    QTest::qWait(500);
    QCOMPARE(secondaryWindows().size(), 2);

    // Closing one by its page deletes it without a reload of the main view.
    QSignalSpy started(m_page, &QWebEnginePage::loadStarted);
    // The QPointer becomes null once the window is deleted, which shows that window.close()
    // deletes it rather than only hiding it.
    QPointer<MyWebEnginenew> closing = first;
    first->page()->runJavaScript(QStringLiteral("window.close()"));
    QTRY_VERIFY(closing.isNull());
    // The user closing the other one does not reload the main view either: it is no WeChat window.
    QPointer<MyWebEnginenew> second = secondaryWindows().first();
    second->close();
    QTRY_VERIFY(second.isNull());
    // Time for a reload to start, if one were coming; loadStarted must stay at zero.
    QTest::qWait(200);
    QCOMPARE(started.count(), 0);

    // The settings are rewritten while the view is up. The next window takes the Chinese title
    // from them.
    writeSettings(QStringLiteral("zh"), true);
    js(QStringLiteral("window.open('/mo/popup', 'four'); 1"));
    QTRY_COMPARE(secondaryWindows().size(), 1);
    QCOMPARE(secondaryWindows().first()->windowTitle(), QStringLiteral("Quorvel 岚舟"));
    delete secondaryWindows().first();
}

QPoint TestBridge::elementPoint(const QString &elementId)
{
    // The point is 5 pixels in from the element's left edge and halfway down it. For a box at left
    // 10, top 20, height 30, that gives (15, 35).
    const QVariantList box = js(QStringLiteral("var r = document.getElementById('%1').getBoundingClientRect();"
                                               "[Math.round(r.left + 5), Math.round(r.top + r.height / 2)]")
                                    .arg(elementId))
                                 .toList();
    // No element gives no two-item list, so the point comes back null.
    return box.size() == 2 ? QPoint(box.at(0).toInt(), box.at(1).toInt()) : QPoint();
}

void TestBridge::moveMouseOnto(const QString &elementId)
{
    const QPoint point = elementPoint(elementId);
    QVERIFY(!point.isNull());
    // The engine takes input on the view's focus proxy, so the event goes there rather than to the
    // view.
    QWidget *target = m_view->focusProxy();
    QVERIFY(target);
    QMouseEvent move(QEvent::MouseMove, point, m_view->mapToGlobal(point), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
}

void TestBridge::blankTargetOpensSystemBrowser()
{
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    QSignalSpy hovered(m_page, &QWebEnginePage::linkHovered);
    moveMouseOnto(QStringLiteral("blank"));
    // The click comes only after the page has reported the link under the mouse.
    QTRY_VERIFY(!hovered.isEmpty());
    QTest::mouseClick(m_view->focusProxy(), Qt::LeftButton, Qt::NoModifier, elementPoint(QStringLiteral("blank")));
    // The link target reaches the sink, recorded as its only URL.
    QTRY_COMPARE(m_sink.opened.size(), 1);
    QCOMPARE(m_sink.opened.first(), m_server.url(QStringLiteral("/mo/popup")));
    // The page handed the link on and made no window in the same step.
    QVERIFY(secondaryWindows().isEmpty());
}

void TestBridge::weChatRootOpensOwnWindow()
{
    writeSettings(QStringLiteral("en"), false);
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    // The main page itself navigates to the WeChat root URL.
    js(QStringLiteral("location.href = '%1'; 1").arg(QLatin1String(quorvel::kWeChatRootUrl)));
    QTRY_COMPARE(m_weixin->count(), 1);
    // The signal carries that URL unchanged. takeFirst empties the spy for the frame case below.
    QCOMPARE(m_weixin->takeFirst().at(0).toString(), QLatin1String(quorvel::kWeChatRootUrl));
    QTRY_COMPARE(secondaryWindows().size(), 1);
    // The main view stays on the workbench while the URL opens in a window of its own.
    QCOMPARE(m_page->url(), m_server.url(QStringLiteral("/mo/agent")));

    // The user closing the WeChat window reloads the main view: its probe reports again.
    m_langs->clear();
    QPointer<MyWebEnginenew> window = secondaryWindows().first();
    QSignalSpy closed(window.data(), &MyWebEnginenew::signals_close);
    window->close();
    // signals_close has fired by the time close() returns, before the window is deleted.
    QCOMPARE(closed.count(), 1);
    QTRY_VERIFY(window.isNull());
    // The main view's reload is seen through its probe's new report; m_langs was cleared just
    // before the close.
    QTRY_COMPARE(m_langs->count(), 1);

    // Also from a frame.
    js(QStringLiteral("var f = document.createElement('iframe'); f.src = '%1'; document.body.appendChild(f); 1")
            .arg(QLatin1String(quorvel::kWeChatRootUrl)));
    // A frame loading the same URL also raises the signal and opens one window.
    QTRY_COMPARE(m_weixin->count(), 1);
    QTRY_COMPARE(secondaryWindows().size(), 1);
    delete secondaryWindows().first();
}

QMenu *TestBridge::openContextMenuAt(const QString &elementId)
{
    const QPoint point = elementPoint(elementId);
    if (point.isNull())
        return nullptr;
    QWidget *target = m_view->focusProxy();
    // Menus of earlier cases go first, so that the one found below is this case's.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *m = qobject_cast<QMenu *>(w))
            delete m;
    }
    // The element gets focus before the click, so the menu is built for it, for example for a text
    // field. The 200 ms wait lets the focus settle first.
    js(QStringLiteral("document.getElementById('%1').focus(); 1").arg(elementId));
    QTest::qWait(200);
    QTest::mousePress(target, Qt::RightButton, Qt::NoModifier, point);
    QTest::mouseRelease(target, Qt::RightButton, Qt::NoModifier, point);
    QMenu *menu = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                // The last visible menu in the list wins. After the deletion above, that is the
                // menu this click opened.
                if (auto *m = qobject_cast<QMenu *>(w); m && m->isVisible())
                    menu = m;
            }
            return menu != nullptr;
        },
        5000);
    // Null when no visible menu appeared within 5 s.
    return menu;
}

void TestBridge::contextMenuRelabelled_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("element");
    // Whether text is put on the clipboard before the menu opens. Paste is expected only then.
    QTest::addColumn<bool>("clipboardText");
    QTest::addColumn<QStringList>("visible"); // texts that must be visible
    QTest::addColumn<QStringList>("absent"); // texts that must not be visible
    // The page menu in Chinese shows translated labels. Save page and both forms of Paste are
    // hidden.
    QTest::newRow("zh page") << "zh"
                             << "plain" << false << QStringList { "后退", "向前", "刷新" }
                             << QStringList { "Back", "Reload", "Save page", "粘贴", "Paste" };
    QTest::newRow("en page") << "en"
                             << "plain" << false << QStringList { "Back", "Reload" }
                             << QStringList { "后退", "Save page", "Paste" };
    // On a link in Chinese, the translated save item and Save Link As are both shown, while Copy
    // Link URL and Follow Link are not.
    QTest::newRow("zh link") << "zh"
                             << "link" << false << QStringList { "保存", "Save Link As" }
                             << QStringList { "Copy Link URL", "Follow Link" };
    QTest::newRow("en field, empty clipboard") << "en"
                                               << "field" << false << QStringList {} << QStringList { "Paste" };
    QTest::newRow("en field, text on clipboard") << "en"
                                                 << "field" << true << QStringList { "Paste" } << QStringList {};
    // The engine's own item reads "Paste" in both languages.
    QTest::newRow("zh field, text on clipboard")
        << "zh"
        << "field" << true << QStringList { "Paste", "复制" } << QStringList { "Copy" };
}

void TestBridge::contextMenuRelabelled()
{
    QFETCH(QString, language);
    QFETCH(QString, element);
    QFETCH(bool, clipboardText);
    QFETCH(QStringList, visible);
    QFETCH(QStringList, absent);
    writeSettings(language, true);
    // The clipboard is set or cleared before the menu is built, since Paste depends on it.
    if (clipboardText)
        QApplication::clipboard()->setText(QStringLiteral("pasted text"));
    else
        QApplication::clipboard()->clear();
    QVERIFY(load(m_server.url(QStringLiteral("/mo/editable"))));
    QMenu *menu = openContextMenuAt(element);
    QVERIFY(menu);
    QStringList shown;
    // Only the visible, non-separator actions count as shown.
    for (QAction *action : menu->actions()) {
        if (action->isVisible() && !action->isSeparator())
            shown << action->text();
    }
    for (const QString &text : visible)
        QVERIFY2(shown.contains(text), qPrintable(text + " missing from " + shown.join('|')));
    for (const QString &text : absent)
        QVERIFY2(!shown.contains(text), qPrintable(text + " shown in " + shown.join('|')));
    if (clipboardText) {
        // Choosing the Paste item pastes into the field.
        QAction *paste = nullptr;
        for (QAction *action : menu->actions()) {
            // Either label is accepted for the Paste item.
            if (action->isVisible()
                && (action->text() == QLatin1String("Paste") || action->text() == QStringLiteral("粘贴")))
                paste = action;
        }
        QVERIFY(paste);
        paste->trigger();
        QTRY_COMPARE(
            js(QStringLiteral("document.getElementById('field').value")).toString(), QStringLiteral("pasted text"));
    }
    // The menu is hidden here; openContextMenuAt deletes it in the next case.
    menu->hide();
}

int main(int argc, char **argv)
{
    // Called before the QApplication is constructed.
    keepWebEngineLocal();
    QApplication app(argc, argv);
    int result = 0;
    {
        // The test object is in its own scope, so its view, page and server are destroyed while
        // the QApplication still exists.
        TestBridge test;
        result = QTest::qExec(&test, argc, argv);
    }
    return result;
}

#include "test_bridge.moc"
