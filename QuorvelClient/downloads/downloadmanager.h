#pragma once

#include "ui_downloadmanager.h"

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <string>

class AutoSaver;
class DownloadModel;
class DownloadWidget;
class QFileIconProvider;
class QWebEngineDownloadItem;

// The client's one download dialog: one row per engine download, Clear for finished rows, the remove policy, and
// the history of finished downloads in the settings store, restored at construction (which then shows the dialog).
// A restored row gets its DownloadWidget only when it comes into view, so the dialog costs what it shows, not what
// the history holds; a row of a download of this run has its widget from the start.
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
    // Every row's widget, in list order. A restored row that has none yet gets it here, so this costs what the
    // rows cost: the dialog itself never calls it.
    QList<DownloadWidget *> downloadWidgets() const;
    // True while a running row follows the engine download with this id: a second request for it is the engine
    // restarting a broken download, which download() hands to that row, so the hand-off asks the user nothing.
    bool hasRunningDownload(quint32 id) const;

    // The address that the history keeps for a download: a data: address (its body is the file itself) or a
    // blob: address (an object that lives as long as its page) as its scheme and media type only, any other one
    // cut to at most DownloadConstants::kMaxHistoryUrlBytes of its encoded form. mimeType stands in for a blob's type.
    static QUrl historyUrl(const QUrl &url, const QString &mimeType = QString());

public slots:
    // Takes ownership of the item through a new row and shows the dialog. Precondition: the item is not accepted.
    void download(QWebEngineDownloadItem *download);
    void cleanup();

private slots:
    void save();
    void updateRow();

private:
    friend class DownloadModel;

    // One row of the list. A row restored from the history is only its address and location until it comes into
    // view; from then on, and for every download of this run, its widget holds the row's state.
    struct Row
    {
        DownloadWidget *widget = nullptr;
        // encodedHistoryUrl(): what the store keeps, and cheaper to hold and to write than a QUrl.
        QByteArray historyUrl;
        QString location; // while there is no widget
    };

    // historyUrl() as the store keeps it (QUrl::toEncoded(), a null array for an invalid address).
    static QByteArray encodedHistoryUrl(const QUrl &url, const QString &mimeType);
    void addDownloadWidget(DownloadWidget *widget, const QString &mimeType);
    // Appends rows in list order and shows the dialog; rows with a widget get it placed at once.
    void addRows(const QVector<Row> &rows);
    DownloadWidget *widgetOfRow(int row);
    void placeWidget(int row);
    // Gives a widget to every row that the view shows; called whenever the rows in view may have changed.
    void showRowsInView();
    bool isFinishedOk(int row) const;
    int rowOf(const DownloadWidget *widget) const;
    void updateItemCountText();
    void updateCleanupButton();
    // Writes the history's keys through a store with QSettings' setValue, remove and contains.
    template<class Store> void writeHistory(Store &store) const;
    // Reads the store into QSettings' cache again, on a worker thread, after a save that bypassed it.
    static void refreshOpenStore();
    // At exit(): writes the live manager's pending changes, which no destructor will.
    static void saveBeforeExit();
    void loadSettings();

    QString m_downloadText;
    QString m_openPathText;
    std::string m_language;
    AutoSaver *m_autoSaver;
    DownloadModel *m_model;
    QFileIconProvider *m_iconProvider = nullptr;
    QVector<Row> m_rows;
    RemovePolicy m_removePolicy = Never;
    QPixmap m_standardFileIcon;
    // Holds the store open while the dialog lives: Qt forgets a store of more than some hundred keys as soon as
    // no QSettings uses it, and each row's look-up of its download folder would read and parse the whole file
    // again. A change on disk is still read, since each QSettings compares the file's size and time.
    QSettings m_openStore;
    // Files that QSettings reads keys from when the store lacks them; see save().
    QStringList m_fallbackStoreFiles;
    bool m_closing = false;
    bool m_showingRows = false;
    bool m_showRowsAgain = false;
};
