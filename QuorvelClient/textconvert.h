#pragma once

#include <cstdint>
#include <string>

// Text conversions used around the scrambler, the usage events and the page bridge's log lines.

// Result codes: 0 for success, negative 32-bit values for the failures, which the callers compare with.
using HResult = std::int32_t;
inline constexpr HResult kResultOk = 0;
inline constexpr HResult kResultFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kResultOutOfMemory = static_cast<HResult>(0x8007000Eu);

// The number in decimal.
std::string intToString(int value);
std::wstring intToWString(int value);

// Wide text to the platform's narrow encoding (UTF-8 here) and back; unconvertible input becomes replacement
// characters, never an error.
std::string wideToAnsi(const std::wstring &text);
std::wstring ansiToWide(const std::string &bytes);

// UTF-8 to a new wide text that the caller releases with delete[]. kResultFail when text or outText is missing,
// leaving the outputs alone. Invalid sequences become U+FFFD.
HResult utf8ToWideAlloc(const char *text, wchar_t **outText, unsigned *outLength);
