/*
 * Every 20 ms, accepts each visible top-level message box and appends its text to texts, in the
 * order the boxes were closed.
 */
#include "alertcloser.h"

#include <QApplication>
#include <QMessageBox>

AlertCloser::AlertCloser()
{
    connect(&m_timer, &QTimer::timeout, this, [this] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (box && box->isVisible()) {
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        }
    });
    m_timer.start(20);
}
