#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

// Counts the times a widget is shown. A later hiding, such as the one that a change of focus brings, undoes none.
class ShowCounter : public QObject
{
public:
    explicit ShowCounter(QWidget *watched) { watched->installEventFilter(this); }

    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++count;
        return false;
    }
};
