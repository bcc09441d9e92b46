#pragma once

#include "updatelists.h"

#include "platform/httprequest.h"

#include <QByteArray>
#include <QDialog>

#include <list>
#include <string>

// The hidden dialog of a checking run: requests the manifest when initialised, selects the entries that apply,
// downloads the installer, asks the user and installs. It is never shown; the second prompt is its only window.
// Every path of the run ends with the 10-second wait and a posted quit of the application.
class CUpdateDlg : public QDialog, public FCHttpRequestManager
{
    Q_OBJECT
public:
    explicit CUpdateDlg(QWidget *parent = nullptr);
    ~CUpdateDlg() override;

    bool OnInitDialog();
    bool RequestManifest();
    bool ProcessManifest(const QByteArray &body);
    int RequestDownload(const std::string &url);
    bool OnDownloadFinished(const QByteArray &body, int taskId);
    bool IsSelectedTask(int taskId) const;
    UpdateItem FindItemByTask(int taskId) const;
    bool AllDownloaded() const;

    // The manifest URL: the vendor's host, or the loopback server that tests name.
    static std::wstring ManifestUrl();

protected:
    void OnRequestSent(FCHttpRequest &request) override;
    void OnRequestFinished(FCHttpRequest &request) override;

private:
    // Waits the fixed time, then posts the quit; callbacks that arrive after it change nothing.
    void EndRun();

    std::wstring m_manifestUrl;
    int m_manifestTaskId = -1;
    std::list<UpdateItem> m_selected;
    bool m_setupOnly = false;
    bool m_ending = false;
};
