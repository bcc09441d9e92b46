#pragma once

#include <cstddef>
#include <string>

// Conversions between the programs' wide texts and the byte texts of this platform (file names, logs), which
// are UTF-8.
namespace platform {

// Wide text (UTF-32 code points) to UTF-8. Values that are not Unicode scalar values become '?', so that any
// text converts.
std::string wideToUtf8(const std::wstring &text);
// UTF-8 to wide text. Each byte that does not start a valid sequence becomes U+FFFD, so nothing fails.
std::wstring utf8ToWide(const std::string &bytes);
// The length of the well-formed UTF-8 sequence that starts at bytes[at] (at < bytes.size()), its character in
// *character; 0 when the bytes there begin none (a stray, overlong, cut or surrogate sequence).
std::size_t utf8SequenceAt(const std::string &bytes, std::size_t at, char32_t *character);
// The same for the size bytes at bytes.
std::size_t utf8SequenceAt(const char *bytes, std::size_t size, std::size_t at, char32_t *character);

} // namespace platform
