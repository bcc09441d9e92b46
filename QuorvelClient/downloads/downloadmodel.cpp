#include "downloads/downloadmodel.h"

#include "downloads/autosaver.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"

DownloadModel::DownloadModel(DownloadManager *downloadManager, QObject *parent)
    : QAbstractListModel(parent)
    , m_downloadManager(downloadManager)
{
}

DownloadModel::~DownloadModel() = default;

int DownloadModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_downloadManager->m_rows.count();
}

QVariant DownloadModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= rowCount(index.parent()))
        return QVariant();
    if (role == Qt::ToolTipRole && !m_downloadManager->isFinishedOk(index.row()))
        return m_downloadManager->m_rows.at(index.row()).widget->downloadInfoLabel->text();
    return QVariant();
}

bool DownloadModel::removeRows(int row, int count, const QModelIndex &parent)
{
    if (parent.isValid())
        return false;

    // Each run of neighbouring finished-ok rows goes in one removal: the view's work for a removal grows with
    // the rows behind it, so row by row a Clear of a long history would cost the square of its length.
    auto &rows = m_downloadManager->m_rows;
    const int first = qMax(row, 0);
    int last = int(qMin<qint64>(qint64(row) + count - 1, rows.count() - 1));
    while (last >= first) {
        if (!m_downloadManager->isFinishedOk(last)) {
            --last;
            continue;
        }
        int begin = last;
        while (begin > first && m_downloadManager->isFinishedOk(begin - 1))
            --begin;
        beginRemoveRows(parent, begin, last);
        for (int i = begin; i <= last; ++i) {
            if (rows.at(i).widget)
                rows.at(i).widget->deleteLater();
        }
        rows.remove(begin, last - begin + 1);
        endRemoveRows();
        last = begin - 1;
    }
    m_downloadManager->m_autoSaver->changeOccurred();
    return true;
}
