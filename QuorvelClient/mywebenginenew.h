#pragma once

#include <QPointer>
#include <QWebEngineView>

class QCloseEvent;
class QUrl;
class QWebEnginePage;

// A secondary browser window: a parentless top-level view with a plain page (no bridge, no permission handling)
// that deletes itself when closed. signals_close() fires only when the user closes it, not when its page does.
class MyWebEnginenew : public QWebEngineView
{
    Q_OBJECT

public:
    explicit MyWebEnginenew(QWidget *parent = nullptr);
    ~MyWebEnginenew() override;

    // Replaces the current page (scheduled for deletion) and closes the window when the page asks to.
    void setPage(QWebEnginePage *page);

signals:
    void signals_close();

public slots:
    void slot_urlChanged(QUrl url);
    void onPageclose();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // Only pages installed here are ours to schedule for deletion; the engine deletes its own default page.
    QPointer<QWebEnginePage> m_page;
};
