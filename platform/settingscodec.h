#pragma once

class QSettings;
class QTextCodec;

// The text codec of this system's INI stores (the updater's Client.conf, the download history), for QSettings:
// UTF-8, as shells and editors on Linux write text, a byte order mark at the start of the file included (a U+FEFF
// anywhere in a value is kept). The stores that earlier builds wrote are ASCII with "\x" escapes, which read the
// same under any codec.
// QSettings hands its codec one UTF-16 unit at a time, so UTF-8 alone would drop every character beyond the Basic
// Multilingual Plane: this codec writes each surrogate as a "\x" escape, as earlier builds did, which every reader
// of the store, with or without a codec, reads back as the same unit.
// Every QSettings of these stores in a process must use it: QSettings shares what it parsed of a file between its
// objects, whatever codec each was given.
namespace platform {

QTextCodec *settingsCodec();

// Sets the codec on a store just opened, before any of its values is read.
void useSettingsCodec(QSettings &settings);

} // namespace platform
