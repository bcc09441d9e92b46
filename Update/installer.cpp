#include "installer.h"

#include "updateconstants.h"
#include "updatehelpers.h"
#include "updatelists.h"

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
    return platform::verifySignedFile(platform::toNativePath(path), why);
}

InstallOutcome InstallBySetup(const std::string &origin)
{
    InstallOutcome outcome;
    std::string &why = outcome.report;
    const std::wstring setupPath = GetSetupPath();
    const std::string shownSetup = UnicodeToAnsi(setupPath);
    std::string refusal;
    if (!VerifyInstallerSignature(setupPath, &refusal)) {
        platform::deleteFile(setupPath);
        why = "nothing installed: the installer " + shownSetup + " was refused and deleted: " + refusal;
        return outcome;
    }

    // Only the install folder's own client: a namesake elsewhere (another installation, a developer's build) is
    // no process of this installation. The installer replaces the client's files, so it never runs while one of
    // them still runs that client.
    const std::string shownClient = UnicodeToAnsi(GetClientExePath());
    std::vector<int> stillRunning;
    std::vector<int> startedMeanwhile;
    KillProcessByExecutable(GetClientExePath(), &stillRunning, &startedMeanwhile);
    if (!stillRunning.empty() || !startedMeanwhile.empty()) {
        why = "nothing installed: the client " + shownClient
            + (!stillRunning.empty()
                    ? " (PID " + std::to_string(stillRunning.front()) + ") is still running after SIGTERM and SIGKILL"
                    : " (PID " + std::to_string(startedMeanwhile.front())
                        + ") started while the running ones were being ended")
            + "; the installer was not run and stays for the next start";
        return outcome;
    }

    // A name that another process holds still counts as obtained (the installer is started either way): only a
    // name that could not be made at all stops the clean-up below.
    platform::NamedMutex installMutex;
    const bool obtained = installMutex.create(kInstallMutexName) || installMutex.alreadyExisted();

    // What the client carried before, so that an installer that changed nothing is not reported as an update.
    const VersionNumber before = GetInstalledVersion(UnicodeToAnsi(kClientExeName));
    // A downloaded file carries no permission to run here.
    platform::makeExecutable(setupPath);
    std::string installerFailure;
    StartProcess(setupPath, kSetupParameters, true, true, &installerFailure);
    outcome.result = InstallOutcome::Result::Failed;
    if (!installerFailure.empty())
        why = "installation failed: the installer " + shownSetup + " " + installerFailure;

    if (!obtained) {
        if (why.empty()) {
            outcome.result = InstallOutcome::Result::Unfinished;
            why = "installation unfinished: the installation lock could not be made";
        }
        why += "; the installer stays and the client was not started";
        return outcome;
    }
    installMutex.close();
    // Also after a failed installer: run again at every start it would fail again; the next check fetches it anew.
    platform::deleteFile(setupPath);
    const std::wstring client = GetClientExePath();
    std::string clientFailure;
    if (client.empty()) {
        clientFailure = "no client was started: there is no Install_Dir in " + SettingsFilePath();
    } else {
        StartProcess(client, std::wstring(), false, false, &clientFailure);
        if (!clientFailure.empty())
            clientFailure = "the client " + shownClient + " " + clientFailure;
    }
    if (installerFailure.empty()) {
        // The success says so, in words that tell it from a warning; the version is what the installer left. An
        // installer that left the version as it was changed nothing the next check can see: it is offered again.
        const VersionNumber installed = GetInstalledVersion(UnicodeToAnsi(kClientExeName));
        const std::string installer = UnicodeToAnsi(kSetupFileName) + " " + origin;
        if (installed == before) {
            outcome.result = InstallOutcome::Result::VersionUnchanged;
            why = "installer ran, version unchanged: " + installer + " exited with status 0 and the client's version "
                + "stayed " + (installed == VersionNumber() ? "unknown (no version note)" : FormatVersion(installed))
                + "; the next check offers it again";
        } else {
            outcome.result = InstallOutcome::Result::Installed;
            why = "installed "
                + (installed == VersionNumber() ? "a client without a version note" : FormatVersion(installed)) + " ("
                + installer + ")";
        }
        if (!clientFailure.empty())
            why += "; " + clientFailure;
    } else {
        why += "; " + (clientFailure.empty() ? std::string("the client was started again") : clientFailure);
    }
    return outcome;
}
