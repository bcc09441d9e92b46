#include "qttray.h"

#include "ui_qttray.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLayout>

#include <algorithm>

namespace {

// Eliding lays out the whole text before it looks for the cut, so a message of two million characters took a
// third of a second in the page's alert, for the few dozen characters a label shows. The text is elided from a
// prefix instead, grown until the cut lies well inside it; the ellipsis and the kept text are then those of the
// whole text. The cut stays clear of the prefix's end, where shaping and clusters may depend on what follows;
// a cluster that runs past the end is narrower in the prefix, so it cannot move the cut there either.
constexpr int kFirstPrefix = 256;
constexpr int kPrefixMargin = 64;

// Texts whose elision depends on characters after the cut: bidirectional text (the levels of the kept text, and
// the embedding and Arabic characters that eliding appends after the ellipsis) and the U+009C separator of text
// variants. These are elided whole.
bool elidesOnlyWhole(const QString &text)
{
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort unit = text.at(i).unicode();
        if (unit < 0x0590 && unit != 0x009C)
            continue;
        if (unit == 0x009C)
            return true;
        uint point = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < size && text.at(i + 1).isLowSurrogate())
            point = QChar::surrogateToUcs4(unit, text.at(++i).unicode());
        switch (QChar::direction(point)) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            return true;
        default:
            break;
        }
    }
    return false;
}

int commonPrefixLength(const QString &a, const QString &b)
{
    const int size = std::min(a.size(), b.size());
    int i = 0;
    while (i < size && a.at(i) == b.at(i))
        ++i;
    return i;
}

QString elideRight(const QFontMetrics &metrics, const QString &text, int width)
{
    if (text.size() > kFirstPrefix && !elidesOnlyWhole(text)) {
        for (int length = kFirstPrefix; length < text.size(); length *= 2) {
            int cut = length;
            if (text.at(cut - 1).isHighSurrogate())
                ++cut;
            const QString prefix = text.left(cut);
            const QString elided = metrics.elidedText(prefix, Qt::ElideRight, width);
            if (elided == prefix)
                continue;
            // The kept text is the start of the prefix, followed by the ellipsis: it ends at or before the first
            // character where the two differ. Eliding also looks past the cut over non-spacing marks for a
            // character that joins, so one of another kind must follow within the prefix.
            const int kept = commonPrefixLength(elided, prefix);
            if (kept + kPrefixMargin > cut)
                continue;
            for (int i = kept; i < cut; ++i) {
                if (prefix.at(i).category() != QChar::Mark_NonSpacing)
                    return elided;
            }
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

} // namespace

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
    ui->label_title->setText(elideRight(QFontMetrics(ui->label_title->font()), text, ui->label_title->width()));
}

void QtTray::setMessage(QString text)
{
    m_message = text;
    ui->label_message->setText(elideRight(QFontMetrics(ui->label_message->font()), text, ui->label_message->width()));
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
