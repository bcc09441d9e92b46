#pragma once

#include <QDialog>

#include <string>

class QWebEngineDownloadItem;

// Lists the client's downloads, one row per engine download, and keeps their history.
class DownloadManager : public QDialog
{
    Q_OBJECT

public:
    explicit DownloadManager(QWidget *parent = nullptr);
    ~DownloadManager() override;

    void setLanguage(const std::string &language);
    // Takes ownership of the item through a new row and shows the dialog. Precondition: the item is not accepted.
    void download(QWebEngineDownloadItem *download);
};
