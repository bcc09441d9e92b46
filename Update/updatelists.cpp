/*
 * Reads a manifest's JSON array into UpdateItem entries, compares four-part versions, and decides
 * which entries apply to the installed version, with texts that explain each refusal.
 * UpdateItemsFromJson feeds IsSetupOnly and SelectApplicableItems, while DescribeNotSetupOnly and
 * DescribeNotApplicable retrace the same tests to say which one failed, so each pair's checks must
 * stay in step. Versions come either from text, through SplitVersionText, ParseVersion and
 * readVersionPart, or from the installed files, through ReadFileVersion, and CompareVersionRange
 * orders them. The local list update.json records each installed executable's version as its
 * begin_version.
 */
#include "updatelists.h"

#include "updateconstants.h"
#include "updatehelpers.h"

#include "platform/fileversion.h"
#include "platform/jsonparse.h"

#include <json/json.h>

#include <cctype>
#include <climits>
#include <tuple>

using namespace update;

namespace {

// A member counts only when it is a string; anything else leaves the field as it was.
void readStringMember(const Json::Value &object, const char *name, std::string &field)
{
    // The default is null, so an absent member is not a string and leaves the field's own default
    // in place.
    const Json::Value value = object.get(name, Json::Value());
    if (value.isString())
        field = value.asString();
}

// Reads a number as the C library's atoi does (leading blanks, a sign, digits up to the first other character,
// out-of-range values held at the int limits), then keeps its low 16 bits.
uint16_t readVersionPart(const std::string &piece)
{
    // Example: "  -3x" skips the blanks, reads the sign and 3, stops at "x", and gives -3, whose
    // low 16 bits are 0xFFFD = 65533; "70000" keeps 70000 & 0xFFFF = 4464.
    size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i])))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
        negative = piece[i++] == '-';
    long long value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        value = value * 10 + (piece[i] - '0');
        // Stopping once past INT_MAX + 1 keeps the long long from overflowing on a long run of
        // digits; the clamps below then hold the value at the int limits.
        if (value > static_cast<long long>(INT_MAX) + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        value = INT_MAX;
    if (value < INT_MIN)
        value = INT_MIN;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int>(value)) & 0xFFFF);
}

} // namespace

bool operator==(const VersionNumber &a, const VersionNumber &b)
{
    // std::tie compares member by member, so major decides first and revision last.
    return std::tie(a.major, a.minor, a.build, a.revision) == std::tie(b.major, b.minor, b.build, b.revision);
}

bool operator<(const VersionNumber &a, const VersionNumber &b)
{
    return std::tie(a.major, a.minor, a.build, a.revision) < std::tie(b.major, b.minor, b.build, b.revision);
}

