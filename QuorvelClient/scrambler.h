#pragma once

#include <string>

// The scrambler of stored values: text narrowed to bytes, mixed with a key by rounds of XOR, written as lower-case
// hexadecimal. It hides saved logins from a glance at the file; it is not encryption.

// Hexadecimal form of the scrambled text; empty for an empty text. With an empty key, the plain hexadecimal form.
std::wstring encodeSetting(const std::wstring &text, const std::wstring &key);
// The text back from its hexadecimal form, up to the first zero byte. An empty key gives the input back unchanged.
// Pairs that are not hexadecimal decode as strtol reads them; a lone last character of an odd-length text is ignored.
std::wstring decodeSetting(const std::wstring &hex, const std::wstring &key);

// Scrambles data (changed in place) with the key and gives the hexadecimal form of the result; the plain form when
// data or key is missing or empty.
std::string scrambleToHex(unsigned char *data, int dataLength, const unsigned char *key, int keyLength);
// The data bytes (hexLength / 2 of them) back from a hexadecimal text; the text itself when it or the key is
// missing or empty.
std::string unscrambleFromHex(const char *hex, int hexLength, const unsigned char *key, int keyLength);
// Mixes a key in place to the state the encoder's key part has after all its passes; returns key.
unsigned char *premixKey(unsigned char *key, int keyLength);
