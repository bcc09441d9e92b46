#include "qttray.h"

#include "ui_qttray.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLayout>

QtTray::QtTray(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::QtTray)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
    // A notification must not take the keyboard from what the agent is typing, nor give it back on hiding,
    // which would count as activating the main window and stop the flashing.
    setAttribute(Qt::WA_ShowWithoutActivating);
    ui->btn_close->setStyleSheet("QPushButton{border-image:url(:/Resources/icon_close_normal.png);}"
                                 "QPushButton:hover{border-image:url(:/Resources/icon_close_hover.png);};");
    ui->label_title->setStyleSheet("background-color: rgb(255, 255, 255);color: rgb(26, 26, 26);");
    ui->label_message->setStyleSheet("background-color: rgb(255, 255, 255);color: rgb(77, 77, 77);");
    ui->widget->setStyleSheet("background-color: rgb(255, 255, 255);");
    ui->widget_2->setStyleSheet("background-color: rgb(255, 255, 255);");
    ui->widget_3->setStyleSheet("background-color: rgb(255, 255, 255);");
    ui->label_message->installEventFilter(this);
    ui->label_title->installEventFilter(this);
    connect(ui->btn_close, &QPushButton::clicked, this, &QtTray::slot_close);
    layOutNow();
}

void QtTray::layOutNow()
{
    // The texts are elided to their labels' widths when they are set, and the first message of a run sets them
    // before the popup was ever shown: unlaid, a label is a child widget's default 100 px wide. So the style is
    // applied and every layout run now, outermost first (a hidden widget gets its size at once but lays out its
    // children only when shown), which also spares the first popup this work between the message and its frame.
    ensurePolished();
    layout()->activate();
    for (QWidget *child : findChildren<QWidget *>()) {
        if (child->layout())
            child->layout()->activate();
    }
}

QtTray::~QtTray()
{
    delete ui;
}

void QtTray::setTitle(QString text)
{
    m_title = text;
    ui->label_title->setText(
        QFontMetrics(ui->label_title->font()).elidedText(text, Qt::ElideRight, ui->label_title->width()));
}

void QtTray::setMessage(QString text)
{
    m_message = text;
    ui->label_message->setText(
        QFontMetrics(ui->label_message->font()).elidedText(text, Qt::ElideRight, ui->label_message->width()));
}

bool QtTray::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == ui->label_message || watched == ui->label_title) && event->type() == QEvent::MouseButtonPress) {
        hide();
        emit signal_showmain();
    }
    return QObject::eventFilter(watched, event);
}

void QtTray::slot_close(bool)
{
    hide();
}
