#pragma once

#include <string>

// Folders the programs were written to find through the system: where the running executable lives,
// the user's temporary folder and the application-data folder.
namespace platform {

// Executables carry no suffix on this platform; appended to every executable name so the names stay one text.
inline constexpr const wchar_t *kExecutableSuffix = L"";

// Full path of the running executable.
std::wstring executablePath();

// Folder of the running executable, without a trailing "/".
std::wstring executableFolder();

// The user's private temporary folder ($XDG_CACHE_HOME/tmp/, default ~/.cache/tmp/), created with mode 0700
// when missing, always with a trailing "/". Not the shared /tmp: another user could plant files there that we run.
// Empty when it cannot be created or is not a folder owned by this user.
std::wstring privateTempFolder();

// The application-data folder ($XDG_DATA_HOME, default ~/.local/share), without a trailing "/".
std::wstring appDataFolder();

// The folders of the lock files (see NamedMutex). Two starts of this user with the same HOME always meet in the
// first, whatever XDG_CACHE_HOME or XDG_RUNTIME_DIR say and whether the login session's folder exists at one start
// and not at the other; the second lets starts with different HOMEs of the same login session meet as well.
// The lock folder that HOME alone decides: $HOME/.cache/tmp (the user's home of the password database when HOME is
// unset or relative), created with mode 0700 when missing, without a trailing "/". Empty when it cannot be created
// or is not a real folder of this user that no one else may write into; *failure then says which folder and why.
std::wstring homeLockFolder(std::string *failure = nullptr);
// The login session's folder /run/user/<uid> when it is this user's own real folder of mode 0700, else empty:
// anything else there could have been planted by someone else.
std::wstring sessionLockFolder();

bool fileExists(const std::wstring &path);
bool folderExists(const std::wstring &path);

// Creates the folder and each missing folder above it, each created one readable and writable by its owner only
// (0700), as configuration kept there may hold secrets; folders that exist stay as they are. True when the folder
// exists afterwards.
bool createPrivateFolders(const std::wstring &path);

// Creates one folder level; true when it was created. False when it already exists or its parent is missing,
// as CreateDirectory does.
bool createDirectory(const std::wstring &path);

// Copies a file, overwriting the target; true on success.
bool copyFile(const std::wstring &from, const std::wstring &to);

bool deleteFile(const std::wstring &path);

// Conversions between the wide texts of the programs and the UTF-8 file names of this platform.
std::string toNativePath(const std::wstring &path);
std::wstring fromNativePath(const std::string &path);

} // namespace platform
