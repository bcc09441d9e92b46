#pragma once

#include <QTableView>

// A table view whose rows the user deletes with Delete or Backspace; the model decides which rows may go.
class EditTableView : public QTableView
{
    Q_OBJECT

public:
    explicit EditTableView(QWidget *parent = nullptr);
    ~EditTableView() override;

public slots:
    void removeOne();
    void removeAll();

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
