#pragma once

#include <cstdint>

// Reading hexadecimal digits of text in place, without allocating, so that the crash handler's parsing of /proc
// files and the programs' own texts share one reading.
namespace platform {

// The value of a hexadecimal digit (either letter case), or -1 for any other character.
int hexDigitValue(char c);

// Reads the hexadecimal digits from p on as one number (the value wraps past 64 bits) and leaves p after the last
// of them; false when p is at no digit, *value then being 0. Async-signal-safe.
bool parseHex(const char *&p, const char *end, std::uint64_t *value);

} // namespace platform
