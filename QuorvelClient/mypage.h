#pragma once

#include "pagemessagepieces.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

class MyWebEngineView;
class QWebChannel;

// The main view's page and the page-to-client bridge: intercepts the bridge's alerts (page messages, joined from
// their pieces when long; the language; captured logins) and turns them into signals, watches navigations for the
// WeChat root page and the moments to capture the login form, opens new-tab links in the system browser, and offers
// the web channel set on it only to documents of the start origin. Precondition: its parent is the MyWebEngineView
// that shows it. The signals fire inside the alert handling, from documents of the start origin only.
class mypage : public QWebEnginePage
{
    Q_OBJECT

public:
    explicit mypage(QObject *parent = nullptr);
    ~mypage() override;

    void init();
    // Puts the script that holds the channel's place in every later main-frame document of the view's start
    // origin (see channelHolderScript), replacing the one for an earlier start URL; none without a start origin.
    void holdChannelForStartOrigin();

signals:
    void singal_message(QString text);
    void singal_lang(QString language);
    void signal_savepwd(QString login);
    void signal_weixinurl(QString url);

public slots:
    void slot_linkHovered(QString url);

protected:
    bool event(QEvent *event) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    QStringList chooseFiles(
        FileSelectionMode mode, const QStringList &oldFiles, const QStringList &acceptedMimeTypes) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(
        const QUrl &securityOrigin, const QString &msg, const QString &defaultValue, QString *result) override;
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber, const QString &sourceID) override;
    bool certificateError(const QWebEngineCertificateError &certificateError) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    MyWebEngineView *view() const;
    bool isStartOrigin(const QUrl &url) const;
    // Sets or removes the web channel that the main window set on this page.
    void offerChannelTo(bool offer);
    // Gives the channel to the main frame's committed document when it is of the start origin, and takes it away
    // whenever the shown URL is foreign.
    void followShownDocument();
    // Acts on a bridge text of the agent web application; false for an ordinary alert, which the caller shows.
    bool takeBridgeAlert(const BridgeAlert &alert, int alertLength);
    // Hands a whole request of the agent web application on (singal_message).
    void deliverPageMessage(const QString &request);

    QString m_hoveredUrl;
    QPointer<QWebChannel> m_channel;
    // A main-frame navigation to a foreign origin has been accepted and has neither committed nor ended: the
    // document still shown is of the start origin, but a channel set now would reach the foreign one that follows.
    bool m_leavingForForeign = false;
    PageMessagePieces m_pieces;
};
