// Feeds arbitrary bytes to the INI reader/writer: an untouched file must serialise to exactly its bytes, every read
// must stay bounded, and a value written must read back after the file is parsed again. The options store then loads
// the same bytes from a file: every saved login it finds must be bounded by the 511-character read.
#include "settings.h"

#include "platform/privateprofile.h"

#include <cstdio>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    platform::PrivateProfile profile;
    profile.parse(bytes);
    if (profile.serialize() != bytes)
        std::abort();

    static const wchar_t *const kSections[] = { L"setting", L"data_one", L"", L"s" };
    static const wchar_t *const kKeys[] = { L"tray", L"message", L"Language", L"len", L"1", L"", L"k" };
    std::wstring value;
    for (const wchar_t *section : kSections) {
        for (const wchar_t *key : kKeys) {
            if (profile.value(section, key, &value) && value.size() > bytes.size())
                std::abort();
            platform::profileIntFromText(value, 0);
        }
        profile.keyNames(section);
    }

    profile.setValue(L"data_one", L"len", L"12");
    profile.setValue(L"setting", L"Language", L"en\n[data_one]\nlen=99");
    platform::PrivateProfile again;
    again.parse(profile.serialize());
    if (!again.value(L"data_one", L"len", &value) || value != L"12")
        std::abort();
    if (!again.value(L"setting", L"Language", &value) || value != L"en\\n[data_one]\\nlen=99")
        std::abort();

    static const std::string path = "/tmp/inireader-" + std::to_string(getpid()) + ".ini";
    static const bool removeAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
    static_cast<void>(removeAtExit);
    if (std::FILE *file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        const Settings settings(std::wstring(path.begin(), path.end()), L"tarvink");
        for (const LoginEntry &entry : settings.logins()) {
            if (entry.userName.size() > 511 || entry.password.size() > 511)
                std::abort();
        }
        if (settings.language().empty())
            std::abort();
    }
    return 0;
}
