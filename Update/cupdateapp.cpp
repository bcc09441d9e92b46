/*
 * Runs one updater pass per process start. InitInstance claims a single-instance name. It then
 * handles an installer already on disk, stops at the daily gate, or runs the checking dialog until
 * the dialog posts quit. Each early exit reports its reason through ReportRunEnd.
 */
#include "cupdateapp.h"

#include "cupdatedlg.h"
#include "installer.h"
#include "updateconstants.h"
#include "updatehelpers.h"

#include "platform/paths.h"

using namespace update;

CUpdateApp::CUpdateApp(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // The prompts are the only windows; closing one must not end a run that still has work to do.
    setQuitOnLastWindowClosed(false);
}

CUpdateApp::~CUpdateApp() = default;

bool CUpdateApp::InitInstance()
{
    // Only a name that already existed means another updater; any other creation failure lets the
    // run go on without the name.
    if (!m_instanceMutex.create(kUpdateMutexName) && m_instanceMutex.alreadyExisted()) {
        // The usual case: the client that an installation started again meets the updater that installed it,
        // still in its last wait.
        const pid_t holder = m_instanceMutex.holderPid();
        ReportRunEnd(std::string("another updater is running")
            + (holder > 0 ? " (PID " + std::to_string(holder) + ")" : std::string()) + "; it ends by itself");
        return true;
    }

    const std::wstring setupPath = GetSetupPath();
    // A pending installer takes the place of a check: this branch ends the run without asking the
    // server.
    if (!setupPath.empty() && platform::fileExists(setupPath)) {
        std::string why;
        if (!VerifyInstallerSignature(setupPath, &why)) {
            platform::deleteFile(setupPath);
            ReportRunEnd("nothing installed: the pending installer " + UnicodeToAnsi(setupPath)
                + " was refused and deleted: " + why);
            return false;
        }
        if (!AskYesNo(kPendingPromptCaption, kPendingPromptText, nullptr))
            ReportRunEnd("nothing installed: declined; the installer stays for the next start");
        else
            ReportRunEnd(InstallBySetup("pending in " + UnicodeToAnsi(GetDownloadFolder())).report);
        return false;
    }

    int64_t sincePrevious = 0;
    if (!IsDailyCheckDue(&sincePrevious)) {
        // A negative sincePrevious means the stored time lay ahead; -30 reads "lies 30 s in the
        // future".
        const std::string when = sincePrevious < 0
            ? " lies " + std::to_string(-sincePrevious) + " s in the future and was set to now"
            : " (the last check) is " + std::to_string(sincePrevious) + " s ago";
        ReportRunEnd("no check: last_check_time in " + SettingsFilePath() + when + "; checks are at least "
            + std::to_string(kDailyCheckSeconds) + " s apart");
        return true;
    }

    CUpdateDlg dialog;
    // OnInitDialog queues the manifest request; exec then processes the replies until EndRun posts
    // quit.
    dialog.OnInitDialog();
    exec();
    return false;
}
