#pragma once

// A store opened as this system's saves leave it, for a test to read and write: rewritten in the escaped form that a
// plain QSettings reads as the system reads the store, then a plain QSettings of the file itself.

#include "platform/settingsform.h"

#include <QFile>
#include <QSettings>
#include <QString>

#include <memory>

inline std::unique_ptr<QSettings> writableStore(const QString &file)
{
    QFile stored(file);
    if (stored.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = stored.readAll();
        stored.close();
        const QByteArray escaped = platform::escapedSettingsForm(bytes);
        if (escaped != bytes && stored.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            stored.write(escaped);
            stored.close();
        }
    }
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}
