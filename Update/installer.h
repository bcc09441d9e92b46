#pragma once

#include <string>

// The installation by the client's installer, shared by the pending and the checking road.

// The check that an installer file may run: its appended signature verifies against the system trust store
// with the code-signing usage. why, when given, receives the verifier's reason for a refusal.
bool VerifyInstallerSignature(const std::wstring &path, std::string *why = nullptr);

// Verifies the installer in the download folder once more right before it runs (it lay on disk while the user
// decided) and, when it passes, ends every process of this user that runs the installed client and waits until
// they are gone, holds the installation mutex while the installer runs hidden with "/S", then deletes the
// installer and starts the client from the install folder. A failing installer is deleted and nothing else
// happens; while a client is still running nothing is installed and the installer stays for the next start.
// True when the installation mutex was obtained. report, when given, receives the run's line: why nothing was
// installed or why the installer failed, or, after an installer that exited with status 0, "installed", the
// version the install folder's client now carries and where the installer came from (origin, for example
// "from <address>").
bool InstallBySetup(std::string *report, const std::string &origin);
