#include "qttray.h"

#include "ui_qttray.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextFormat>
#include <QUrl>
#include <QVector>

#include <algorithm>

namespace {

// Eliding lays out the whole text before it looks for the cut, and some texts cost far more than their length
// to lay out (unspaced Thai, whose word breaks come from a dictionary), for the few dozen characters a label
// shows. So the popup never hands more than a bounded start of a message to the text engine: at most a fixed
// number of UTF-16 units per pixel of its widest label. A character that takes room takes at least a pixel at
// the labels' sizes, so the cut of every text of such characters lies well inside that bound, with room left
// for the several units of surrogate pairs, marks and emoji sequences. Only a text whose start takes almost no
// room (zero-width characters) reaches the bound: it is cut there and shown with the ellipsis.
constexpr int kUnitsPerPixel = 4;
// Room for what eliding adds to the kept text: a joiner and an ellipsis of up to three dots.
constexpr int kEllipsisRoom = 4;
// Shaping and painting one cluster of hundreds of marks costs the labels far more than its length, and no text
// needs more than the Stream-Safe Text Format allows on one base: 30 non-starters in a row. A longer run is cut
// there, like a text at the bound.
constexpr int kMostNonStartersInARow = 30;

// A text set on a visible popup lays it out and repaints it (shaping the text again for every size the layout
// asks of a label), and a page message that came at once behind it waited for all that and for the display
// server's answer. A visible popup takes every text set within one frame into one layout and one repaint at the
// frame's end instead.
constexpr int kRepaintFrameMs = 16;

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

// The length of the start of text that the labels may take: at most limit units, not splitting a surrogate
// pair, and ending before the non-starter that would make a run longer than the Stream-Safe Text Format allows.
int showableLength(const QString &text, int limit)
{
    const int end = std::min(text.size(), limit);
    int run = 0;
    int at = 0;
    while (at < end) {
        uint code = text.at(at).unicode();
        int units = 1;
        if (QChar::isHighSurrogate(code) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
            units = 2;
        }
        if (at + units > end)
            break;
        run = QChar::combiningClass(code) == 0 ? 0 : run + 1;
        if (run > kMostNonStartersInARow)
            break;
        at += units;
    }
    return at;
}

// The text as a label shows it. The C1 controls are no characters to show, and a plain-text label would take
// U+009C for a separator of length variants and show a later part of the message: they go (the next line
// control U+0085 stands for a line break). In the one-line message a line break or tab is a space, so that the
// ellipsis of a cut text stays on the line that shows.
QString labelForm(const QString &start, bool oneLine)
{
    QString shown;
    shown.reserve(start.size());
    for (int i = 0; i < start.size(); ++i) {
        const ushort c = start.at(i).unicode();
        const bool lineBreak
            = c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (c == 0x85 || (oneLine && (lineBreak || c == '\t'))) {
            if (!(c == '\r' && i + 1 < start.size() && start.at(i + 1) == QLatin1Char('\n')))
                shown += QLatin1Char(' ');
        } else if (c < 0x80 || c > 0x9F) {
            shown += start.at(i);
        }
    }
    return shown;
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

// The start elided at the right to the width; when the start is cut from a longer text (cut), the result ends in
// the ellipsis even where the start itself fits. Direction marks and embeddings after the end of the start,
// which eliding the whole text would keep after the ellipsis, are left out: they show nothing there.
QString elideRight(const QFontMetrics &metrics, const QString &start, int width, bool cut)
{
    const QString elided = metrics.elidedText(start, Qt::ElideRight, width, kElideFlags);
    if (elided == start)
        return cut ? cutToFit(metrics, start, start.size(), width) : elided;
    return fits(metrics, elided, width) ? elided : cutToFit(metrics, start, commonPrefixLength(elided, start), width);
}

// Where the first length units of html end inside a tag, a comment or an entity that they leave unfinished, the
// position where that begins; otherwise length. The text parser of the labels takes every '<' for the start
// of a tag, which ends at the first '>' outside a quoted word; "<!--" for a comment up to "-->"; and '&' followed
// by up to nine characters without a space up to ';' for an entity.
int finishedMarkupLength(const QString &html, int length)
{
    const auto at = [&](int i) { return i < length ? html.at(i) : QChar(); };
    int i = 0;
    while (i < length) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('&')) {
            int j = i + 1;
            while (j < length && j - i <= 9 && !html.at(j).isSpace() && html.at(j) != QLatin1Char(';'))
                ++j;
            if (j == length && j - i <= 9)
                return i;
            // Resolved or not, what follows is read again as text.
            ++i;
            continue;
        }
        if (c != QLatin1Char('<')) {
            ++i;
            continue;
        }
        const int open = i++;
        while (at(i).isSpace())
            ++i;
        if (at(i) == QLatin1Char('!') && at(i + 1) == QLatin1Char('-') && at(i + 2) == QLatin1Char('-')) {
            const int end = html.left(length).indexOf(QLatin1String("-->"), i + 3);
            if (end < 0)
                return open;
            i = end + 3;
            continue;
        }
        bool wordStart = true;
        for (;; ++i) {
            if (i >= length)
                return open;
            const QChar d = html.at(i);
            if (d == QLatin1Char('>'))
                break;
            if (wordStart && (d == QLatin1Char('"') || d == QLatin1Char('\''))) {
                const int close = html.left(length).indexOf(d, i + 1);
                if (close < 0)
                    return open;
                i = close;
                wordStart = false;
                continue;
            }
            wordStart = d.isSpace() || d == QLatin1Char('=');
        }
        ++i;
    }
    return length;
}

