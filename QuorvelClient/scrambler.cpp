/*
 * Turns stored text into lower-case hexadecimal after mixing its bytes with a key, and turns it
 * back. The encoder treats the data and a copy of the key as one run of dataLength + keyLength
 * bytes, and for each shift i from 1 to keyLength XORs every byte with the byte i places after it.
 * The decoder first premixes its own key copy to the state the run's key part ends in, then undoes
 * the passes in reverse order. The wide-text wrappers narrow the text and the key before these
 * steps and widen the result after.
 */
#include "scrambler.h"

#include "textconvert.h"
#include "twopartbuffer.h"

#include "platform/hexnumber.h"

#include <vector>

namespace {

// Clears the key copy even though the optimiser sees no later read of it.
void wipe(std::vector<unsigned char> *bytes)
{
    volatile unsigned char *p = bytes->data();
    for (std::size_t i = 0; i < bytes->size(); ++i)
        p[i] = 0;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One pair of characters read in base 16 the way strtol reads the two-character text: leading blanks and a sign
// allowed, reading stops at the first character that is not a hexadecimal digit, 0 when there is none.
unsigned char pairValue(char a, char b)
{
    const char pair[2] = { a, b };
    int i = 0;
    while (i < 2 && isSpace(pair[i]))
        ++i;
    bool negative = false;
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        ++i;
    }
    // Examples: " 7" gives 7, "+f" gives 15, "-1" gives -1 masked to 0xff, and "g1" gives 0.
    int value = 0;
    while (i < 2 && platform::hexDigitValue(pair[i]) >= 0) {
        value = value * 16 + platform::hexDigitValue(pair[i]);
        ++i;
    }
    if (negative)
        value = -value;
    return static_cast<unsigned char>(value & 0xFF);
}

} // namespace

std::string scrambleToHex(unsigned char *data, int dataLength, const unsigned char *key, int keyLength)
{
    if (data && key && dataLength >= 1 && keyLength >= 1) {
        std::vector<unsigned char> scratch(key, key + keyLength);
        TwoPartBuffer buffer(data, dataLength, scratch.data(), keyLength);
        const int n = dataLength + keyLength;
        // Pass i runs j upward, so each read of buffer[j + i] sees a byte this pass has not
        // changed yet. Key positions are mixed as well, which is why the decoder needs premixKey.
        // With 2 data bytes and 1 key byte: b0 ^= b1, then b1 ^= k0.
        for (int i = 1; i <= keyLength; ++i) {
            for (int j = 0; j + i < n; ++j)
                buffer[j] = static_cast<unsigned char>(buffer[j] ^ buffer[j + i]);
        }
        wipe(&scratch);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    if (!data || dataLength < 1)
        return hex;
    hex.resize(static_cast<std::size_t>(dataLength) * 2);
    for (int m = 0; m < dataLength; ++m) {
        // The high nibble comes first, so byte 0xa5 gives "a5".
        hex[2 * m] = digits[data[m] >> 4];
        hex[2 * m + 1] = digits[data[m] & 0x0F];
    }
    return hex;
}

unsigned char *premixKey(unsigned char *key, int keyLength)
{
    if (key && keyLength >= 1) {
        for (int i = 1; i <= keyLength; ++i) {
            // This is the encoder's loop limited to the key. In the encoder, key bytes only take
            // in later key bytes, so the key part ends in this same state whatever the data is.
            for (int j = 0; j + i < keyLength; ++j)
                key[j] = static_cast<unsigned char>(key[j] ^ key[j + i]);
        }
    }
    return key;
}

std::string unscrambleFromHex(const char *hex, int hexLength, const unsigned char *key, int keyLength)
{
    if (!hex || !key || hexLength < 1 || keyLength < 1)
        return hex && hexLength > 0 ? std::string(hex, static_cast<std::size_t>(hexLength)) : std::string();
    // An odd length leaves a last lone character, which belongs to no pair and is ignored.
    const int dataLength = hexLength / 2;
    std::string result(static_cast<std::size_t>(dataLength), '\0');
    for (int m = 0; m < dataLength; ++m)
        result[m] = static_cast<char>(pairValue(hex[2 * m], hex[2 * m + 1]));
    // A single character makes no pair, so the result is empty and nothing is unmixed.
    if (dataLength < 1)
        return result;

    std::vector<unsigned char> scratch(key, key + keyLength);
    premixKey(scratch.data(), keyLength);
    TwoPartBuffer buffer(reinterpret_cast<unsigned char *>(&result[0]), dataLength, scratch.data(), keyLength);
    const int n = dataLength + keyLength;
    // Passes are undone last first, with j running downward. When buffer[j - i] takes back
    // buffer[j], byte j already holds its value from before that pass; bytes at n - i and above,
    // which the pass never changed, are where this starts. With 2 data bytes and 1 key byte: b1 ^=
    // k0, then b0 ^= b1.
    for (int i = keyLength; i >= 1; --i) {
        for (int j = n - 1; j >= i; --j)
            buffer[j - i] = static_cast<unsigned char>(buffer[j - i] ^ buffer[j]);
    }
    wipe(&scratch);
    return result;
}

std::wstring encodeSetting(const std::wstring &text, const std::wstring &key)
{
    std::string data = wideToAnsi(text);
    const std::string narrowKey = wideToAnsi(key);
    const std::string hex = scrambleToHex(reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size()),
        reinterpret_cast<const unsigned char *>(narrowKey.data()), static_cast<int>(narrowKey.size()));
    return ansiToWide(hex);
}

std::wstring decodeSetting(const std::wstring &hex, const std::wstring &key)
{
    const std::string narrowHex = wideToAnsi(hex);
    const std::string narrowKey = wideToAnsi(key);
    std::string plain = unscrambleFromHex(narrowHex.data(), static_cast<int>(narrowHex.size()),
        reinterpret_cast<const unsigned char *>(narrowKey.data()), static_cast<int>(narrowKey.size()));
    // A zero byte in the unmixed data ends the text, and the bytes after it are dropped before
    // widening.
    const std::size_t zero = plain.find('\0');
    if (zero != std::string::npos)
        plain.resize(zero);
    return ansiToWide(plain);
}
