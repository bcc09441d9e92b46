#pragma once

// Names and timings that the download manager's classes share.
namespace DownloadConstants {

// The settings store that holds the download history (user scope).
constexpr const char *kSettingsOrganisation = "Quorvel";
constexpr const char *kSettingsApplication = "QuorvelClient";
constexpr const char *kSettingsGroup = "downloadmanager";

constexpr const char *kKeyRemovePolicy = "removeDownloadsPolicy";
constexpr const char *kKeySize = "size";
constexpr const char *kKeyDownloadDirectory = "downloadDirectory";
constexpr const char *kRowPrefix = "download_%1_";
constexpr const char *kRowUrl = "url";
constexpr const char *kRowLocation = "location";
constexpr const char *kRowDone = "done";
// The longest address, in bytes of its encoded form, that the history keeps for a row.
constexpr int kMaxHistoryUrlBytes = 8192;

constexpr int kSaveDelayMs = 3000;
constexpr int kMaxPendingAgeMs = 15000;

constexpr int kFileIconSize = 48;

} // namespace DownloadConstants