// A document that reads nothing: every image, style sheet and background that its text names is noted and left
// empty. The labels' own documents would read a file of any such name (a device, a pipe, the agent's pictures).
class InertDocument : public QTextDocument
{
public:
    bool askedForResources = false;

protected:
    QVariant loadResource(int, const QUrl &) override
    {
        askedForResources = true;
        return QVariant();
    }
};

// Whether a rich-text label shown the parsed text would read anything: a resource its parse asked for, an
// image, a background image.
bool namesResources(const InertDocument &document)
{
    if (document.askedForResources)
        return true;
    const QVector<QTextFormat> formats = document.allFormats();
    return std::any_of(formats.cbegin(), formats.cend(), [](const QTextFormat &format) {
        return format.isImageFormat() || format.hasProperty(QTextFormat::BackgroundImageUrl);
    });
}

// What a label gets: a text and whether it is rich text.
struct LabelText
{
    QString text;
    bool rich = true;
};

// The rich text a label gets for the elided start of a message (cut when that is not the whole start):
// finished markup before the ellipsis, and nothing that names a resource. A text that names one gets the plain
// text of its document instead, without the objects that stood for its images.
LabelText inertRichText(const QString &start, const QString &elided, const QString &ellipsis)
{
    QString html = elided;
    const bool cut = elided != start;
    if (cut) {
        const int kept = std::min(commonPrefixLength(elided, start), elided.size() - ellipsis.size());
        const int finished = finishedMarkupLength(start, std::max(0, kept));
        if (finished < kept)
            html = start.left(finished) + ellipsis;
    }
    InertDocument document;
    document.setHtml(html);
    QString plain = document.toPlainText();
    while (!plain.isEmpty() && (plain.back().isSpace() || plain.back().category() == QChar::Other_Format))
        plain.chop(1);
    if (cut && !plain.endsWith(ellipsis)) {
        // The ellipsis fell into an element that shows no text (a style sheet, a title): what comes before the
        // first markup is shown.
        int first = 0;
        while (first < html.size() && html.at(first) != QLatin1Char('<') && html.at(first) != QLatin1Char('&'))
            ++first;
        html = html.left(first) + ellipsis;
        document.askedForResources = false;
        document.setHtml(html);
        plain = document.toPlainText();
    }
    if (!namesResources(document))
        return { html, true };
    plain.remove(QChar::ObjectReplacementCharacter);
    return { plain, false };
}

