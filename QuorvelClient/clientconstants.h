#pragma once

// Names, hosts, file names, intervals and texts that more than one part of the client shares: one constant, one place.
namespace quorvel {

// Hosts of the vendor's servers. Every one lies under the reserved example domain so that nothing built-in can ever
// reach a real machine; a deployment sets start_url in the INI file.
inline constexpr const wchar_t *kDefaultStartUrl = L"http://agent.quorvel.example";
inline constexpr const char *kHelpHost = "help.quorvel.example";
inline constexpr const char *kHelpPath = "/cs/start";
inline constexpr const char *kUsageHost = "stats.quorvel.example";

// The WeChat official-accounts root page, which the main view refuses and opens in a window of its own.
inline constexpr const char *kWeChatRootUrl = "https://mp.weixin.qq.com/";

// The built-in version text of the about box and the usage events; the executable's own file version is a separate
// value carried in its ELF note.
inline constexpr const char *kVersionText = "2.0.2017.09261";

// Options file beside the executable, and its two sections.
inline constexpr const wchar_t *kIniFileName = L"quorvel.ini";
inline constexpr const wchar_t *kIniSectionSetting = L"setting";
inline constexpr const wchar_t *kIniSectionLogins = L"data_one";

// Shipped default of the saved-login scramble key; an installation overrides it with `scramble_key` in the
// setting section (seven lower-case letters). Values saved under one key read back only under that key.
inline constexpr const wchar_t *kDefaultScrambleKey = L"tarvink";

// Single-instance lock of the client.
inline constexpr const wchar_t *kClientMutexName = L"QuorvelClient";

// Programs beside the client (each name gets platform::kExecutableSuffix) and the updater copy's folder under the
// private temporary folder.
inline constexpr const wchar_t *kUpdaterName = L"update";
inline constexpr const wchar_t *kUpdaterCopyFolder = L"vasko_kit";
inline constexpr const wchar_t *kScreenshotToolName = L"Glimra";
inline constexpr const wchar_t *kDevToolsName = L"PalvoraDevTools";

// Timers of the main window.
inline constexpr int kFlashIntervalMs = 500;
inline constexpr int kPopupHideDelayMs = 10000;
inline constexpr int kExitDelayMs = 500;

// Main window geometry.
inline constexpr int kMainWindowWidth = 1024;
inline constexpr int kMainWindowHeight = 700;
inline constexpr int kMenuBarHeight = 25;

// Log file: name under the application-data folder, size limit, line layout.
inline constexpr const wchar_t *kLogNamePrefix = L"Log/QuorvelClient";
inline constexpr const wchar_t *kLogTimeFormat = L"%Y-%m-%d-%H-%M-%S";
inline constexpr const wchar_t *kLogNameSuffix = L".log";
inline constexpr long kLogMaxFileSize = 52428800;
inline constexpr const wchar_t *kLogPattern = L"%D{%Y-%m-%d %H:%M:%S:%q} [%C:%i:%t] %p %m %n";
inline constexpr const wchar_t *kLogFailedText = L"日志启动失败";
inline constexpr const wchar_t *kLogFailedCaption = L"提示";

// Titles of the main window, the about box and the secondary windows: Chinese for the language code "zh" alone.
inline constexpr const wchar_t *kLanguageChinese = L"zh";
inline constexpr const char *kWindowTitleChinese = "Quorvel 岚舟";
inline constexpr const char *kWindowTitleEnglish = "QuorvelClient";

} // namespace quorvel
