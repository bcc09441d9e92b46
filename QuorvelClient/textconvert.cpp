/*
 * Converts integers to decimal text and converts between wide strings and UTF-8 through the
 * platform codec, cutting each input at its first zero character. utf8ToWideAlloc copies the
 * converted text into a new zero-terminated array that the caller owns.
 */
#include "textconvert.h"

#include "platform/textcodec.h"

#include <cstdio>
#include <cwchar>
#include <new>

std::string intToString(int value)
{
    char buffer[64];
    // 64 characters hold any int in decimal with its sign, so the output is never cut short.
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

std::wstring intToWString(int value)
{
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"%d", value);
    return buffer;
}

std::string wideToAnsi(const std::wstring &text)
{
    // The conversion reads the text up to its first zero character, as a zero-terminated wide string is read.
    return platform::wideToUtf8(text.substr(0, text.find(L'\0')));
}

std::wstring ansiToWide(const std::string &bytes)
{
    return platform::utf8ToWide(bytes.substr(0, bytes.find('\0')));
}

HResult utf8ToWideAlloc(const char *text, wchar_t **outText, unsigned *outLength)
{
    if (!text || !outText)
        return kResultFail;
    const std::wstring wide = platform::utf8ToWide(text);
    wchar_t *buffer = new (std::nothrow) wchar_t[wide.size() + 1];
    if (!buffer)
        return kResultOutOfMemory;
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = L'\0';
    *outText = buffer;
    if (outLength)
        *outLength = static_cast<unsigned>(wide.size());
    return kResultOk;
}
