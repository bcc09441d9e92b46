/*
 * Converts between wide text and UTF-8 by hand. Any input converts: invalid code points become '?'
 * when encoding, and bad bytes become U+FFFD when decoding.
 */
#include "platform/textcodec.h"

#include <cstdint>

namespace platform {

std::string wideToUtf8(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        // Surrogates and values past U+10FFFF cannot be encoded in UTF-8.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = '?';
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::size_t utf8SequenceAt(const std::string &bytes, std::size_t at, char32_t *character)
{
    return utf8SequenceAt(bytes.data(), bytes.size(), at, character);
}

std::size_t utf8SequenceAt(const char *bytes, std::size_t size, std::size_t at, char32_t *character)
{
    const auto b0 = static_cast<unsigned char>(bytes[at]);
    if (b0 < 0x80) {
        *character = b0;
        return 1;
    }
    std::size_t extra = 0;
    std::uint32_t c = 0;
    std::uint32_t minimum = 0;
    // The lead byte fixes the sequence length. 0xC0 and 0xC1 are excluded because they could only
    // start overlong two-byte forms, and bytes above 0xF4 would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        c = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        c = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        c = b0 & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // The last continuation byte, at at+extra, must lie inside the buffer, otherwise the sequence
    // is cut.
    if (at + extra >= size)
        return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong, surrogate and out-of-range results. For example, E0 80 80 decodes to 0,
    // below 0x800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *character = c;
    return extra + 1;
}

std::wstring utf8ToWide(const std::string &bytes)
{
    std::wstring out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t length = utf8SequenceAt(bytes, i, &c);
        out.push_back(length == 0 ? L'\xFFFD' : static_cast<wchar_t>(c));
        // A bad byte advances by only one, so a valid sequence right after it is still decoded.
        i += length == 0 ? 1 : length;
    }
    return out;
}

} // namespace platform
