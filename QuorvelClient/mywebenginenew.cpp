/*
 * A secondary window that deletes itself: setPage takes the pages it installs as its own and
 * routes the page's close request to onPageclose, which, like a user's close in closeEvent,
 * schedules the view's deletion; only closeEvent also emits signals_close.
 */
#include "mywebenginenew.h"

#include "log.h"

#include <QCloseEvent>
#include <QDebug>
#include <QWebEnginePage>

MyWebEnginenew::MyWebEnginenew(QWidget *parent)
    : QWebEngineView(parent)
{
    connect(this, &QWebEngineView::urlChanged, this, &MyWebEnginenew::slot_urlChanged);
}

MyWebEnginenew::~MyWebEnginenew() = default;

void MyWebEnginenew::setPage(QWebEnginePage *newPage)
{
    // Setting the same page again keeps it; a replaced page is deleted only once control returns
    // to the event loop.
    if (m_page && m_page != newPage)
        m_page->deleteLater();
    m_page = newPage;
    QWebEngineView::setPage(newPage);
    connect(newPage, &QWebEnginePage::windowCloseRequested, this, &MyWebEnginenew::onPageclose);
}

void MyWebEnginenew::slot_urlChanged(QUrl url)
{
    qCDebug(lcDebugLines) << "slot_urlChanged --" << url.toString();
}

void MyWebEnginenew::onPageclose()
{
    qCDebug(lcDebugLines) << "onPageclose --";
    deleteLater();
}

void MyWebEnginenew::closeEvent(QCloseEvent *event)
{
    event->accept();
    deleteLater();
    emit signals_close();
}
