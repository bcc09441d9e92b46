#include "downloads/squeezelabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

SqueezeLabel::SqueezeLabel(QWidget *parent)
    : QLabel(parent)
{
}

SqueezeLabel::~SqueezeLabel() = default;

void SqueezeLabel::paintEvent(QPaintEvent *event)
{
    const QFontMetrics metrics = fontMetrics();
    if (metrics.horizontalAdvance(text()) <= contentsRect().width()) {
        QLabel::paintEvent(event);
        return;
    }
    // Drawn here rather than by swapping the label's text for the paint: setText() inside paintEvent schedules
    // the next paint, and a label that does not fit would repaint without end and starve the GUI thread.
    QPainter painter(this);
    drawFrame(&painter);
    const QString elided = metrics.elidedText(text(), Qt::ElideMiddle, width());
    const int flags = QStyle::visualAlignment(layoutDirection(), alignment());
    style()->drawItemText(&painter, contentsRect(), flags, palette(), isEnabled(), elided, foregroundRole());
}
