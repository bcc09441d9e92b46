// The bridge as the main window meets it: the language and captured logins of the agent web application reach the
// options store, while a page of another host shown in the main view changes nothing.
#include "../client/clienttest.h"

#include "alertcloser.h"
#include "pagescript.h"
#include "qttray.h"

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

    DemoServer m_server;
    ClientFixture m_client;
    std::unique_ptr<AlertCloser> m_alerts;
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
    m_client.window->view()->load(url);
    if (!finished.wait(kLoadTimeoutMs))
        return false;
    QTest::qWait(150);
    return true;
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
    QTest::qWait(1000); // the probe runs after the load has finished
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
    return finished.wait(kLoadTimeoutMs);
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
    QTest::qWait(300);
    QCOMPARE(m_client.settings()->logins().size(), size_t(1));
}

void TestBridgeClient::pageMessageFromStartHostOnly()
{
    QtTray *popup = m_client.window->popup();
    QVERIFY(popup);
    QVERIFY(load(m_server.otherHostUrl(QStringLiteral("/mo/agent"))));
    js(QStringLiteral("window.cefQuery({request: '{\"type\":\"new_message\",\"content\":\"x\"}'}); 1"));
    QTRY_VERIFY(!m_alerts->texts.isEmpty());
    QVERIFY(!popup->isVisible());

    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    js(QStringLiteral("document.getElementById('newMessage').click(); 1"));
    QTRY_VERIFY(popup->isVisible());
}

// A message far beyond what one alert of the engine carries fills the popup whole, with no dialog in between.
void TestBridgeClient::longMessageReachesPopup()
{
    QtTray *popup = m_client.window->popup();
    QVERIFY(load(m_server.url(QStringLiteral("/mo/agent"))));
    m_alerts->texts.clear();
    js(QStringLiteral("window.cefQuery({request: JSON.stringify({type: 'new_message', content_title: 'long',"
                      "content: '\u65b0'.repeat(30000)})}); 1"));
    QTRY_COMPARE(popup->message(), QString(30000, QChar(0x65b0)));
    QCOMPARE(popup->title(), QStringLiteral("long"));
    QVERIFY(popup->isVisible());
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
