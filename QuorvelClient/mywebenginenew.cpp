#include "mywebenginenew.h"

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
    if (m_page && m_page != newPage)
        m_page->deleteLater();
    m_page = newPage;
    QWebEngineView::setPage(newPage);
    connect(newPage, &QWebEnginePage::windowCloseRequested, this, &MyWebEnginenew::onPageclose);
}

void MyWebEnginenew::slot_urlChanged(QUrl url)
{
    qDebug() << "slot_urlChanged --" << url.toString();
}

void MyWebEnginenew::onPageclose()
{
    qDebug() << "onPageclose --";
    deleteLater();
}

void MyWebEnginenew::closeEvent(QCloseEvent *event)
{
    event->accept();
    deleteLater();
    emit signals_close();
}