// The plain text as rich text, escaped, within the bound (cut with the ellipsis where the escapes outgrow it).
QString escapedWithin(const QString &plain, const QString &ellipsis, int bound)
{
    QString escaped;
    for (int i = 0; i < plain.size();) {
        const int units = plain.at(i).isHighSurrogate() && i + 1 < plain.size() ? 2 : 1;
        const QString piece = plain.mid(i, units).toHtmlEscaped();
        if (escaped.size() + piece.size() > bound - ellipsis.size() && i + units < plain.size())
            return escaped + ellipsis;
        escaped += piece;
        i += units;
    }
    return escaped;
}

// What a label shows of a text: its showable start in the label's form, elided to the label's width, and for
// rich text inert.
LabelText labelText(const QLabel &label, const QString &text, int bound, bool rich, bool oneLine)
{
    const int length = showableLength(text, std::max(1, bound - kEllipsisRoom));
    const QString start = labelForm(text.left(length), oneLine);
    const QFontMetrics metrics(label.font());
    const QString elided = elideRight(metrics, start, label.width(), length < text.size());
    if (!rich)
        return { elided, false };
    LabelText shown = inertRichText(start, elided, ellipsisFor(metrics));
    if (!shown.rich)
        shown.text = labelForm(shown.text, oneLine);
    return shown;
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
    m_repaintHold.setSingleShot(true);
    connect(&m_repaintHold, &QTimer::timeout, this, &QtTray::releaseRepaint);
    layOutNow();
}

void QtTray::layOutNow()
{
    // The texts are elided to their labels' widths when they are set, and the first message of a run sets them
    // before the popup was ever shown: unlaid, a label is a child widget's default 100 px wide. So the style is
    // applied and every layout run now, outermost first (a hidden widget gets its size at once but lays out its
    // children only when shown), which also spares the first popup this work between the message and its frame.
    ensurePolished();
    for (QLayout *layout : layouts())
        layout->activate();
}

QtTray::~QtTray()
{
    delete ui;
}

void QtTray::holdRepaint()
{
    // A popup that is about to show paints at once: only one on screen waits for the frame's end.
    if (!isVisible() || m_repaintHold.isActive())
        return;
    setUpdatesEnabled(false);
    for (QLayout *layout : layouts())
        layout->setEnabled(false);
    m_repaintHold.start(kRepaintFrameMs);
}

void QtTray::releaseRepaint()
{
    if (!m_repaintHold.isActive() && updatesEnabled())
        return;
    m_repaintHold.stop();
    for (QLayout *layout : layouts())
        layout->setEnabled(true);
    layOutNow();
    setUpdatesEnabled(true);
}

QVector<QLayout *> QtTray::layouts() const
{
    QVector<QLayout *> all { layout() };
    for (const QWidget *child : findChildren<QWidget *>()) {
        if (child->layout())
            all.append(child->layout());
    }
    return all;
}

void QtTray::hideEvent(QHideEvent *event)
{
    releaseRepaint();
    QWidget::hideEvent(event);
}

void QtTray::setTitle(QString text)
{
    // A run of messages mostly comes from one customer: the same title at the same width stays as it is shown.
    if (m_titleShownAt == ui->label_title->width() && text == m_title)
        return;
    m_title = text;
    m_titleShownAt = ui->label_title->width();
    holdRepaint();
    const LabelText shown = labelText(*ui->label_title, text, heldTextBound(), true, false);
    ui->label_title->setText(shown.rich
            ? shown.text
            : escapedWithin(shown.text, ellipsisFor(QFontMetrics(ui->label_title->font())), heldTextBound()));
}

void QtTray::setMessage(QString text)
{
    m_message = text;
    holdRepaint();
    // Qt's own choice between plain and rich text, made on the message as it came: the label's form of it
    // (line breaks as spaces) must not turn a plain message into markup.
    const bool rich = Qt::mightBeRichText(text.left(showableLength(text, heldTextBound())));
    const LabelText shown = labelText(*ui->label_message, text, heldTextBound(), rich, true);
    const Qt::TextFormat format = shown.rich ? Qt::RichText : Qt::PlainText;
    if (ui->label_message->textFormat() != format) {
        // A label sets its text again in a new format: the text made for the other one goes first.
        ui->label_message->clear();
        ui->label_message->setTextFormat(format);
    }
    ui->label_message->setText(shown.text);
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
