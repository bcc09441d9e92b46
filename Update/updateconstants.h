#pragma once

#include "platform/paths.h"

#include <QString>
#include <QtGlobal>

#include <string>

// Names, texts and times of the update run, in one place.
namespace update {

inline const std::wstring kUpdateMutexName = L"quorvel_update_{31D3DAD8-1987-43E3-A381-DF8817B89C97}";
inline const std::wstring kInstallMutexName = L"quorvel_client_{D64E0817-F832-44C8-9159-9ACB2A61D333}";

inline const std::wstring kClientExeName = std::wstring(L"QuorvelClient") + platform::kExecutableSuffix;
inline const std::wstring kUpdaterExeName = std::wstring(L"update") + platform::kExecutableSuffix;
inline const std::wstring kSetupFileName = std::wstring(L"QuorvelClientSetup") + platform::kExecutableSuffix;
inline const std::wstring kSetupParameters = L"/S";
inline const std::wstring kDownloadFolderName = L"quorvel";
inline const std::wstring kLocalListName = L"update.json";

// The user's settings that the client and the updater share: QSettings("Quorvel", "Client"), that is
// ~/.config/Quorvel/Client.conf.
inline constexpr const char kSettingsOrganisation[] = "Quorvel";
inline constexpr const char kSettingsApplication[] = "Client";
inline constexpr const char kInstallDirKey[] = "Install_Dir";
inline constexpr const char kLastCheckTimeKey[] = "last_check_time";

inline constexpr const char kManifestBase[] = "http://download.quorvel.example";
inline constexpr const char kManifestPath[] = "/downloads/vemo/quorvelClient.json";
// For tests only: when this environment variable names a loopback server ("http://127.0.0.1:PORT", optionally
// with a path prefix), the manifest is fetched from there, below that prefix, instead of from the vendor's host. Any
// other value is ignored, so it cannot send a real installation elsewhere.
inline constexpr const char kManifestBaseTestVariable[] = "QUORVEL_UPDATE_MANIFEST_BASE";

inline constexpr const char kExtraHeaders[] = "Accept: */*\r\n";

// The manifest is a short list; a longer reply is no manifest of ours. It is held in memory; an installer is
// written to disk as it arrives, so its limit only bounds the disk a broken server can fill.
inline constexpr qint64 kMaxManifestBytes = 1024 * 1024;
inline constexpr qint64 kMaxInstallerBytes = qint64(1024) * 1024 * 1024;
// A manifest that has not fully arrived by then never will; an installer may take longer on a slow line, as
// long as it keeps coming (the kit's stall rule: kMinBytesPerStallWindow in every kStallWindowMs).
inline constexpr int kManifestTimeoutMs = 60 * 1000;
// For tests only: a number of milliseconds that replaces both the stall window and the manifest's time-out
// when shorter, for requests to a loopback address alone, so that a real server is always given the full time.
inline constexpr const char kTimeoutTestVariable[] = "QUORVEL_UPDATE_TEST_TIMEOUT_MS";

inline constexpr int kDailyCheckSeconds = 86400;
inline constexpr unsigned long kEndWaitMs = 10000;
// How long a client has, after SIGTERM, to save its downloads and history and end before it is killed; the
// installer never runs while it is still there.
inline constexpr int kClientEndGraceMs = 10000;

inline const QString kPendingPromptCaption = QString::fromUtf8("客户升级提示");
inline const QString kPendingPromptText = QString::fromUtf8("岚舟客户端有新版本,点击按钮确定进行升级");
inline const QString kCheckPromptCaption = QString::fromUtf8("客户端升级提示");
inline const QString kCheckPromptText = QString::fromUtf8("岚舟客户端有新版本，点击按钮确定进行升级。");

} // namespace update
