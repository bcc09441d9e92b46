#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The data of an update run and the rules that compare versions: manifest entries, four-part versions, the
// manifest reader, the local list "update.json", the installed versions and the installer-alone test.

// One entry of the manifest or of the local list; texts are held byte for byte as given.
struct UpdateItem
{
    std::string file;
    std::string begin_version;
    std::string end_version;
    std::string url;
    int task_id = -1; // the entry's download request; -1 while there is none
    bool downloaded = false;
};

// Four unsigned 16-bit parts; all zero stands for a version that could not be read and lies below every other.
struct VersionNumber
{
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

bool operator==(const VersionNumber &a, const VersionNumber &b);
bool operator<(const VersionNumber &a, const VersionNumber &b);

// The entries of a manifest: empty when the text does not parse or is no array. Members that are not strings
// count as absent; "version" replaces "end_version".
std::vector<UpdateItem> UpdateItemsFromJson(const std::string &text);
// One compact line in the writer's member order, ended by a line feed.
std::string UpdateItemsToJson(const std::vector<UpdateItem> &items);
// Exactly one entry, naming the installer (ASCII letter case ignored).
bool IsSetupOnly(const std::vector<UpdateItem> &items);
// Why a manifest is not the installer alone, in words for the updater's report: not JSON, not an array, how many
// entries, which name. Empty when it is the installer alone.
std::string DescribeNotSetupOnly(const std::string &text, const std::vector<UpdateItem> &entries);
// Why the entry is not downloaded for the installed version: its file name, or its range beside the version,
// each bound as the manifest writes it and, when it is no four-part version, as it reads. Empty when it applies.
std::string DescribeNotApplicable(const UpdateItem &entry, const VersionNumber &installed);
// A name the download may be saved under: not empty, no "\", "/", ":" or zero byte, neither "." nor "..".
bool IsPlainFileName(const std::string &file);

// The entries a setup-only run downloads, in manifest order: a plain "file" and begin < installed < end.
std::vector<UpdateItem> SelectApplicableItems(const std::vector<UpdateItem> &entries, const VersionNumber &installed);

VersionNumber ReadFileVersion(const std::wstring &path);
std::vector<std::string> SplitVersionText(const std::string &text);
VersionNumber ParseVersion(const std::string &text);
// 1 exactly when begin < current < end; 0 when current equals the end it meets first; -1 outside.
int CompareVersionRange(const VersionNumber &begin, const VersionNumber &end, const VersionNumber &current);
std::string FormatVersion(const VersionNumber &version);

VersionNumber GetInstalledVersion(const std::string &file);
UpdateItem MakeLocalItem(const std::string &file);
std::vector<UpdateItem> BuildLocalUpdateList();
bool SaveLocalUpdateList();
std::wstring ReadLocalListToken();
