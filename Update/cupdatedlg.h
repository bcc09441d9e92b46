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
    // Starts the download of url, written as it arrives to the new file target + ".part".
    int RequestDownload(const std::string &url, const std::wstring &target);
    // Moves the complete download into place and, when it is the installer and passes its check, asks the user.
    bool OnDownloadFinished(FCHttpRequest &request, int taskId);
    bool IsSelectedTask(int taskId) const;
    UpdateItem FindItemByTask(int taskId) const;
    bool AllDownloaded() const;

    // The manifest URL: the vendor's host, or the loopback server that tests name. notTaken, when given, receives
    // why a test server that is named is not taken; it stays empty otherwise.
    static std::wstring ManifestUrl(std::string *notTaken = nullptr);
    // Where an entry is saved: the installer always under its own name, whatever letter case the manifest
    // writes, so that the installation and the next start's pending test find it. Empty when there is nowhere.
    static std::wstring DownloadTarget(const UpdateItem &entry);
    // An installer's address as reports show it.
    static std::string ShownUrl(const std::string &url);
    // Why nothing applies to the installed version: no install folder, no client, no version, or the range.
    static std::string DescribeUnknownInstallation(const VersionNumber &installed, const UpdateItem &entry);

protected:
    void OnRequestSent(FCHttpRequest &request) override;
    void OnRequestFinished(FCHttpRequest &request) override;

private:
    // Reports why the run ends without an installation (nothing when reason is empty), waits the fixed time, then
    // posts the quit; callbacks that arrive after it change nothing, so a run reports one reason at most.
    void EndRun(const std::string &reason);
    // "nothing installed: " and what the failed request was and why it failed.
    std::string DescribeFailedRequest(const FCHttpRequest &request) const;

    std::wstring m_manifestUrl;
    int m_manifestTaskId = -1;
    std::list<UpdateItem> m_selected;
    bool m_setupOnly = false;
    bool m_ending = false;
};
