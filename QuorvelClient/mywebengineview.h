#pragma once

#include "weborigin.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVector>
#include <QWebEnginePage>
#include <QWebEngineView>

class QContextMenuEvent;
class MyWebEnginenew;

// The main web view that shows the agent web application through its `mypage`: keeps the load state and whether
// the start page (or its login or sign-in page) is shown, injects the bridge shim and language probe after every
// finished load, grants permissions to the start origin only, relabels its context menu and opens secondary
// windows. Precondition: the page handed to setPage is a child of this view. signal_showdevTools() fires from
// slot_dev_triggered.
class MyWebEngineView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit MyWebEngineView(QWidget *parent = nullptr);
    ~MyWebEngineView() override;

    void setPage(QWebEnginePage *page);
    // Remembers the start URL and starts loading it.
    void setStartUrl(const QUrl &url);
    void loadUrl(const QUrl &url);
    bool isStartPageLoaded() const;
    bool clipboardHasContent();

    QString startUrl() const { return m_startUrl; }
    // Whether a URL belongs to the agent web application: it has the start URL's origin (scheme, host and port).
    // The one check behind everything the client grants a page: the web channel, the bridge's alerts, the
    // permissions, the login capture and the login fill. Another service of the same host, or the plain-http
    // twin of an https workbench, is a foreign site.
    bool isStartOrigin(const QUrl &url) const;

signals:
    void signal_showdevTools();

public slots:
    void onloadStarted();
    void onloadFinished(bool ok);
    void slot_dev_triggered(bool);
    void slot_paste_triggered(bool);
    void onurlChanged(QUrl url);
    void onFeaturePermissionRequested(QUrl securityOrigin, QWebEnginePage::Feature feature);
    void slot_weixinurl(QString url);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    QWebEngineView *createWindow(QWebEnginePage::WebWindowType type) override;

private:
    // A secondary window laid over this view, titled by the stored language, with a plain page of its own.
    MyWebEnginenew *newSecondaryWindow();
    // A page whose render process died shows nothing until it loads again: the start page comes back after a
    // moment, a few times a minute at most, so that a page that kills its process each time is not loaded for ever.
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);

    int m_loadState = 0;
    bool m_onStartPage = false;
    QString m_startUrl;
    WebOrigin m_startOrigin;
    // Only pages installed here are ours to schedule for deletion; the engine deletes its own default page.
    QPointer<QWebEnginePage> m_page;
    // Since when each reload after a dead render process was scheduled, the oldest first.
    QVector<QElapsedTimer> m_renderRestarts;
};
