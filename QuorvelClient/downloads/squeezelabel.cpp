#include "downloads/squeezelabel.h"

#include <QFontMetrics>

SqueezeLabel::SqueezeLabel(QWidget *parent)
    : QLabel(parent)
{
}

SqueezeLabel::~SqueezeLabel() = default;

void SqueezeLabel::paintEvent(QPaintEvent *event)
{
    const QFontMetrics metrics = fontMetrics();
    if (metrics.horizontalAdvance(text()) > contentsRect().width()) {
        // Swap the elided text in for the paint only, so callers (the tool tip) always read the whole text.
        const QString fullText = text();
        setText(metrics.elidedText(fullText, Qt::ElideMiddle, width()));
        QLabel::paintEvent(event);
        setText(fullText);
    } else {
        QLabel::paintEvent(event);
    }
}
