#include "mypage.h"

#include "appcontext.h"
#include "bridgescripts.h"
#include "clientconstants.h"
#include "log.h"
#include "mywebengineview.h"
#include "settings.h"
#include "weborigin.h"

#include <QDebug>
#include <QDesktopServices>
#include <QWebChannel>
#include <QWebEngineHistory>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

const QString kRemovingMessage = QStringLiteral("debug,removing");
const QString kChannelHolderName = QStringLiteral("quorvel-channel-holder");

} // namespace

mypage::mypage(QObject *parent)
    : QWebEnginePage(parent)
{
    init();
}

mypage::~mypage() = default;

void mypage::init()
{
    if (MyWebEngineView *v = view()) {
        connect(this, &QWebEnginePage::loadFinished, v, &MyWebEngineView::onloadFinished);
        connect(this, &QWebEnginePage::loadStarted, v, &MyWebEngineView::onloadStarted);
    }
    connect(this, &QWebEnginePage::linkHovered, this, &mypage::slot_linkHovered);
    // Later looks at the channel, once the document is committed: the agent application opens its channel while
    // it loads, so a document of the start origin reached from a foreign one gets it at its commit rather than
    // at the end of its load; a navigation that never commits (a download, a 204) or one begun by the engine
    // itself still ends with the channel matching the document.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        // A change within the start document (a fragment, pushState) is not the foreign document arriving.
        if (!isStartOrigin(url))
            m_leavingForForeign = false;
        followShownDocument();
    });
    connect(this, &QWebEnginePage::loadProgress, this, &mypage::followShownDocument);
    connect(this, &QWebEnginePage::loadFinished, this, [this] {
        m_leavingForForeign = false;
        followShownDocument();
    });
}

void mypage::holdChannelForStartOrigin()
{
    QWebEngineScriptCollection &collection = scripts();
    for (const QWebEngineScript &earlier : collection.findScripts(kChannelHolderName))
        collection.remove(earlier);
    const MyWebEngineView *v = view();
    const QUrl startUrl = v ? QUrl(v->startUrl(), QUrl::TolerantMode) : QUrl();
    if (!WebOrigin::of(startUrl).isValid())
        return;
    // The engine installs its transport in a new document only when it gets to it, which after a foreign
    // document can be well after the load event; the page's own scripts open the channel while loading.
    // The script stays for every document and judges each by the origin the engine gives it: adding and
    // removing it as the view moves would race the very commits it is there for.
    QWebEngineScript script;
    script.setName(kChannelHolderName);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(channelHolderScript(startUrl));
    collection.insert(script);
}

void mypage::slot_linkHovered(QString url)
{
    m_hoveredUrl = url;
}

MyWebEngineView *mypage::view() const
{
    return qobject_cast<MyWebEngineView *>(parent());
}

bool mypage::isStartOrigin(const QUrl &url) const
{
    const MyWebEngineView *v = view();
    return v && v->isStartOrigin(url);
}

void mypage::followShownDocument()
{
    const QUrl shown = url();
    if (!isStartOrigin(shown)) {
        offerChannelTo(false);
        return;
    }
    // A navigation begun on this side (not by the page) shows its URL before it commits, while the document of
    // the page before is still there: only a URL that the history holds as current is the document's own.
    if (!m_leavingForForeign && history()->currentItem().url() == shown)
        offerChannelTo(true);
}

void mypage::offerChannelTo(bool offer)
{
    // The main window sets the channel once; from then on the page alone decides whether a document carries it.
    if (QWebChannel *current = webChannel())
        m_channel = current;
    if (!m_channel)
        return;
    if (offer && webChannel() != m_channel)
        setWebChannel(m_channel);
    else if (!offer && webChannel())
        setWebChannel(nullptr);
}

bool mypage::event(QEvent *e)
{
    return QWebEnginePage::event(e);
}

QWebEnginePage *mypage::createWindow(WebWindowType type)
{
    if (type == QWebEnginePage::WebBrowserTab && !m_hoveredUrl.isEmpty()) {
        const QUrl link(m_hoveredUrl, QUrl::TolerantMode);
        const QString scheme = link.scheme().toLower();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto"))
            QDesktopServices::openUrl(link);
        return nullptr;
    }
    return QWebEnginePage::createWindow(type);
}

QStringList mypage::chooseFiles(
    FileSelectionMode mode, const QStringList &oldFiles, const QStringList &acceptedMimeTypes)
{
    return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
}

void mypage::deliverPageMessage(const QString &request)
{
    if (traceEnabled(2))
        TRACE(2, L"[javaScriptAlert] cefQuery %ls", request.toStdWString().c_str());
    qCDebug(lcDebugLines) << "singal_message --" << request;
    emit singal_message(request);
}

