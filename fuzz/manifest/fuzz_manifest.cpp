// Feeds arbitrary manifest bodies through the reader, the installer-alone test and the selection, and checks that
// whatever is selected could only be saved inside the download folder, and that the updater's report gives a
// reason exactly for what is refused.
#include "updatelists.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string body(reinterpret_cast<const char *>(data), size);
    const std::vector<UpdateItem> entries = UpdateItemsFromJson(body);
    if (DescribeNotSetupOnly(body, entries).empty() != IsSetupOnly(entries))
        std::abort();
    const VersionNumber installed = ParseVersion("2.0.2017.3063");
    const std::vector<UpdateItem> selected = SelectApplicableItems(entries, installed);
    size_t described = 0;
    for (const UpdateItem &item : entries)
        described += DescribeNotApplicable(item, installed).empty() ? 1 : 0;
    if (described != selected.size())
        std::abort();
    for (const UpdateItem &item : selected) {
        if (item.file.find('/') != std::string::npos || item.file == ".." || item.file == "." || item.file.empty())
            std::abort();
        if (CompareVersionRange(ParseVersion(item.begin_version), ParseVersion(item.end_version), installed) != 1)
            std::abort();
    }
    // What the reader gave back must survive the local list's writer.
    UpdateItemsToJson(entries);
    return 0;
}
