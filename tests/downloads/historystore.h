#pragma once

// The download history's settings store as the download tests read and write it beside the manager, and the rows
// the manager made of it.

#include "downloads/downloadconstants.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadwidget.h"
#include "writablestore.h"

#include <QLatin1String>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

inline QString storeFile()
{
    return QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).fileName();
}

// The store opened as the client opens it: QSettings shares what it parsed of a file between its objects in a process,
// so a reader opened otherwise would change what the client reads.
inline std::unique_ptr<QSettings> openStore()
{
    return writableStore(storeFile());
}

// The store, opened on the history's group.
inline std::unique_ptr<QSettings> store()
{
    auto settings = openStore();
    settings->beginGroup(DownloadConstants::kSettingsGroup);
    return settings;
}

// The key of one value of a history row: "url", "location" or "done".
inline QString key(int row, const char *name)
{
    return QStringLiteral("download_%1_%2").arg(row).arg(QLatin1String(name));
}

// Rows 0 to rows - 1 with the address http://127.0.0.1/N and the location /d/file N.bin, "done" left out.
inline void writeNumberedRows(int rows)
{
    const auto settings = store();
    for (int i = 0; i < rows; ++i) {
        settings->setValue(key(i, "url"), QUrl(QStringLiteral("http://127.0.0.1/%1").arg(i)));
        settings->setValue(key(i, "location"), QStringLiteral("/d/file %1.bin").arg(i));
    }
}

// The row of the history (opened on its group) whose location is the path, -1 when there is none. Downloads that run
// at once get their rows in the order the engine announced them, which a test must not rely on.
inline int rowOfLocation(const QSettings &history, const QString &location)
{
    for (int row = 0; history.contains(key(row, "url")); ++row) {
        if (history.value(key(row, "location")).toString() == location)
            return row;
    }
    return -1;
}

// The manager's rows, by location.
inline QStringList locations(const DownloadManager &manager)
{
    QStringList result;
    for (const DownloadWidget *row : manager.downloadWidgets())
        result << row->m_file.filePath();
    return result;
}
