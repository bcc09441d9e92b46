#pragma once

#include <functional>

class QSettings;
class QString;
class QTextCodec;

// How this system reads and writes its INI stores (the updater's Client.conf, the download history) through
// QSettings.
// Every reader of these stores reads the form that QSettings writes without a codec: ASCII, each other character
// a "\x" escape. Earlier builds, other Qt programs and shell lines read and write them, and a reader without a codec
// takes raw bytes beyond ASCII for Latin-1, so the stores are written in that form only.
// A store may hold raw text too (written by hand, by a shell line, by builds that wrote UTF-8): a run of raw bytes
// that is valid UTF-8 reads as UTF-8 (a U+FEFF anywhere in a value kept); any other run reads as Latin-1, as a
// reader without a codec reads it. In a file that begins with a byte order mark, which only a UTF-8 editor writes,
// each well-formed UTF-8 sequence reads as its character and each byte that begins none as its Latin-1 character.
// Inside "@ByteArray(...)", "@Variant(...)" and "@DateTime(...)", which QSettings turns back into bytes, a raw
// byte reads as that byte, as a reader without a codec reads it.
// Every QSettings of these stores in a process must be opened so: QSettings shares what it parsed of a file between
// its objects.
namespace platform {

// The codec that reads the raw runs of a store as described above, for a file with or without a byte order mark
// (with it, QSettings would write UTF-8). It follows QSettings through each value it decodes, and serves QSettings
// only.
QTextCodec *settingsCodec(bool byteOrderMark = false);

// Sets settingsCodec() on a store just opened, before any of its values is read, as the file begins.
void readSettingsStore(QSettings &settings);

// Makes QSettings write a store opened with readSettingsStore() in the form that every reader reads: parses, with
// settingsCodec(), what it has not yet parsed of the file (QSettings does so before it writes, with the codec it has
// then), and leaves it without a codec. Called before the first change, which the event loop may write at once.
void writeSettingsStore(QSettings &settings);

// Makes the changes to the store in the file and writes it whole, under the lock file that QSettings takes to write
// it ("<file>.lock"), so that no other writer that takes it (QSettings in any program, this function, the history's
// editor) comes between the read and the write: the file as it stands once the lock is held is read as
// readSettingsStore() reads it, the changes are made through a QSettings on a private copy of it, and the whole is
// written in the form that every reader reads, replacing the file at once, readable and writable by its owner only.
// Missing folders above it are made owner-only; folders that exist stay as they are. Every QSettings of the store in
// this process reads the new file at its next sync. False when the folder, the lock, the read or the write fails;
// the file is then as it was.
bool saveSettingsStore(const QString &fileName, const std::function<void(QSettings &)> &changes);

} // namespace platform
