// Feeds arbitrary stored values to decodeSetting (any bytes, any length, odd or not, hex or not) and checks that the
// result stays bounded, and that any text scrambled by encodeSetting reads back unchanged.
#include "scrambler.h"
#include "textconvert.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::wstring stored = ansiToWide(bytes);
    const std::wstring key = L"tarvink";

    const std::wstring decoded = decodeSetting(stored, key);
    // Each pair of stored characters gives at most one byte, and so at most one character.
    if (decoded.size() > wideToAnsi(stored).size() / 2)
        std::abort();
    decodeSetting(stored, L"");
    decodeSetting(stored, stored.substr(0, 7));

    const std::wstring encoded = encodeSetting(stored, key);
    if (encoded.size() != 2 * wideToAnsi(stored).size())
        std::abort();
    if (encoded.find_first_not_of(L"0123456789abcdef") != std::wstring::npos)
        std::abort();
    if (decodeSetting(encoded, key) != stored)
        std::abort();
    return 0;
}
