/*
 * Drives a checking run as an HTTP request manager. OnInitDialog queues the manifest request.
 * OnRequestFinished sends the manifest reply to ProcessManifest, which selects the applicable
 * entries and queues one download each. It sends each selected download to OnDownloadFinished,
 * which verifies the installer, asks once all downloads are in, and installs. OnRequestSent ends
 * the run for a tracked request that got no response. Every exit goes through EndRun, whose
 * m_ending flag makes later callbacks change nothing.
 */
#include "cupdatedlg.h"

#include "installer.h"
#include "updateconstants.h"
#include "updatehelpers.h"

#include "platform/paths.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdlib>

using namespace update;

CUpdateDlg::CUpdateDlg(QWidget *parent)
    : QDialog(nullptr)
{
    (void)parent; // the dialog is always built without a parent
    // Said at once and once a run: without it the built-in host's "not found" would seem to be the test server's.
    std::string notTaken;
    // Read once here, so the whole run asks one manifest address.
    m_manifestUrl = ManifestUrl(&notTaken);
    if (!notTaken.empty())
        ReportNotice(notTaken);
    setWindowTitle(QStringLiteral("Update"));
}

CUpdateDlg::~CUpdateDlg() = default;

namespace {

bool isLoopbackUrl(const QUrl &url)
{
    const QHostAddress host(url.host());
    return url.host() == QLatin1String("localhost") || (!host.isNull() && host.isLoopback());
}

// The tests' shorter time-outs, for loopback requests only.
void applyTestTimeouts(FCHttpRequestHeader &header)
{
    const char *value = std::getenv(kTimeoutTestVariable);
    // Requests to hosts other than loopback keep their time-outs even when the variable is set.
    if (!value || !isLoopbackUrl(QUrl(header.m_url)))
        return;
    bool ok = false;
    const int ms = QByteArray(value).toInt(&ok);
    // A non-numeric, zero or negative value changes nothing.
    if (!ok || ms <= 0)
        return;
    // Limits are only lowered: with 500 set, a 30000 ms window becomes 500 and a 100 ms one stays
    // 100; a total time-out that is not positive stays as it is.
    header.m_stallWindowMs = std::min(header.m_stallWindowMs, ms);
    if (header.m_totalTimeoutMs > 0)
        header.m_totalTimeoutMs = std::min(header.m_totalTimeoutMs, ms);
}

} // namespace

std::wstring CUpdateDlg::ManifestUrl(std::string *notTaken)
{
    QString base = QString::fromLatin1(kManifestBase);
    const char *test = std::getenv(kManifestBaseTestVariable);
    // An unset or empty variable keeps the built-in base without a notice.
    if (test && *test) {
        const QUrl url(QString::fromUtf8(test), QUrl::StrictMode);
        std::string why;
        if (!url.isValid() || url.host().isEmpty())
            why = "it is not an address with a host";
        else if (url.scheme() != QLatin1String("http"))
            why = "its scheme is " + (url.scheme().isEmpty() ? std::string("missing") : url.scheme().toStdString())
                + ", not http";
        else if (!isLoopbackUrl(url))
            why = "its host " + url.host().toStdString() + " is not a loopback address or localhost";
        else if (url.port() < 0)
            why = "it names no port";
        if (why.empty())
            base = url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
        else if (notTaken)
            *notTaken = std::string(kManifestBaseTestVariable) + " " + QuoteForReport(test) + " is not taken: " + why
                + " (it takes http:// with 127.0.0.1, another loopback address or localhost, a port and optionally a "
                  "path); the manifest is asked of "
                + kManifestBase;
    }
    return (base + QString::fromLatin1(kManifestPath)).toStdWString();
}

std::string CUpdateDlg::ShownUrl(const std::string &url)
{
    // An installer's address may carry a token in its query or user information; the rest says where it is.
    return QUrl(QString::fromStdString(url))
        .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toStdString();
}

std::string CUpdateDlg::DescribeUnknownInstallation(const VersionNumber &installed, const UpdateItem &entry)
{
    // A version other than the default one was read, so only the entry's range is left to explain.
    // Otherwise the checks below go from the missing setting to the missing client to the missing
    // note.
    if (!(installed == VersionNumber()))
        return DescribeNotApplicable(entry, installed);
    if (GetInstallDir().empty())
        return "no Install_Dir in " + SettingsFilePath() + ", so the installed version is unknown";
    const std::wstring client = GetClientExePath();
    if (!platform::fileExists(client))
        return "no client at " + UnicodeToAnsi(client) + " (Install_Dir in " + SettingsFilePath() + ")";
    return UnicodeToAnsi(client) + " carries no version note, so the installed version is unknown";
}

