// The client's trust boundary on the real engine: a page of another origin (another port of the start host, or
// another host) reaches no web channel, drives no option, has its bridge alerts and permission requests refused,
// while every document of the start origin has the channel by its load event, whichever document came before.
#include "../client/clienttest.h"

#include "alertcloser.h"
#include "mypage.h"
#include "originsite.h"
#include "pagescript.h"
#include "qttray.h"
#include "showcounter.h"
#include "weborigin.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEngineHistory>

namespace {

constexpr int kLoadTimeoutMs = 20000;

enum class Site { Start, OtherPort, OtherHost };

} // namespace

Q_DECLARE_METATYPE(Site)

class TestOrigin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void originRule_data();
    void originRule();
    void foreignOriginsDriveNothing_data();
    void foreignOriginsDriveNothing();
    void channelByLoadEvent_data();
    void channelByLoadEvent();

private:
    QUrl siteUrl(Site site, const QString &path) const;
    QWebEnginePage *page() const { return m_client.window->view()->page(); }
    QVariant js(const QString &script) { return runPageScript(page(), script); }
    // Sends the main frame's document to the URL from inside it and waits until that document has loaded.
    bool navigateFromPage(const QUrl &url);
    bool load(const QUrl &url);
    // What the probe has recorded in window.<name>; empty if nothing came in time.
    QString probeRecord(const QString &name);
    // The probe's record of the web channel at its load event.
    QString qtAtLoad();
    // What the channel that the probe opened at its load event found as "external"; empty if it never answered.
    QString externalFromLoad();

    OriginSite m_site;
    ClientFixture m_client;
    std::unique_ptr<AlertCloser> m_alerts;
    QString m_firstQtAtLoad;
    QString m_firstExternal;
};

void TestOrigin::initTestCase()
{
    QString error;
    QVERIFY2(m_site.start(&error), qPrintable(error));
    m_alerts = std::make_unique<AlertCloser>();
    QVERIFY(m_client.startAt(m_site.startUrl(QStringLiteral("/probe")), "tray=1\nautosavenamepwd=0\nmessage=1\n"));
    QVERIFY(m_client.showAndLoad());
    m_firstQtAtLoad = qtAtLoad();
    m_firstExternal = externalFromLoad();
}

void TestOrigin::cleanupTestCase()
{
    m_client.window.reset();
    m_alerts.reset();
}

void TestOrigin::init()
{
    m_client.window->setCloseToTray(true);
    m_client.window->setAutoSaveLogin(false);
    m_client.settings()->removeLogin(L"eve");
    m_client.settings()->setLanguage(L"");
    m_client.settings()->save();
    m_client.window->hidePopup();
    m_alerts->texts.clear();
    m_site.forgetRequests();
}

QUrl TestOrigin::siteUrl(Site site, const QString &path) const
{
    switch (site) {
    case Site::Start:
        return m_site.startUrl(path);
    case Site::OtherPort:
        return m_site.otherPortUrl(path);
    case Site::OtherHost:
        return m_site.otherHostUrl(path);
    }
    return QUrl();
}

bool TestOrigin::navigateFromPage(const QUrl &url)
{
    QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
    // The document goes away with its script: nothing answers, so nothing is waited for.
    page()->runJavaScript(QStringLiteral("location.href = '%1'").arg(url.toString()));
    return QTest::qWaitFor([&] { return !finished.isEmpty() && page()->url() == url; }, kLoadTimeoutMs);
}

bool TestOrigin::load(const QUrl &url)
{
    QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
    page()->load(url);
    return QTest::qWaitFor([&] { return !finished.isEmpty() && page()->url() == url; }, kLoadTimeoutMs);
}

QString TestOrigin::probeRecord(const QString &name)
{
    QString seen;
    (void)QTest::qWaitFor(
        [&] {
            // The record of a foreign document is the text "undefined" itself.
            seen = js(QStringLiteral("window.%1 === undefined ? '' : window.%1").arg(name)).toString();
            return !seen.isEmpty();
        },
        kLoadTimeoutMs);
    return seen;
}

QString TestOrigin::qtAtLoad()
{
    return probeRecord(QStringLiteral("qtAtLoad"));
}

QString TestOrigin::externalFromLoad()
{
    return probeRecord(QStringLiteral("externalAtLoad"));
}

