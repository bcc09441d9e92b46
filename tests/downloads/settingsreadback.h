#pragma once

// What QSettings reads, as the client opens the stores (or, plain, as QSettings without a codec reads them), from the
// bytes of a settings file, as lines that two files can be compared by: first the keys of one group looked up one by
// one, as the history's restore does (a plain QSettings then parses only the section that it takes the key to be in),
// then every key that a read of the whole file finds. A value is
// shown with its type and its data stream, so that values that compare unequal to themselves still compare as the same
// bytes. Also the changes of a typical save, for a test to make through the history's editor and through QSettings
// alike.

#include "platform/storeread.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <algorithm>

inline QString describeSetting(const QString &key, const QVariant &stored)
{
    if (!stored.isValid())
        return key + QLatin1String(" (none)");
    // QSettings writes a number or a truth value as its text, which reads back as a text: a value typed so in a
    // store reads as the text that QSettings' own save of it leaves.
    const auto asWritten = [](const QVariant &item) {
        switch (item.userType()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return QVariant(item.toString());
        default:
            return item;
        }
    };
    QVariant value = asWritten(stored);
    // QSettings reads a list back as a list of texts, or, once one of them needs the typed form (a null
    // character), as a list of values that are the same texts.
    if (value.userType() == QMetaType::QVariantList) {
        QVariantList items = value.toList();
        for (QVariant &item : items)
            item = asWritten(item);
        value = items;
        if (std::all_of(
                items.begin(), items.end(), [](const QVariant &item) { return item.userType() == QMetaType::QString; }))
            value = value.toStringList();
    }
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
enum class SettingsReader { Client, Plain };

inline QStringList settingsRead(const QByteArray &bytes, const QString &folder, const QString &group,
    const QStringList &groupKeys, SettingsReader reader = SettingsReader::Client)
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
    const auto open = [&](const QString &file) {
        return reader == SettingsReader::Client ? platform::openSettingsStore(file)
                                                : platform::StoreSettings(new QSettings(file, QSettings::IniFormat));
    };
    {
        const platform::StoreSettings opened = open(freshCopy());
        QSettings &settings = *opened;
        settings.beginGroup(group);
        for (const QString &key : groupKeys)
            result << describeSetting(group + QLatin1Char('/') + key, settings.value(key));
    }
    {
        const platform::StoreSettings opened = open(freshCopy());
        QSettings &settings = *opened;
        QStringList keys = settings.allKeys();
        std::sort(keys.begin(), keys.end());
        for (const QString &key : qAsConst(keys))
            result << describeSetting(key, settings.value(key));
    }
    for (const QString &path : qAsConst(files))
        QFile::remove(path);
    return result;
}

// A save after the user deleted the second of the rows: the first row rewritten, the second one's keys removed.
template<class Store> void saveFirstRowOnly(Store &store)
{
    store.setValue(QStringLiteral("size"), QSize(640, 480));
    store.setValue(QStringLiteral("download_0_url"), QUrl(QStringLiteral("http://127.0.0.1/new")));
    store.setValue(QStringLiteral("download_0_location"), QStringLiteral("/d/new"));
    store.setValue(QStringLiteral("download_0_done"), true);
    store.remove(QStringLiteral("download_1_url"));
    store.remove(QStringLiteral("download_1_location"));
    store.remove(QStringLiteral("download_1_done"));
}
