#include "installer.h"

#include "updateconstants.h"
#include "updatehelpers.h"

#include "platform/codesign.h"
#include "platform/filemode.h"
#include "platform/namedmutex.h"
#include "platform/paths.h"

#include <vector>

using namespace update;

bool VerifyInstallerSignature(const std::wstring &path, std::string *why)
{
    if (path.empty()) {
        if (why)
            *why = "no file";
        return false;
    }
    return platform::verifySignedFile(path, why);
}

bool InstallBySetup(std::string *failure)
{
    std::string ignored;
    std::string &why = failure ? *failure : ignored;
    why.clear();
    const std::wstring setupPath = GetSetupPath();
    const std::string shownSetup = UnicodeToAnsi(setupPath);
    std::string refusal;
    if (!VerifyInstallerSignature(setupPath, &refusal)) {
        platform::deleteFile(setupPath);
        why = "nothing installed: the installer " + shownSetup + " was refused and deleted: " + refusal;
        return false;
    }

    // Only the install folder's own client: a namesake elsewhere (another installation, a developer's build) is
    // no process of this installation. The installer replaces the client's files, so it never runs while one of
    // them still runs that client.
    std::vector<int> stillRunning;
    KillProcessByExecutable(GetClientExePath(), &stillRunning);
    if (!stillRunning.empty()) {
        why = "nothing installed: the client " + UnicodeToAnsi(GetClientExePath()) + " (PID "
            + std::to_string(stillRunning.front())
            + ") is still running after SIGTERM and SIGKILL; the installer was not run and stays for the next start";
        return false;
    }

    // A name that another process holds still counts as obtained (the installer is started either way): only a
    // name that could not be made at all stops the clean-up below.
    platform::NamedMutex installMutex;
    const bool obtained = installMutex.create(kInstallMutexName) || installMutex.alreadyExisted();

    // A downloaded file carries no permission to run here.
    platform::makeExecutable(setupPath);
    std::string installerFailure;
    StartProcess(setupPath, kSetupParameters, true, true, &installerFailure);
    if (!installerFailure.empty())
        why = "installation failed: the installer " + shownSetup + " " + installerFailure;

    if (!obtained) {
        if (why.empty())
            why = "installation unfinished: the installation lock could not be made";
        why += "; the installer stays and the client was not started";
        return false;
    }
    installMutex.close();
    // Also after a failed installer: run again at every start it would fail again; the next check fetches it anew.
    platform::deleteFile(setupPath);
    const std::wstring client = GetClientExePath();
    if (!client.empty())
        StartProcess(client, std::wstring(), false, false);
    if (!why.empty())
        why += "; the client was started again";
    return true;
}