std::wstring CUpdateDlg::DownloadTarget(const UpdateItem &entry)
{
    const std::wstring folder = GetDownloadFolder();
    // An empty result makes OnDownloadFinished end the run.
    if (folder.empty() || !IsPlainFileName(entry.file))
        return std::wstring();
    const std::wstring file = AnsiToUnicode(entry.file);
    // A name equal to kSetupFileName apart from ASCII letter case is replaced by kSetupFileName
    // itself; other names keep their spelling.
    return folder + L"/" + (ToLowerAscii(file) == ToLowerAscii(kSetupFileName) ? kSetupFileName : file);
}

bool CUpdateDlg::OnInitDialog()
{
    if (!RequestManifest())
        EndRun("nothing installed: the manifest request could not be started");
    return true;
}

bool CUpdateDlg::RequestManifest()
{
    FCHttpRequestHeader header;
    header.m_url = QString::fromStdWString(m_manifestUrl);
    header.m_headers = QString::fromLatin1(kExtraHeaders);
    header.m_body = QByteArray::fromStdString(UnicodeToAnsi(ReadLocalListToken()));
    header.m_maxReplyBytes = kMaxManifestBytes;
    header.m_totalTimeoutMs = kManifestTimeoutMs;
    applyTestTimeouts(header);
    // Kept so that callbacks can tell the manifest reply from the downloads.
    m_manifestTaskId = AddRequest(header);
    return true;
}

void CUpdateDlg::OnRequestSent(FCHttpRequest &request)
{
    // A response arrived, so OnRequestFinished deals with it; only requests without one are
    // handled here.
    if (request.GetResponseInfo().m_statusCode != 0)
        return;
    const int taskId = request.GetTaskId();
    const std::string why = DescribeFailedRequest(request); // the request is gone once deleted
    DeleteRequest(taskId);
    // A request that got no response ends the run, as any other failed request does.
    if (taskId == m_manifestTaskId || IsSelectedTask(taskId))
        EndRun(why);
}

void CUpdateDlg::OnRequestFinished(FCHttpRequest &request)
{
    const FCHttpResponseInfo &info = request.GetResponseInfo();
    const int taskId = request.GetTaskId();
    // Success needs status 200 and a complete body: with Content-Length 1000, 1000 bytes received
    // pass and 999 fail; without a length, the final read must have gone well.
    const bool succeeded = info.m_statusCode == 200
        && (info.m_contentLength != 0 ? request.GetReceivedByteCount() == info.m_contentLength : info.m_finalReadOk);
    QByteArray body;
    request.PopReceivedData(body);
    if (m_ending)
        return;

    if (taskId == m_manifestTaskId) {
        if (succeeded)
            ProcessManifest(body);
        else
            EndRun(DescribeFailedRequest(request));
    }
    // Checked again because the manifest branch above may just have ended the run.
    if (!m_ending && IsSelectedTask(taskId)) {
        if (succeeded)
            OnDownloadFinished(request, taskId);
        else
            EndRun(DescribeFailedRequest(request));
    }
}

bool CUpdateDlg::ProcessManifest(const QByteArray &body)
{
    const std::string text = body.toStdString();
    const std::vector<UpdateItem> entries = UpdateItemsFromJson(text);
    // Kept for OnDownloadFinished, which installs by setup only when it is set.
    m_setupOnly = IsSetupOnly(entries);
    if (!m_setupOnly) {
        // Multi-file updates by copying are not built: such a manifest ends the run without downloads.
        EndRun("nothing installed: " + DescribeNotSetupOnly(text, entries));
        return true;
    }

    const VersionNumber installed = GetInstalledVersion(UnicodeToAnsi(kClientExeName));
    for (const UpdateItem &entry : SelectApplicableItems(entries, installed))
        m_selected.push_back(entry);
    if (m_selected.empty()) {
        EndRun("nothing installed: " + DescribeUnknownInstallation(installed, entries.front()));
        return true;
    }
    // The selection holds plain names only, so with the folder in place every entry has a target.
    const std::wstring folder = GetDownloadFolder();
    // An empty folder path is reported as the missing temporary folder; any other failure is
    // reported with the path.
    if (!CreateFolderTree(folder)) {
        EndRun(folder.empty() ? "nothing installed: there is no private temporary folder for the download"
                              : "nothing installed: cannot create the download folder " + UnicodeToAnsi(folder));
        return true;
    }
    for (UpdateItem &entry : m_selected)
        entry.task_id = RequestDownload(entry.url, DownloadTarget(entry));
    return true;
}

