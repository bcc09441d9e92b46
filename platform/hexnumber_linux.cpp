/*
 * Converts digits with range checks alone and reads no locale or library state, which suits a
 * signal handler.
 */
#include "platform/hexnumber.h"

namespace platform {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseHex(const char *&p, const char *end, std::uint64_t *value)
{
    std::uint64_t result = 0;
    const char *start = p;
    // The unsigned product wraps, so digits past the sixteenth push the high ones out.
    for (int digit; p < end && (digit = hexDigitValue(*p)) >= 0; ++p)
        result = result * 16 + std::uint64_t(digit);
    *value = result;
    // Success means at least one digit was read: "0x1" stops at the 'x' after a single digit and
    // gives 0.
    return p > start;
}

} // namespace platform