void mypage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    const BridgeAlert alert = parseBridgeAlert(msg);
    // Only the agent web application may drive the client; the same texts from any other document are ordinary
    // alerts, so a foreign page cannot save logins, switch the language or raise the popup.
    if (!isStartOrigin(securityOrigin)) {
        // The language probe runs after every load, whatever the document; on a foreign page its report is ours,
        // not the page's, so it is dropped instead of raising a dialog at each load. It still changes nothing.
        if (alert.kind == BridgeAlert::Language)
            return;
        // The shim sends a foreign page's long message in pieces as well: none of them joins a message of the
        // workbench, and none raises a dialog of its own.
        if (alert.kind == BridgeAlert::PagePiece) {
            if (alert.offset == 0)
                logNotice(kNoticeWarning, L"A long page message from another origin was dropped");
            return;
        }
    } else if (takeBridgeAlert(alert, msg.size())) {
        return;
    }
    qCDebug(lcDebugLines) << "javaScriptAlert --" << msg.left(200);
    QWebEnginePage::javaScriptAlert(securityOrigin, msg);
}

bool mypage::takeBridgeAlert(const BridgeAlert &alert, int alertLength)
{
    switch (alert.kind) {
    case BridgeAlert::PageMessage:
        deliverPageMessage(alert.text);
        return true;
    case BridgeAlert::PagePiece: {
        const PageMessagePieces::Result joined = m_pieces.add(alert);
        for (const QString &warning : joined.warnings)
            logNotice(kNoticeWarning, warning.toStdWString());
        if (joined.complete)
            deliverPageMessage(joined.request);
        return true;
    }
    case BridgeAlert::Unreadable:
        // Never shown: its text is a customer's message, and a dialog would stop the page until someone came.
        logNotice(kNoticeWarning,
            L"An unreadable page message of " + std::to_wstring(alertLength) + L" characters was dropped");
        return true;
    case BridgeAlert::Language:
        if (traceEnabled(2))
            TRACE(2, L"[javaScriptAlert] localStorage.lang %ls", alert.text.toStdWString().c_str());
        emit singal_lang(alert.text);
        return true;
    case BridgeAlert::Login:
        TRACE(2, L"[javaScriptAlert] login-name");
        emit signal_savepwd(alert.text);
        return true;
    case BridgeAlert::DroppedLogin:
        return true;
    case BridgeAlert::Ordinary:
        break;
    }
    return false;
}

bool mypage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    return QWebEnginePage::javaScriptConfirm(securityOrigin, msg);
}

bool mypage::javaScriptPrompt(
    const QUrl &securityOrigin, const QString &msg, const QString &defaultValue, QString *result)
{
    return QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);
}

void mypage::javaScriptConsoleMessage(
    JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber, const QString &sourceID)
{
    qCDebug(lcDebugLines) << "javaScriptConsoleMessage----" << message.left(200);
    if (message == kRemovingMessage)
        emit singal_message(QString());
    // With the debug lines on, the engine's own line (category "js") would say the same a second time.
    if (!lcDebugLines().isDebugEnabled())
        QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceID);
}

bool mypage::certificateError(const QWebEngineCertificateError &error)
{
    return QWebEnginePage::certificateError(error);
}

bool mypage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const QString s = url.isValid() ? url.toString() : QString();
    if (!s.isEmpty())
        qCDebug(lcDebugLines) << "url" << s.left(200);
    if (!s.isEmpty() && s == QLatin1String(quorvel::kWeChatRootUrl)) {
        emit signal_weixinurl(url.toString());
        return false;
    }
    const Settings *settings = AppContext::settings();
    // Only a navigation to the workbench itself is a moment to capture: the same path on another origin, or the
    // start URL's text inside a foreign URL, is not.
    if (!s.isEmpty() && settings && settings->autoSaveNamePwd() && isStartOrigin(url)) {
        const QString base = view()->startUrl();
        // Runs in the document being left (normally the login form); the navigation goes on.
        if (s.contains(base + QStringLiteral("/mo/agent")) || s.contains(base + QStringLiteral("/mo/signin")))
            load(QUrl(loginCaptureScript(), QUrl::TolerantMode));
    }
    const bool accepted = QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    if (accepted && isMainFrame) {
        // Setting a channel reaches the document shown now as well: offer it early only when that document
        // is the initial empty one or of the start origin too; otherwise the commit offers it.
        const QUrl shown = this->url();
        const bool currentSafe = shown.isEmpty() || isStartOrigin(shown);
        m_leavingForForeign = !isStartOrigin(url);
        offerChannelTo(!m_leavingForForeign && currentSafe);
    }
    return accepted;
}
