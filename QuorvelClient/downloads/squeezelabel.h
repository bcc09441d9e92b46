#pragma once

#include <QLabel>

// A label that paints its text elided in the middle when it does not fit; its text() stays the full text.
class SqueezeLabel : public QLabel
{
    Q_OBJECT

public:
    explicit SqueezeLabel(QWidget *parent = nullptr);
    ~SqueezeLabel() override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
