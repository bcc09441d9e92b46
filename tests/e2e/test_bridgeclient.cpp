// The bridge as the main window meets it: the language and captured logins of the agent web application reach the
// options store, while a page of another host shown in the main view changes nothing.
#include "../client/clienttest.h"

#include "alertcloser.h"
#include "mypage.h"
#include "pagescript.h"
#include "qttray.h"
#include "showcounter.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
constexpr int kLoadTimeoutMs = 20000;
}

class TestBridgeClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void languageFromStartHostOnly();
    void loginCapturedFromStartHostOnly();
    void pageMessageFromStartHostOnly();
    void longMessageReachesPopup();
    void savedLoginFilledExactly();

private:
    bool load(const QUrl &url);
    QVariant js(const QString &script);
    bool submitLogin(const QString &name, const QString &password);
    // Loads an ordinary alert the way the client loads its own scripts into the page, and waits for its box: every
    // script loaded before it (the probe, a capture) has run by then.
    bool earlierScriptsRan();

    DemoServer m_server;
    ClientFixture m_client;
    std::unique_ptr<AlertCloser> m_alerts;
    int m_marks = 0;
};

void TestBridgeClient::initTestCase()
{
    QString error;
    QVERIFY2(m_server.start(&error), qPrintable(error));
    QVERIFY(m_client.start(m_server, "Language=zh\nautosavenamepwd=1\nmessage=1\n"));
    m_alerts = std::make_unique<AlertCloser>();
    QVERIFY(m_client.showAndLoad());
}

void TestBridgeClient::cleanupTestCase()
{
    m_client.window.reset();
    m_alerts.reset();
}

bool TestBridgeClient::load(const QUrl &url)
{
    QSignalSpy finished(m_client.window->view()->page(), &QWebEnginePage::loadFinished);
    QSignalSpy langs(qobject_cast<mypage *>(m_client.window->view()->page()), &mypage::singal_lang);
    m_client.window->view()->load(url);
    if (!finished.wait(kLoadTimeoutMs))
        return false;
    // The shim and then the probe are loaded after the load; the probe's report, which another origin's document
    // never gives, comes after both.
    if (m_client.window->view()->isStartOrigin(url))
        return QTest::qWaitFor([&] { return !langs.isEmpty(); }, kLoadTimeoutMs);
    return QTest::qWaitFor(
        [&] { return js(QStringLiteral("typeof window.cefQuery")).toString() == QLatin1String("function"); },
        kLoadTimeoutMs);
}

bool TestBridgeClient::earlierScriptsRan()
{
    const QString mark = QStringLiteral("earlier scripts ran %1").arg(++m_marks);
    m_client.window->view()->loadUrl(QUrl(QStringLiteral("javascript:alert('%1')").arg(mark), QUrl::TolerantMode));
    return QTest::qWaitFor([&] { return m_alerts->texts.contains(mark); }, kLoadTimeoutMs);
}

QVariant TestBridgeClient::js(const QString &script)
{
    return runPageScript(m_client.window->view()->page(), script);
}

void TestBridgeClient::languageFromStartHostOnly()
{
    QCOMPARE(m_client.settings()->language(), std::wstring(L"zh"));
    // Another host stores "en" and reloads: the probe's report from there is dropped, the client stays Chinese.
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/agent"))));
    m_alerts->texts.clear();
    QSignalSpy finished(m_client.window->view()->page(), &QWebEnginePage::loadFinished);
    js(QStringLiteral("localStorage.lang = 'en'; location.reload(); 1"));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    QVERIFY(earlierScriptsRan());
    QVERIFY(!m_alerts->texts.contains(QStringLiteral("localStorage.lang=en")));
    QCOMPARE(m_client.settings()->language(), std::wstring(L"zh"));
    QVERIFY(!m_client.iniText().contains("Language=en"));

    // The agent web application does the same: stored and saved at once.
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    js(QStringLiteral("localStorage.lang = 'EN-us'; location.reload(); 1"));
    QVERIFY(finished.wait(kLoadTimeoutMs));
    QTRY_COMPARE(m_client.settings()->language(), std::wstring(L"en"));
    QTRY_VERIFY(m_client.iniText().contains("Language=en"));
    js(QStringLiteral("localStorage.removeItem('lang'); 1"));
}