void TestOrigin::originRule_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("same");
    QTest::newRow("same origin, a path") << "http://127.0.0.1:8080"
                                         << "http://127.0.0.1:8080/mo/agent?x=1" << true;
    QTest::newRow("another port") << "http://127.0.0.1:8080"
                                  << "http://127.0.0.1:8081/" << false;
    QTest::newRow("another scheme, same port") << "http://127.0.0.1:8080"
                                               << "https://127.0.0.1:8080/" << false;
    QTest::newRow("http default port made explicit") << "http://agent.example"
                                                     << "http://agent.example:80/a" << true;
    QTest::newRow("https default port made explicit") << "https://agent.example:443"
                                                      << "https://agent.example/" << true;
    QTest::newRow("plain-http twin of https") << "https://agent.example"
                                              << "http://agent.example/" << false;
    QTest::newRow("https on the http port") << "http://agent.example"
                                            << "https://agent.example:80/" << false;
    QTest::newRow("host letter case") << "http://Agent.Example"
                                      << "http://agent.example/" << true;
    QTest::newRow("scheme letter case") << "HTTP://agent.example"
                                        << "http://agent.example/" << true;
    QTest::newRow("another host") << "http://127.0.0.1:8080"
                                  << "http://localhost:8080/" << false;
    QTest::newRow("a sub-domain") << "http://agent.example"
                                  << "http://evil.agent.example/" << false;
    QTest::newRow("start host in the path") << "http://agent.example"
                                            << "http://evil.example/agent.example" << false;
    QTest::newRow("user info") << "http://agent.example"
                               << "http://agent.example@evil.example/" << false;
    QTest::newRow("no host: about:blank") << "http://agent.example"
                                          << "about:blank" << false;
    QTest::newRow("no host: data") << "http://agent.example"
                                   << "data:text/html,x" << false;
    QTest::newRow("no host on either side") << "file:///opt/agent"
                                            << "file:///opt/agent" << false;
}

void TestOrigin::originRule()
{
    QFETCH(QString, start);
    QFETCH(QString, url);
    QFETCH(bool, same);
    const WebOrigin origin = WebOrigin::of(QUrl(start, QUrl::TolerantMode));
    QCOMPARE(origin.matches(WebOrigin::of(QUrl(url))), same);
    QCOMPARE(WebOrigin::of(QUrl(url)).matches(origin), same);
}

void TestOrigin::foreignOriginsDriveNothing_data()
{
    QTest::addColumn<Site>("site");
    // The start origin shows that each of these would have worked.
    QTest::newRow("start origin") << Site::Start;
    QTest::newRow("start host, another port") << Site::OtherPort;
    QTest::newRow("another host") << Site::OtherHost;
}

void TestOrigin::foreignOriginsDriveNothing()
{
    QFETCH(Site, site);
    const bool trusted = site == Site::Start;
    QVERIFY(load(m_site.startUrl(QStringLiteral("/login"))));
    QVERIFY(navigateFromPage(siteUrl(site, QStringLiteral("/attack"))));

    // The channel: the attack page calls two slots when it finds "external", and reports either way.
    const QString done = m_site.waitForRequest(QStringLiteral("/report/done"));
    QCOMPARE(done, trusted ? QStringLiteral("/report/done?called=1") : QStringLiteral("/report/done?transport=0"));
    // The calls were sent, not necessarily answered: the trusted page's land a moment later.
    QTRY_COMPARE(m_client.settings()->tray(), !trusted);
    QTRY_COMPARE(m_client.settings()->autoSaveNamePwd(), trusted);
    QTRY_COMPARE(m_client.iniText().contains("autosavenamepwd=1"), trusted);
    QCOMPARE(m_client.iniText().contains("tray=0"), trusted);

    // The bridge's alerts: a page message, the language, a captured login. Each alert returns only once the client
    // has handled it, so the box of the last one, an ordinary alert everywhere, comes after all of them. Closing a
    // box can hand the focus back to the main window, whose activation hides the popup as it should: what the
    // message did is read from what no focus change undoes, the page's signal, the showing and the popup's texts.
    QTRY_COMPARE(js(QStringLiteral("typeof window.cefQuery")).toString(), QStringLiteral("function"));
    QSignalSpy messages(qobject_cast<mypage *>(page()), &mypage::singal_message);
    QtTray *popup = m_client.window->popup();
    ShowCounter shown(popup);
    const QString content = QStringLiteral("from ") + QLatin1String(QTest::currentDataTag());
    const QString request = QString::fromUtf8(QJsonDocument(
        QJsonObject { { "type", "new_message" }, { "content_title", "t" },
            { "content", content } }).toJson(QJsonDocument::Compact));
    const QString literal = QString::fromUtf8(QJsonDocument(QJsonArray { request }).toJson(QJsonDocument::Compact));
    js(QStringLiteral("window.cefQuery({request: %1[0]});"
                      "alert('localStorage.lang=en'); alert('login-name:eve,pwd:x'); alert('end'); 1")
            .arg(literal));
    QTRY_VERIFY(m_alerts->texts.contains(QStringLiteral("end")));
    QCOMPARE(messages.count(), trusted ? 1 : 0);
    QCOMPARE(shown.count, trusted ? 1 : 0);
    QCOMPARE(popup->message() == content, trusted);
    if (trusted) {
        QCOMPARE(messages.at(0).at(0).toString(), request);
        QCOMPARE(popup->title(), QStringLiteral("t"));
        QCOMPARE(m_alerts->texts, QStringList { QStringLiteral("end") });
    } else {
        // The language probe's text is dropped there; the others are shown as they stand, HTML-escaped.
        const QStringList ordinary { (QStringLiteral("cefQuery(") + request + QLatin1Char(')')).toHtmlEscaped(),
            QStringLiteral("login-name:eve,pwd:x"), QStringLiteral("end") };
        QCOMPARE(m_alerts->texts, ordinary);
    }
    QCOMPARE(m_client.settings()->logins().size(), size_t(trusted ? 1 : 0));
    QCOMPARE(m_client.settings()->language(), std::wstring(trusted ? L"en" : L""));

    // A permission request.
    js(QStringLiteral("window.perm = undefined; Notification.requestPermission().then(function(p){window.perm = p;});"
                      "1"));
    QString permission;
    QVERIFY(QTest::qWaitFor(
        [&] { return (permission = js(QStringLiteral("String(window.perm)")).toString()) != "undefined"; }, 5000));
    QCOMPARE(permission, trusted ? QStringLiteral("granted") : QStringLiteral("denied"));
}