std::vector<UpdateItem> UpdateItemsFromJson(const std::string &text)
{
    std::vector<UpdateItem> items;
    Json::Value root;
    if (!platform::parseJson(text, &root) || !root.isArray())
        return items;
    const Json::ArrayIndex count = root.size();
    items.reserve(count);
    // Each element gives one item, object or not, so entries.size() equals the array's length; an
    // element that is not an object becomes an item with empty texts.
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        UpdateItem item;
        const Json::Value &element = root[i];
        if (element.isObject()) {
            readStringMember(element, "file", item.file);
            readStringMember(element, "begin_version", item.begin_version);
            readStringMember(element, "end_version", item.end_version);
            // Read after "end_version", so when both are strings "version" is the one kept.
            readStringMember(element, "version", item.end_version);
            readStringMember(element, "url", item.url);
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::string UpdateItemsToJson(const std::vector<UpdateItem> &items)
{
    Json::Value list;
    // Only file and the two versions are written; url, task_id and downloaded stay out of the
    // local list.
    for (const UpdateItem &item : items) {
        Json::Value object(Json::objectValue);
        object["file"] = item.file;
        object["begin_version"] = item.begin_version;
        object["end_version"] = item.end_version;
        list.append(object);
    }
    Json::FastWriter writer;
    return writer.write(list);
}

bool IsSetupOnly(const std::vector<UpdateItem> &items)
{
    // Both names are lowered for ASCII letters alone, so any ASCII letter case of the installer's
    // name matches.
    return items.size() == 1 && ToLowerAscii(AnsiToUnicode(items.front().file)) == ToLowerAscii(kSetupFileName);
}

namespace {

const char *jsonTypeName(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return "a number";
    case Json::stringValue:
        return "a string";
    case Json::booleanValue:
        return "a boolean";
    case Json::arrayValue:
        return "an array";
    case Json::objectValue:
        return "an object";
    }
    // Reached only for a type value that none of the cases above names.
    return "not an array";
}

std::string describeBound(const char *name, const std::string &text)
{
    if (text.empty())
        return std::string("no ") + name + " (read as 0.0.0.0)";
    std::string described = std::string(name) + " " + QuoteForReport(text);
    if (SplitVersionText(text).size() != 4)
        described += " (not four parts, read as 0.0.0.0)";
    return described;
}

} // namespace

std::string DescribeNotSetupOnly(const std::string &text, const std::vector<UpdateItem> &entries)
{
    // When entries were read from this same text, they have exactly one element by the time
    // root[0] is indexed below.
    if (IsSetupOnly(entries))
        return std::string();
    const std::string setupName = QuoteForReport(UnicodeToAnsi(kSetupFileName));
    Json::Value root;
    if (!platform::parseJson(text, &root))
        return "the manifest is not JSON (" + std::to_string(text.size()) + " bytes)";
    if (!root.isArray())
        return std::string("the manifest is ") + jsonTypeName(root) + ", not an array";
    if (entries.empty())
        return "the manifest is an empty array";
    if (entries.size() > 1)
        return "the manifest has " + std::to_string(entries.size()) + " entries; only a single entry naming "
            + setupName + " is installed";
    if (!root[0].isObject())
        return std::string("the manifest's entry is ") + jsonTypeName(root[0]) + ", not an object";
    if (entries.front().file.empty())
        return "the manifest's entry has no \"file\" string";
    return "the manifest's entry names " + QuoteForReport(entries.front().file) + ", not " + setupName;
}

std::string DescribeNotApplicable(const UpdateItem &entry, const VersionNumber &installed)
{
    if (!IsPlainFileName(entry.file))
        return "the entry's file " + QuoteForReport(entry.file) + " is not a plain file name";
    // Only a result of 1, begin < installed < end, makes the entry apply; equality with either
    // bound does not.
    if (CompareVersionRange(ParseVersion(entry.begin_version), ParseVersion(entry.end_version), installed) > 0)
        return std::string();
    return "the installed version " + FormatVersion(installed) + " is not strictly between "
        + describeBound("begin_version", entry.begin_version) + " and "
        + describeBound("end_version", entry.end_version);
}

bool IsPlainFileName(const std::string &file)
{
    // The length 4 makes the zero byte part of the set; the literal alone would end before it.
    return !file.empty() && file != "." && file != ".."
        && file.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

std::vector<UpdateItem> SelectApplicableItems(const std::vector<UpdateItem> &entries, const VersionNumber &installed)
{
    std::vector<UpdateItem> selected;
    for (const UpdateItem &entry : entries) {
        // The same two tests under which DescribeNotApplicable answers with an empty text.
        if (IsPlainFileName(entry.file)
            && CompareVersionRange(ParseVersion(entry.begin_version), ParseVersion(entry.end_version), installed) > 0)
            selected.push_back(entry);
    }
    return selected;
}

VersionNumber ReadFileVersion(const std::wstring &path)
{
    VersionNumber version;
    platform::FileVersion found;
    if (platform::readFileVersion(path, found)) {
        version.major = found.major;
        version.minor = found.minor;
        version.build = found.build;
        version.revision = found.revision;
    }
    return version;
}

std::vector<std::string> SplitVersionText(const std::string &text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        // Example: "1.2..3" gives "1", "2", "" and "3"; "" gives one empty piece; "1.2.3.4." gives
        // five pieces, the last empty.
        const size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

VersionNumber ParseVersion(const std::string &text)
{
    VersionNumber version;
    const std::vector<std::string> pieces = SplitVersionText(text);
    // Any other count, fewer or more, gives 0.0.0.0.
    if (pieces.size() != 4)
        return version;
    version.major = readVersionPart(pieces[0]);
    version.minor = readVersionPart(pieces[1]);
    version.build = readVersionPart(pieces[2]);
    version.revision = readVersionPart(pieces[3]);
    return version;
}

int CompareVersionRange(const VersionNumber &begin, const VersionNumber &end, const VersionNumber &current)
{
    if (current < begin)
        return -1;
    if (current == begin)
        return 0;
    if (current < end)
        return 1;
    if (current == end)
        return 0;
    return -1;
}

std::string FormatVersion(const VersionNumber &version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build)
        + "." + std::to_string(version.revision);
}

VersionNumber GetInstalledVersion(const std::string &file)
{
    const std::wstring path = GetInstallFilePath(AnsiToUnicode(file));
    // With no install folder configured, nothing is read and the version is 0.0.0.0.
    return path.empty() ? VersionNumber() : ReadFileVersion(path);
}

UpdateItem MakeLocalItem(const std::string &file)
{
    UpdateItem item;
    item.file = file;
    // end_version stays empty: the local list records only where each file starts.
    item.begin_version = FormatVersion(GetInstalledVersion(file));
    return item;
}

std::vector<UpdateItem> BuildLocalUpdateList()
{
    return { MakeLocalItem(UnicodeToAnsi(kClientExeName)), MakeLocalItem(UnicodeToAnsi(kUpdaterExeName)) };
}

bool SaveLocalUpdateList()
{
    const std::wstring path = GetLocalListPath();
    // With no install folder nothing is written, and the result is true either way.
    if (!path.empty())
        WriteTextFile(UnicodeToAnsi(path), UpdateItemsToJson(BuildLocalUpdateList()));
    return true;
}

std::wstring ReadLocalListToken()
{
    const std::wstring path = GetLocalListPath();
    // Empty when no install folder is configured or the file cannot be read.
    return path.empty() ? std::wstring() : AnsiToUnicode(ReadFirstToken(UnicodeToAnsi(path)));
}