bool TestBridgeClient::submitLogin(const QString &name, const QString &password)
{
    const QString values
        = QString::fromUtf8(QJsonDocument(QJsonArray { name, password }).toJson(QJsonDocument::Compact));
    QSignalSpy finished(m_client.window->view()->page(), &QWebEnginePage::loadFinished);
    js(QStringLiteral("var v = %1; document.getElementById('username').value = v[0];"
                      "document.getElementById('password').value = v[1]; document.getElementById('form').submit(); 1")
            .arg(values));
    // The signed-in page moves on to the workbench by itself: the next load must not meet it on its way.
    const QWebEnginePage *page = m_client.window->view()->page();
    return QTest::qWaitFor(
        [&] { return finished.count() >= 2 && page->url().path() == QLatin1String("/mo/agent"); }, kLoadTimeoutMs);
}

void TestBridgeClient::loginCapturedFromStartHostOnly()
{
    const QString password = QStringLiteral("p;%41'\"密");
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    QVERIFY(submitLogin(QStringLiteral("alice"), password));
    QTRY_COMPARE(m_client.settings()->logins().size(), size_t(1));
    QCOMPARE(m_client.settings()->logins().at(0).userName, std::wstring(L"alice"));
    QCOMPARE(QString::fromStdWString(m_client.settings()->logins().at(0).password), password);
    // Stored scrambled: the password's text is nowhere in the file.
    QVERIFY(!m_client.iniText().contains("%41"));

    // A login form of another host: the capture script runs, but its alert drives nothing.
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/login"))));
    m_alerts->texts.clear();
    QVERIFY(submitLogin(QStringLiteral("mallory"), QStringLiteral("x")));
    QVERIFY(earlierScriptsRan());
    QCOMPARE(m_client.settings()->logins().size(), size_t(1));
}

void TestBridgeClient::pageMessageFromStartHostOnly()
{
    QtTray *popup = m_client.window->popup();
    QVERIFY(popup);
    // Closing a box can hand the focus back to the main window, whose activation hides the popup: what a message
    // did is read from what no focus change undoes.
    QSignalSpy messages(qobject_cast<mypage *>(m_client.window->view()->page()), &mypage::singal_message);
    ShowCounter shown(popup);
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/agent"))));
    m_alerts->texts.clear();
    js(QStringLiteral("window.cefQuery({request: '{\"type\":\"new_message\",\"content\":\"from elsewhere\"}'}); 1"));
    QTRY_VERIFY(!m_alerts->texts.isEmpty());
    QCOMPARE(messages.count(), 0);
    QCOMPARE(shown.count, 0);
    QVERIFY(popup->message() != QLatin1String("from elsewhere"));

    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    js(QStringLiteral("document.getElementById('newMessage').click(); 1"));
    QTRY_COMPARE(shown.count, 1);
    QCOMPARE(messages.count(), 1);
    QCOMPARE(popup->message(), QStringLiteral("Hello, I need help with my order"));
}

// A message far beyond what one alert of the engine carries fills the popup whole, with no dialog in between.
void TestBridgeClient::longMessageReachesPopup()
{
    QtTray *popup = m_client.window->popup();
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    m_client.window->hidePopup();
    ShowCounter shown(popup);
    m_alerts->texts.clear();
    js(QStringLiteral("window.cefQuery({request: JSON.stringify({type: 'new_message', content_title: 'long',"
                      "content: '\u65b0'.repeat(30000)})}); 1"));
    QTRY_COMPARE(popup->message(), QString(30000, QChar(0x65b0)));
    QCOMPARE(popup->title(), QStringLiteral("long"));
    QCOMPARE(shown.count, 1);
    QCOMPARE(m_alerts->texts, QStringList());
}

void TestBridgeClient::savedLoginFilledExactly()
{
    QVERIFY(load(m_server.url(QStringLiteral("/mo/login"))));
    const std::wstring name = L"o'neil\\%41";
    const std::wstring password = QString::fromUtf8("</script>\xF0\x9F\x98\x80'%").toStdWString();
    m_client.window->slot_inputnamepwd(name, password);
    QTRY_COMPARE(
        js(QStringLiteral("document.getElementById('username').value")).toString(), QString::fromStdWString(name));
    QCOMPARE(
        js(QStringLiteral("document.getElementById('password').value")).toString(), QString::fromStdWString(password));
}

QUORVEL_CLIENT_TEST_MAIN(TestBridgeClient)
#include "test_bridgeclient.moc"
