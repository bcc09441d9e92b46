#pragma once

#include <string>

// The installation by the client's installer, shared by the pending and the checking road.

// The check that an installer file may run: its appended signature verifies against the system trust store
// with the code-signing usage.
bool VerifyInstallerSignature(const std::wstring &path);

// Verifies the installer in the download folder once more right before it runs (it lay on disk while the user
// decided) and, when it passes, ends every process of this user that runs the installed client, holds the installation
// mutex while the installer runs hidden with "/S", then deletes the installer and starts the client from the install
// folder. A failing installer is deleted and nothing else happens. True when the installation mutex was obtained.
bool InstallBySetup();