int CUpdateDlg::RequestDownload(const std::string &url, const std::wstring &target)
{
    FCHttpRequestHeader header;
    header.m_url = QString::fromStdWString(AnsiToUnicode(url));
    header.m_headers = QString::fromLatin1(kExtraHeaders);
    header.m_maxReplyBytes = kMaxInstallerBytes;
    header.m_saveToFile = QString::fromStdWString(target);
    applyTestTimeouts(header);
    return AddRequest(header);
}

bool CUpdateDlg::OnDownloadFinished(FCHttpRequest &request, int taskId)
{
    // Copied, so it stays usable while m_selected is changed below.
    const UpdateItem entry = FindItemByTask(taskId);
    const std::wstring target = DownloadTarget(entry);
    // The commit is tried only when there is a target; either failure ends the run.
    if (target.empty() || !request.CommitSavedFile()) {
        EndRun("nothing installed: cannot save the download to " + UnicodeToAnsi(target));
        return true;
    }

    if (ToLowerAscii(AnsiToUnicode(entry.file)) == ToLowerAscii(kSetupFileName)) {
        std::string why;
        // A refused installer is deleted at once so it is not left for the pending path at the
        // next start.
        if (!VerifyInstallerSignature(target, &why)) {
            platform::deleteFile(target);
            EndRun("nothing installed: the installer from " + ShownUrl(entry.url) + " was refused and deleted: " + why);
            return true;
        }
    }

    for (UpdateItem &item : m_selected) {
        if (item.task_id == taskId) {
            item.downloaded = true;
            break;
        }
    }

    // With one selected entry this holds after its first successful download; with several, after
    // the last.
    if (AllDownloaded()) {
        std::string why;
        // A declined prompt leaves the installer on disk, where CUpdateApp::InitInstance offers it
        // at the next start.
        if (!AskYesNo(kCheckPromptCaption, kCheckPromptText, this))
            why = "nothing installed: declined; the installer stays for the next start";
        else if (m_setupOnly)
            why = InstallBySetup("from " + ShownUrl(entry.url)).report;
        // Rewritten also after a failed installer: the list records the versions the install folder holds now,
        // read from its files, which is what the next manifest request must tell the server.
        SaveLocalUpdateList();
        EndRun(why);
    }
    return true;
}

bool CUpdateDlg::IsSelectedTask(int taskId) const
{
    for (const UpdateItem &item : m_selected) {
        if (item.task_id == taskId)
            return true;
    }
    return false;
}

UpdateItem CUpdateDlg::FindItemByTask(int taskId) const
{
    for (const UpdateItem &item : m_selected) {
        if (item.task_id == taskId)
            return item;
    }
    // A task id that matches nothing gives a default-constructed UpdateItem instead of a failure.
    return UpdateItem();
}

bool CUpdateDlg::AllDownloaded() const
{
    for (const UpdateItem &item : m_selected) {
        if (!item.downloaded)
            return false;
    }
    // An empty selection counts as all downloaded; ProcessManifest ends the run before any
    // downloads in that case.
    return true;
}

std::string CUpdateDlg::DescribeFailedRequest(const FCHttpRequest &request) const
{
    const int taskId = request.GetTaskId();
    // The manifest URL is shown whole; an installer's goes through ShownUrl so its query and user
    // information stay out of reports.
    const std::string what = taskId == m_manifestTaskId ? "the manifest " + UnicodeToAnsi(m_manifestUrl)
                                                        : "the installer " + ShownUrl(FindItemByTask(taskId).url);
    const FCHttpResponseInfo &info = request.GetResponseInfo();
    const std::string error = request.GetErrorText().toStdString();
    std::string why;
    // Status 0 with the error text "timeout" gives "no response: timeout"; 404 gives "HTTP status
    // 404"; 200 without error text gives "reading the reply failed".
    if (info.m_statusCode == 0)
        why = "no response" + (error.empty() ? std::string() : ": " + error);
    else if (info.m_statusCode != 200)
        // A redirect not followed says why; other statuses speak for themselves.
        why = "HTTP status " + std::to_string(info.m_statusCode)
            + (info.m_statusCode / 100 == 3 && !error.empty() ? ": " + error : std::string());
    else
        why = error.empty() ? std::string("reading the reply failed") : error;
    return "nothing installed: " + what + ": " + why;
}

void CUpdateDlg::EndRun(const std::string &reason)
{
    // Only the first call reports, waits and posts the quit, however many failing callbacks
    // follow.
    if (m_ending)
        return;
    m_ending = true;
    if (!reason.empty())
        ReportRunEnd(reason);
    // The run blocks here, as it always has: the restarted client finds this updater still holding its name.
    QThread::msleep(kEndWaitMs);
    // Queued, so quit reaches the application through its event loop after this callback returns
    // and ends the exec in CUpdateApp::InitInstance.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}
