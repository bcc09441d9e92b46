#pragma once

#include "ui_downloadwidget.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <string>

class QWebEngineDownloadItem;

// One row of the download list: owns one engine download (or none, for a row restored from the history), settles
// its target path while the item is still requested, and shows its progress. Precondition: an item passed in has
// not been accepted yet. statusChanged() fires when the download completes and when the user stops it.
class DownloadWidget : public QWidget, public Ui_DownloadItem
{
    Q_OBJECT

public:
    DownloadWidget(QWebEngineDownloadItem *item, QWidget *parent);
    ~DownloadWidget() override;

    void setLanguage(std::string code);

    // Completed in the engine, or stopped by the user, or restored: only the row's own stop button counts, not
    // the visibility of the dialog around it, so closing the download dialog never turns running rows into done.
    bool isFinishedOk() const;

    // The engine's id of the download, 0 for a row without item.
    quint32 downloadId() const;
    // Has an item that has neither finished nor been stopped by the user.
    bool isRunning() const;
    // The file that the engine writes while the download has not finished ("<target>.download"); empty for a row
    // whose download finished, was stopped, or that has no item.
    QString partFilePath() const;
    // When the engine restarts a broken download it hands the same download over again as a new item; the row
    // then follows that item and keeps its target file. Precondition: the item has the row's download id.
    void adoptRestartedItem(QWebEngineDownloadItem *item);

    static QString formatSize(qint64 size);
    // The info text of a running row; total 0 means the engine announced none.
    static QString runningText(qint64 received, qint64 total, qint64 elapsedMs);
    // The info text of a finished-ok row: completed in the engine, or stopped by the user.
    static QString finishedText(qint64 received, qint64 total, bool completed);
    // "name.ext" -> "name (1).ext", "name (2).ext", ... the first name free on disk (with its part file, links
    // included) and among running rows.
    static QString uniqueFilePath(const QString &path);

    QUrl m_url;
    QFileInfo m_file;

signals:
    void statusChanged();

private slots:
    void stop();
    void open();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void finished();

private:
    void startTracking();
    void connectItem();
    void chooseFileName();
    void updateInfoText();
    void reservePath(const QString &path);
    void releasePath();

    QString m_openPathText;
    QString m_openFileText;
    std::string m_language;
    qint64 m_received = 0;
    // 0 while the engine announced no total; 64-bit so that files of 2 GiB and more show correctly.
    qint64 m_total = 0;
    QElapsedTimer m_startTime;
    QString m_reservedPath;
    QPointer<QWebEngineDownloadItem> m_item;
    QList<QWebEngineDownloadItem *> m_retiredItems;
};
