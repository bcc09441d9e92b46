// Feeds arbitrary manifest bodies through the reader, the installer-alone test and the selection, and checks that
// whatever is selected could only be saved inside the download folder.
#include "updatelists.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string body(reinterpret_cast<const char *>(data), size);
    const std::vector<UpdateItem> entries = UpdateItemsFromJson(body);
    IsSetupOnly(entries);
    const VersionNumber installed = ParseVersion("2.0.2017.3063");
    for (const UpdateItem &item : SelectApplicableItems(entries, installed)) {
        if (item.file.find('/') != std::string::npos || item.file == ".." || item.file == "." || item.file.empty())
            std::abort();
        if (CompareVersionRange(ParseVersion(item.begin_version), ParseVersion(item.end_version), installed) != 1)
            std::abort();
    }
    // What the reader gave back must survive the local list's writer.
    UpdateItemsToJson(entries);
    return 0;
}
