#include "mypage.h"

#include "mywebengineview.h"

#include <QWebChannel>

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
}

void mypage::slot_linkHovered(QString url)
{
    m_hoveredUrl = url;
}

MyWebEngineView *mypage::view() const
{
    return qobject_cast<MyWebEngineView *>(parent());
}

bool mypage::isStartHost(const QUrl &url) const
{
    const MyWebEngineView *v = view();
    return v && v->isStartHost(url);
}

void mypage::offerChannelTo(const QUrl &) { }

bool mypage::event(QEvent *e)
{
    return QWebEnginePage::event(e);
}

QWebEnginePage *mypage::createWindow(WebWindowType type)
{
    return QWebEnginePage::createWindow(type);
}

QStringList mypage::chooseFiles(
    FileSelectionMode mode, const QStringList &oldFiles, const QStringList &acceptedMimeTypes)
{
    return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
}

void mypage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    QWebEnginePage::javaScriptAlert(securityOrigin, msg);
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
    QWebEnginePage::javaScriptConsoleMessage(level, message, lineNumber, sourceID);
}

bool mypage::certificateError(const QWebEngineCertificateError &error)
{
    return QWebEnginePage::certificateError(error);
}

bool mypage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}