void TestOrigin::channelByLoadEvent_data()
{
    QTest::addColumn<Site>("before");
    QTest::addColumn<QString>("how"); // "link", "redirect", "back"
    QTest::newRow("start, start") << Site::Start << "link";
    QTest::newRow("start, other port, start") << Site::OtherPort << "link";
    QTest::newRow("start, other host, start") << Site::OtherHost << "link";
    QTest::newRow("start, other host redirecting, start") << Site::OtherHost << "redirect";
    QTest::newRow("start, other port, back") << Site::OtherPort << "back";
}

void TestOrigin::channelByLoadEvent()
{
    QFETCH(Site, before);
    QFETCH(QString, how);
    // The client's first document.
    QCOMPARE(m_firstQtAtLoad, QStringLiteral("object:transport"));
    QCOMPARE(m_firstExternal, QStringLiteral("object"));

    const QUrl probe = m_site.startUrl(QStringLiteral("/probe"));
    QVERIFY(load(probe));
    QVERIFY(navigateFromPage(siteUrl(before, QStringLiteral("/probe"))));
    QCOMPARE(qtAtLoad(), before == Site::Start ? QStringLiteral("object:transport") : QStringLiteral("undefined"));
    if (how == QLatin1String("back")) {
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        page()->runJavaScript(QStringLiteral("history.back()"));
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty() && page()->url() == probe; }, kLoadTimeoutMs));
    } else if (how == QLatin1String("redirect")) {
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        const QUrl go = siteUrl(before, QStringLiteral("/go?to=") + QUrl::toPercentEncoding(probe.toString()));
        page()->runJavaScript(QStringLiteral("location.href = '%1'").arg(go.toString()));
        QVERIFY(QTest::qWaitFor([&] { return page()->url() == probe && !finished.isEmpty(); }, kLoadTimeoutMs));
    } else {
        QVERIFY(navigateFromPage(probe));
    }
    QCOMPARE(qtAtLoad(), QStringLiteral("object:transport"));
    QCOMPARE(externalFromLoad(), QStringLiteral("object"));
    if (how == QLatin1String("back")) {
        // And Forward again: the foreign document that follows one holding the channel gets none of it.
        const QUrl foreign = siteUrl(before, QStringLiteral("/probe"));
        QSignalSpy finished(page(), &QWebEnginePage::loadFinished);
        page()->runJavaScript(QStringLiteral("history.forward()"));
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty() && page()->url() == foreign; }, kLoadTimeoutMs));
        QCOMPARE(qtAtLoad(), QStringLiteral("undefined"));
        QCOMPARE(js(QStringLiteral("typeof qt")).toString(), QStringLiteral("undefined"));
    }
}

QUORVEL_CLIENT_TEST_MAIN(TestOrigin)
#include "test_origin.moc"
