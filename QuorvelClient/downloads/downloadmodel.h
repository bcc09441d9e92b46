#pragma once

#include <QAbstractListModel>

class DownloadManager;

// The download manager's rows as a one-column list; removing rows takes out only finished-ok rows.
class DownloadModel : public QAbstractListModel
{
    Q_OBJECT

public:
    DownloadModel(DownloadManager *downloadManager, QObject *parent = nullptr);
    ~DownloadModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool removeRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;

private:
    friend class DownloadManager;
    DownloadManager *m_downloadManager;
};
