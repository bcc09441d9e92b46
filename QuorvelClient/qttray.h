#pragma once

#include <QTimer>
#include <QVector>
#include <QWidget>

class QLayout;

namespace Ui {
class QtTray;
}

// The new-message popup: a frameless tool window that stays on top and shows a title over a message, each cut
// with an ellipsis to its label. signal_showmain() fires when the user presses the title or the message.
class QtTray : public QWidget
{
    Q_OBJECT

public:
    explicit QtTray(QWidget *parent = nullptr);
    ~QtTray() override;

    void setTitle(QString text);
    void setMessage(QString text);

    // The texts as handed to setTitle / setMessage, before eliding.
    QString title() const { return m_title; }
    QString message() const { return m_message; }

    // The most UTF-16 units either label holds, whatever the length of the text: a fixed multiple of what the
    // widest label can show.
    int heldTextBound() const;

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void hideEvent(QHideEvent *event) override;

signals:
    void signal_showmain();

public slots:
    void slot_close(bool);

private:
    void layOutNow();
    void holdRepaint();
    void releaseRepaint();
    QVector<QLayout *> layouts() const;

    Ui::QtTray *ui;
    QString m_title;
    int m_titleShownAt = -1; // the title label's width when it took m_title
    QString m_message;
    QTimer m_repaintHold;
};
