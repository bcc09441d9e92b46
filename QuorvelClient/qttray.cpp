#include "qttray.h"

#include "ui_qttray.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLayout>
#include <QTextBoundaryFinder>
#include <QVector>

#include <algorithm>

namespace {

// Eliding lays out the whole text before it looks for the cut, and some texts cost far more than their length
// to lay out (unspaced Thai, whose word breaks come from a dictionary), for the few dozen characters a label
// shows. So the popup never hands more than a bounded start of a message to the text engine: at most a fixed
// number of UTF-16 units per pixel of its widest label. A character that takes room takes at least a pixel at
// the labels' sizes, so the cut of every text of such characters lies well inside that bound, with room left
// for the several units of surrogate pairs, marks and emoji sequences. Only a text whose start takes almost no
// room (zero-width characters, one cluster of thousands of marks) reaches the bound: it is cut there, inside
// the cluster if need be, and shown with the ellipsis.
constexpr int kUnitsPerPixel = 4;
// Room for what eliding adds to the kept text: a joiner and an ellipsis of up to three dots.
constexpr int kEllipsisRoom = 4;

// The text is elided from a prefix grown until the cut lies well inside it; the ellipsis and the kept text are
// then those of the whole text. The cut stays clear of the prefix's end, where shaping and clusters may depend
// on what follows; a cluster that runs past the end is narrower in the prefix, so it cannot move the cut there
// either. Direction marks and embeddings far after the cut, which eliding the whole text would keep after the
// ellipsis, are left out: they show nothing there.
constexpr int kFirstPrefix = 256;
constexpr int kPrefixMargin = 64;

// Every text is elided as the message's own start: U+009C is a character of the message, not a separator of
// length variants that would let a later part of it stand in for the start.
constexpr int kElideFlags = Qt::TextLongestVariant;

int commonPrefixLength(const QString &a, const QString &b)
{
    const int size = std::min(a.size(), b.size());
    int i = 0;
    while (i < size && a.at(i) == b.at(i))
        ++i;
    return i;
}

bool fits(const QFontMetrics &metrics, const QString &text, int width)
{
    return metrics.elidedText(text, Qt::ElideRight, width, kElideFlags) == text;
}

// The label's font's own ellipsis when it has one, as eliding chooses it.
QString ellipsisFor(const QFontMetrics &metrics)
{
    return metrics.inFont(QChar(0x2026)) ? QString(QChar(0x2026)) : QStringLiteral("...");
}

// The longest start of text, up to limit units, that fits the width with an ellipsis after it, cut where a
// cluster ends; when the first cluster itself runs past limit, it is cut between code points. This serves where
// eliding gives no such start: for a start that fits whole, and for a kept start that eliding measured with the
// fonts the text around it selects (digits before Hangul take the Hangul font's), which is wider alone, as the
// label shows it.
QString cutToFit(const QFontMetrics &metrics, const QString &text, int limit, int width)
{
    // One more code point tells whether limit itself ends a cluster.
    const QString window = text.left(std::min(text.size(), limit + 2));
    QVector<int> cuts;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, window);
    for (int at = clusters.toNextBoundary(); at > 0 && at <= limit; at = clusters.toNextBoundary())
        cuts.append(at);
    if (cuts.isEmpty()) {
        for (int at = 1; at <= limit; ++at) {
            if (!(text.at(at - 1).isHighSurrogate() && at < text.size() && text.at(at).isLowSurrogate()))
                cuts.append(at);
        }
    }
    const QString ellipsis = ellipsisFor(metrics);
    if (!fits(metrics, ellipsis, width))
        return QString();
    if (cuts.isEmpty())
        return ellipsis;
    // Mostly the whole of it fits (a start that takes no room); otherwise the widest start that does, by halving:
    // a longer start is never narrower.
    if (fits(metrics, text.left(cuts.last()) + ellipsis, width))
        return text.left(cuts.last()) + ellipsis;
    int low = 0;
    int high = cuts.size() - 1;
    while (low < high) {
        const int middle = (low + high + 1) / 2;
        if (fits(metrics, text.left(cuts.at(middle - 1)) + ellipsis, width))
            low = middle;
        else
            high = middle - 1;
    }
    return low == 0 ? ellipsis : text.left(cuts.at(low - 1)) + ellipsis;
}

QString elideRight(const QFontMetrics &metrics, const QString &text, int width, int bound)
{
    const int longest = std::max(1, bound - kEllipsisRoom);
    if (text.size() <= longest) {
        const QString elided = metrics.elidedText(text, Qt::ElideRight, width, kElideFlags);
        if (elided == text || fits(metrics, elided, width))
            return elided;
        return cutToFit(metrics, text, commonPrefixLength(elided, text), width);
    }
    for (int length = std::min(kFirstPrefix, longest);; length = std::min(2 * length, longest)) {
        int cut = length;
        if (text.at(cut - 1).isHighSurrogate() && cut > 1)
            --cut;
        const QString prefix = text.left(cut);
        const QString elided = metrics.elidedText(prefix, Qt::ElideRight, width, kElideFlags);
        const bool last = length == longest;
        if (elided == prefix) {
            // Even the longest prefix fits: its start is shown, cut to leave room for the ellipsis.
            if (last)
                return cutToFit(metrics, text, cut, width);
            continue;
        }
        // The kept text is the start of the prefix, followed by the ellipsis: it ends at or before the first
        // character where the two differ. Eliding also looks past the cut over non-spacing marks for a character
        // that joins, so one of another kind must follow within the prefix.
        const int kept = commonPrefixLength(elided, prefix);
        bool settled = last;
        if (kept + kPrefixMargin <= cut) {
            for (int i = kept; i < cut && !settled; ++i)
                settled = prefix.at(i).category() != QChar::Mark_NonSpacing;
        }
        if (settled)
            return fits(metrics, elided, width) ? elided : cutToFit(metrics, text, kept, width);
    }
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
    ui->label_title->setText(
        elideRight(QFontMetrics(ui->label_title->font()), text, ui->label_title->width(), heldTextBound()));
}

void QtTray::setMessage(QString text)
{
    m_message = text;
    ui->label_message->setText(
        elideRight(QFontMetrics(ui->label_message->font()), text, ui->label_message->width(), heldTextBound()));
}

int QtTray::heldTextBound() const
{
    return kUnitsPerPixel * std::max({ 1, ui->label_title->width(), ui->label_message->width() });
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
