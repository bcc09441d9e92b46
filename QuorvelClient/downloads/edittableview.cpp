/*
 * Lets the keyboard delete table rows: Delete or Backspace asks the model to remove the current
 * row. The current index then moves to the row now at that position, or to the one before it when
 * none is left there.
 */
#include "downloads/edittableview.h"

#include <QKeyEvent>

EditTableView::EditTableView(QWidget *parent)
    : QTableView(parent)
{
}

EditTableView::~EditTableView() = default;

void EditTableView::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && model()) {
        removeOne();
        event->setAccepted(true);
    } else {
        QAbstractItemView::keyPressEvent(event);
    }
}

void EditTableView::removeOne()
{
    if (!model() || !selectionModel())
        return;
    const int row = currentIndex().row();
    model()->removeRow(row, rootIndex());
    QModelIndex index = model()->index(row, 0, rootIndex());
    // When the last row went (say row 4 of 5), index 4 is invalid, so the current index falls back
    // to row 3.
    if (!index.isValid())
        index = model()->index(row - 1, 0, rootIndex());
    if (index.isValid())
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::SelectCurrent | QItemSelectionModel::Rows);
}

void EditTableView::removeAll()
{
    if (model())
        model()->removeRows(0, model()->rowCount(rootIndex()), rootIndex());
}
