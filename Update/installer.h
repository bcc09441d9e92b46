#pragma once

#include <string>

// The installation by the client's installer, shared by the pending and the checking road.

// The check that an installer file may run: its appended signature verifies against the system trust store
// with the code-signing usage. why, when given, receives the verifier's reason for a refusal.
bool VerifyInstallerSignature(const std::wstring &path, std::string *why = nullptr);

// How an installation ended, and the run's line that says so.
struct InstallOutcome
{
    enum class Result {
        NotRun, // refused, or a client still running: nothing was installed
        Failed, // the installer did not start or did not exit with status 0
        Unfinished, // the installer ran, but without the installation lock nothing after it was done
        Installed, // status 0 and the client's version changed
        VersionUnchanged, // status 0, but the client carries the version it had before
    };
    Result result = Result::NotRun;
    // For ReportRunEnd: why nothing was installed, why the installer failed, or what it installed.
    std::string report;
};

// Verifies the installer in the download folder once more right before it runs (it lay on disk while the user
// decided) and, when it passes, ends every process of this user that runs the installed client and waits until
// they are gone, holds the installation mutex while the installer runs hidden with "/S", then deletes the
// installer and starts the client from the install folder. A failing installer is deleted and nothing else
// happens; while a client is still running nothing is installed and the installer stays for the next start.
// After an installer that exited with status 0 the report names the version the install folder's client now
// carries and where the installer came from (origin, for example "from <address>"), or says that the version stayed
// what it was.
InstallOutcome InstallBySetup(const std::string &origin);
