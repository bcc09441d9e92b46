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
    return parent.isValid() ? 0 : m_downloadManager->m_downloads.count();
}

QVariant DownloadModel::data(const QModelIndex &index, int role) const
{
    if (index.row() < 0 || index.row() >= rowCount(index.parent()))
        return QVariant();
    const DownloadWidget *row = m_downloadManager->m_downloads.at(index.row());
    if (role == Qt::ToolTipRole && !row->isFinishedOk())
        return row->downloadInfoLabel->text();
    return QVariant();
}

bool DownloadModel::removeRows(int row, int count, const QModelIndex &parent)
{
    if (parent.isValid())
        return false;

    QList<DownloadWidget *> &downloads = m_downloadManager->m_downloads;
    for (int i = row + count - 1; i >= row; --i) {
        if (i < 0 || i >= downloads.count())
            continue;
        if (!downloads.at(i)->isFinishedOk())
            continue;
        beginRemoveRows(parent, i, i);
        downloads.takeAt(i)->deleteLater();
        endRemoveRows();
    }
    m_downloadManager->m_autoSaver->changeOccurred();
    return true;
}
