#include "downloads/downloadtarget.h"

#include "downloads/downloadconstants.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>

namespace {

const char *const kChosenByUserProperty = "quorvelTargetChosenByUser";
const QString kFallbackName = QStringLiteral("download");

int utf8Bytes(const QString &text)
{
    return text.toUtf8().size();
}

// The longest beginning of the text that takes at most maxBytes of UTF-8, ending between two characters.
QString leftUtf8(const QString &text, int maxBytes)
{
    int bytes = 0;
    int end = 0;
    while (end < text.size()) {
        const bool pair = text.at(end).isHighSurrogate() && end + 1 < text.size() && text.at(end + 1).isLowSurrogate();
        const int units = pair ? 2 : 1;
        const int size = utf8Bytes(text.mid(end, units));
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        end += units;
    }
    return text.left(end);
}

} // namespace

QString downloadTargetFolder()
{
    {
        QSettings settings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication);
        settings.beginGroup(DownloadConstants::kSettingsGroup);
        const QString configured = settings.value(DownloadConstants::kKeyDownloadDirectory).toString();
        // Used whether or not it exists: the engine creates a missing folder, and a folder it cannot create fails
        // the download rather than sending it elsewhere.
        if (!configured.isEmpty())
            return configured;
    }
    const QString profileFolder = QWebEngineProfile::defaultProfile()->downloadPath();
    if (!profileFolder.isEmpty() && QFileInfo(profileFolder).isDir())
        return profileFolder;
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

QString cleanDownloadFileName(const QString &proposed)
{
    const int separator = qMax(proposed.lastIndexOf(QLatin1Char('/')), proposed.lastIndexOf(QLatin1Char('\\')));
    QString name;
    for (const QChar c : proposed.midRef(separator + 1)) {
        if (c.category() != QChar::Other_Control)
            name.append(c);
    }
    // A leading dot would hide the file, or with ".." name a folder; a leading blank hides the name in lists.
    int start = 0;
    while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start) == QLatin1Char(' ')))
        ++start;
    name.remove(0, start);
    if (name.isEmpty())
        return kFallbackName;
    const int dot = downloadExtensionStart(name);
    return fitDownloadFileName(name.left(dot), QString(), name.mid(dot));
}

QString downloadTargetName(const QWebEngineDownloadItem *item)
{
    const QString suggested = item->suggestedFileName();
    return cleanDownloadFileName(suggested.isEmpty() ? item->downloadFileName() : suggested);
}

int downloadExtensionStart(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return name.size();
    const int tarDot = name.lastIndexOf(QLatin1String(".tar."), -1, Qt::CaseInsensitive);
    if (tarDot > 0 && tarDot + 4 == dot)
        return tarDot;
    return dot;
}

QString fitDownloadFileName(const QString &stem, const QString &suffix, const QString &extension)
{
    const int room = kMaxDownloadFileNameBytes - utf8Bytes(suffix);
    if (utf8Bytes(stem) + utf8Bytes(extension) <= room)
        return stem + suffix + extension;
    // Keep at least one character of the stem before the extension; else the extension goes with the stem.
    const int extensionBytes = utf8Bytes(extension);
    const QString keptStem = leftUtf8(stem, room - extensionBytes);
    if (!extension.isEmpty() && !keptStem.isEmpty())
        return keptStem + suffix + extension;
    return leftUtf8(stem + extension, room) + suffix;
}

void markTargetChosenByUser(QWebEngineDownloadItem *item)
{
    if (item)
        item->setProperty(kChosenByUserProperty, true);
}

bool isTargetChosenByUser(const QWebEngineDownloadItem *item)
{
    return item && item->property(kChosenByUserProperty).toBool();
}
