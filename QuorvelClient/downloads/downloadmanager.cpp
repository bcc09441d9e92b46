#include "downloads/downloadmanager.h"

#include <QWebEngineDownloadItem>

DownloadManager::DownloadManager(QWidget *parent)
    : QDialog(parent)
{
}

DownloadManager::~DownloadManager() = default;

void DownloadManager::setLanguage(const std::string &language)
{
    (void)language;
}

void DownloadManager::download(QWebEngineDownloadItem *download)
{
    (void)download;
}
