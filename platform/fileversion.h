#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The fixed file version of an executable, which the updater compares with the manifest's ranges: four 16-bit
// parts kept in the ELF note that cmake/VersionNote.cmake writes (owner "Quorvel", type 1, four little-endian
// uint16).
struct FileVersion
{
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// Reads the version note of the file. False, with out untouched, when the file cannot be read, is no ELF file
// or carries no well-formed version note.
bool readFileVersion(const std::wstring &path, FileVersion &out);

} // namespace platform
