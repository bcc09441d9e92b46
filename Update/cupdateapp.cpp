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
    if (!m_instanceMutex.create(kUpdateMutexName) && m_instanceMutex.alreadyExisted())
        return true;

    const std::wstring setupPath = GetSetupPath();
    if (!setupPath.empty() && platform::fileExists(setupPath)) {
        if (!VerifyInstallerSignature(setupPath)) {
            platform::deleteFile(setupPath);
            return false;
        }
        if (AskYesNo(kPendingPromptCaption, kPendingPromptText, nullptr))
            InstallBySetup();
        return false;
    }

    if (!IsDailyCheckDue())
        return true;

    CUpdateDlg dialog;
    dialog.OnInitDialog();
    exec();
    return false;
}
