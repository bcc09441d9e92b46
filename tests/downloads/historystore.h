#pragma once

// The download history's settings store as the download tests read and write it beside the manager.

#include "downloads/downloadconstants.h"

#include <QLatin1String>
#include <QSettings>
#include <QString>

#include <memory>

inline QString storeFile()
{
    return QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).fileName();
}

// The store, opened on the history's group.
inline std::unique_ptr<QSettings> store()
{
    auto settings = std::make_unique<QSettings>(
        DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
    settings->beginGroup(DownloadConstants::kSettingsGroup);
    return settings;
}

// The key of one value of a history row: "url", "location" or "done".
inline QString key(int row, const char *name)
{
    return QStringLiteral("download_%1_%2").arg(row).arg(QLatin1String(name));
}
