#pragma once

#include <QWidget>

namespace Ui {
class Cabout;
}

// The about box: a fixed 300 x 200 dialog window with the application icon, the built-in version text and the
// credit line of the active language. One box for the whole run; closing it only hides it.
class Cabout : public QWidget
{
    Q_OBJECT

public:
    explicit Cabout(QWidget *parent = nullptr);
    ~Cabout() override;

    void setAppText(QString text);

private:
    Ui::Cabout *ui;
};
