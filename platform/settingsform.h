#pragma once

#include <QByteArray>

// The form of this system's INI stores (the updater's Client.conf, the download history) as QSettings cuts and
// reads it, for the roads that read a store through a plain QSettings.
// Every reader of these stores reads the form that QSettings writes without a codec: ASCII, each other character
// a "\x" escape. A store may hold raw text too (written by hand, by a shell line, by builds that wrote UTF-8); a
// plain QSettings would take each raw byte for a Latin-1 character. escapedSettingsForm() turns a store into the form
// a plain QSettings reads as the store means it, so that no road needs a codec.
namespace platform {

// One logical line of a store as QSettings cuts it: leading white space skipped, comment lines (';' first) skipped
// with the white space after them, a quoted part or a backslash carries the line over a line break, an unquoted ';'
// ends it.
struct SettingsLine
{
    int start = 0;
    int end = 0;
    // The first unquoted '=', or -1.
    int equals = -1;
    // Whether a quote is still open at the end, which only the last line of the data can be.
    bool openQuote = false;
};

// The line from pos on; pos moves past it. False at the end of the data.
bool nextSettingsLine(const QByteArray &data, int &pos, SettingsLine &line);

// The store in the escaped ASCII form that a plain QSettings reads as this system reads the store:
// - a raw run of a text value (what stands between escapes, quotes and commas) reads as UTF-8 where the run is
//   valid UTF-8 whole, else as Latin-1; in a file that begins with a byte order mark, which only a UTF-8 editor
//   writes, each well-formed UTF-8 sequence reads as its character and each other byte as Latin-1;
// - in a value, or an item of a list, that QSettings takes for bytes (its text begins with "@ByteArray(",
//   "@Variant(" or "@DateTime(" and ends with ')'), a raw byte is that byte;
// - each such character becomes a "\x" escape (two halves beyond U+FFFF), and a hex digit right after one is
//   escaped too; a raw byte in a key or a section name, which QSettings reads as Latin-1 alike, becomes "%" and its
//   hex code; the byte order mark goes (where a key begins right after it, QSettings reads it as the start of the
//   key's name, which then begins with its three bytes escaped so).
// Everything else stays byte for byte: blanks, quotes, escapes, continuations, line ends, comments and lines that
// QSettings skips. A store without raw bytes is returned as it is.
QByteArray escapedSettingsForm(const QByteArray &store);

// Writes the "\x" escape of a UTF-16 unit as QSettings writes it (lower-case hex, no leading zeros) at out, at most
// six bytes, and returns the end of what it wrote.
char *writeHexEscape(char *out, ushort unit);

} // namespace platform
