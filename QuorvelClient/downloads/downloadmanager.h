#pragma once

#include "ui_downloadmanager.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <string>

class AutoSaver;
class DownloadModel;
class DownloadWidget;
class QFileIconProvider;
class QWebEngineDownloadItem;

// The client's one download dialog: one row per engine download, Clear for finished rows, the remove policy, and
// the history of finished downloads in the settings store, restored at construction (which then shows the dialog).
class DownloadManager : public QDialog, public Ui_DownloadDialog
{
    Q_OBJECT
    Q_PROPERTY(RemovePolicy removePolicy READ removePolicy WRITE setRemovePolicy)

public:
    enum RemovePolicy { Never, Exit, SuccessFullDownload };
    Q_ENUM(RemovePolicy)

    explicit DownloadManager(QWidget *parent = nullptr);
    ~DownloadManager() override;

    // Relabels the dialog and its rows for a language code ("zh" is Chinese, anything else English).
    void setLanguage(const std::string &language);

    RemovePolicy removePolicy() const;
    void setRemovePolicy(RemovePolicy policy);

    // Rows whose download has not completed in this run (running, stopped, cancelled, interrupted, restored).
    int countActiveDownloads() const;
    const QList<DownloadWidget *> &downloadWidgets() const { return m_downloads; }
    // True while a running row follows the engine download with this id: a second request for it is the engine
    // restarting a broken download, which download() hands to that row, so the hand-off asks the user nothing.
    bool hasRunningDownload(quint32 id) const;

public slots:
    // Takes ownership of the item through a new row and shows the dialog. Precondition: the item is not accepted.
    void download(QWebEngineDownloadItem *download);
    void cleanup();

private slots:
    void save();
    void updateRow();

private:
    friend class DownloadModel;

    void addDownloadWidget(DownloadWidget *widget);
    // Adds rows in list order as addDownloadWidget does one by one.
    void addDownloadWidgets(const QList<DownloadWidget *> &widgets);
    void updateItemCountText();
    void updateCleanupButton();
    void loadSettings();

    QString m_downloadText;
    QString m_openPathText;
    std::string m_language;
    AutoSaver *m_autoSaver;
    DownloadModel *m_model;
    QFileIconProvider *m_iconProvider = nullptr;
    QList<DownloadWidget *> m_downloads;
    RemovePolicy m_removePolicy = Never;
};
