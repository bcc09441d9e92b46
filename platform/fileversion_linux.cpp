/*
 * Reads an executable's version by opening it with libelf, walking every SHT_NOTE section and each
 * data block of that section, and scanning the notes in each block until one matches the owner,
 * the type and the descriptor size. ElfFile ties the file descriptor and the libelf handle to one
 * scope, so every early return releases both. The first matching note wins, and out is written
 * only then.
 */
#include "platform/fileversion.h"

#include "platform/paths.h"

#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace platform {

namespace {

// sizeof counts the terminating NUL, so a matching note's n_namesz must be the name's length plus
// one, and the NUL is compared too.
constexpr const char kNoteOwner[] = "Quorvel";
constexpr uint32_t kNoteTypeFileVersion = 1;
// Four 16-bit parts of two bytes each.
constexpr size_t kDescriptorSize = 8;

uint16_t littleEndian16(const unsigned char *bytes)
{
    // Builds the value byte by byte, so the result does not depend on the host's byte order: the
    // bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Looks through one note section's data for the version note.
bool findVersionNote(Elf_Data *data, FileVersion &out)
{
    size_t offset = 0;
    GElf_Nhdr header;
    size_t nameOffset = 0;
    size_t descOffset = 0;
    while (offset < data->d_size) {
        const size_t next = gelf_getnote(data, offset, &header, &nameOffset, &descOffset);
        // gelf_getnote returns 0 for a malformed note, and an offset that does not move forward
        // would loop forever, so both end the search.
        if (next == 0 || next <= offset)
            return false;
        const auto *bytes = static_cast<const unsigned char *>(data->d_buf);
        if (header.n_type == kNoteTypeFileVersion && header.n_namesz == sizeof kNoteOwner
            && std::memcmp(bytes + nameOffset, kNoteOwner, sizeof kNoteOwner) == 0
            && header.n_descsz == kDescriptorSize) {
            const unsigned char *desc = bytes + descOffset;
            out.major = littleEndian16(desc);
            out.minor = littleEndian16(desc + 2);
            out.build = littleEndian16(desc + 4);
            out.revision = littleEndian16(desc + 6);
            return true;
        }
        offset = next;
    }
    return false;
}

// Owns the descriptor and the libelf handle of one file.
class ElfFile
{
public:
    explicit ElfFile(const std::string &path)
    {
        // libelf needs elf_version before any other call; on failure m_elf stays null, and
        // readFileVersion returns false.
        if (elf_version(EV_CURRENT) == EV_NONE)
            return;
        m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            m_elf = elf_begin(m_fd, ELF_C_READ_MMAP, nullptr);
    }
    ~ElfFile()
    {
        if (m_elf)
            elf_end(m_elf);
        if (m_fd >= 0)
            close(m_fd);
    }
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    Elf *elf() const { return m_elf; }

private:
    int m_fd = -1;
    Elf *m_elf = nullptr;
};

} // namespace

bool readFileVersion(const std::wstring &path, FileVersion &out)
{
    if (path.empty())
        return false;
    ElfFile file(toNativePath(path));
    // elf_kind turns away archives and other data that elf_begin still accepts.
    if (!file.elf() || elf_kind(file.elf()) != ELF_K_ELF)
        return false;
    Elf_Scn *section = nullptr;
    while ((section = elf_nextscn(file.elf(), section)) != nullptr) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE)
            continue;
        Elf_Data *data = nullptr;
        while ((data = elf_getdata(section, data)) != nullptr) {
            // Decoded into a local copy, so out stays untouched unless a note matches.
            FileVersion found;
            if (data->d_buf && findVersionNote(data, found)) {
                out = found;
                return true;
            }
        }
    }
    return false;
}

} // namespace platform
