#include "installer.h"

#include "updateconstants.h"
#include "updatehelpers.h"

#include "platform/codesign.h"
#include "platform/filemode.h"
#include "platform/namedmutex.h"
#include "platform/paths.h"

using namespace update;

bool VerifyInstallerSignature(const std::wstring &path)
{
    return !path.empty() && platform::verifySignedFile(path);
}

bool InstallBySetup()
{
    const std::wstring setupPath = GetSetupPath();
    if (!VerifyInstallerSignature(setupPath)) {
        platform::deleteFile(setupPath);
        return false;
    }

    // Only the install folder's own client: a namesake elsewhere (another installation, a developer's build) is
    // no process of this installation.
    KillProcessByExecutable(GetClientExePath());

    // A name that another process holds still counts as obtained (the installer is started either way): only a
    // name that could not be made at all stops the clean-up below.
    platform::NamedMutex installMutex;
    const bool obtained = installMutex.create(kInstallMutexName) || installMutex.alreadyExisted();

    // A downloaded file carries no permission to run here.
    platform::makeExecutable(setupPath);
    StartProcess(setupPath, kSetupParameters, true, true);

    if (!obtained)
        return false;
    installMutex.close();
    platform::deleteFile(setupPath);
    const std::wstring client = GetClientExePath();
    if (!client.empty())
        StartProcess(client, std::wstring(), false, false);
    return true;
}
