#pragma once

// What QSettings reads from the bytes of a settings file, as lines that two files can be compared by: first the
// keys of one group looked up one by one, as the history's restore does (QSettings then parses only the section
// that it takes the key to be in), then every key that a read of the whole file finds. A value is shown with its
// type and its data stream, so that values that compare unequal to themselves still compare as the same bytes.

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <algorithm>

inline QString describeSetting(const QString &key, const QVariant &value)
{
    if (!value.isValid())
        return key + QLatin1String(" (none)");
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out << value;
    }
    return key + QLatin1String(" = ") + QLatin1String(value.typeName()) + QLatin1Char(' ') + value.toString()
        + QLatin1String(" [") + QString::fromLatin1(stream.toHex()) + QLatin1Char(']');
}

// Each read goes through a file of its own: QSettings keeps each file that it has read in a cache of the process
// and would answer from that cache.
inline QStringList settingsRead(
    const QByteArray &bytes, const QString &folder, const QString &group, const QStringList &groupKeys)
{
    static int serial = 0;
    QStringList files;
    auto freshCopy = [&] {
        const QString path = QDir(folder).filePath(QStringLiteral("read-%1.conf").arg(++serial));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(bytes);
        files << path;
        return path;
    };
    QStringList result;
    {
        QSettings settings(freshCopy(), QSettings::IniFormat);
        settings.beginGroup(group);
        for (const QString &key : groupKeys)
            result << describeSetting(group + QLatin1Char('/') + key, settings.value(key));
    }
    {
        QSettings settings(freshCopy(), QSettings::IniFormat);
        QStringList keys = settings.allKeys();
        std::sort(keys.begin(), keys.end());
        for (const QString &key : qAsConst(keys))
            result << describeSetting(key, settings.value(key));
    }
    for (const QString &path : qAsConst(files))
        QFile::remove(path);
    return result;
}
