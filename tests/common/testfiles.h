#pragma once

#include <QByteArray>
#include <QString>

// Whole-file reads and writes for tests that look at what the programs left on disk.
namespace testfiles {

// The file's bytes; empty when it cannot be read.
QByteArray read(const QString &path);
// Replaces the file with the bytes; false when it cannot be written.
bool write(const QString &path, const QByteArray &bytes);

} // namespace testfiles
