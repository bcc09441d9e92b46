#include "downloads/downloadtarget.h"

#include "downloads/downloadconstants.h"

#include "platform/storeread.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringView>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>

namespace {

const char *const kChosenByUserProperty = "quorvelTargetChosenByUser";
const QString kFallbackName = QStringLiteral("download");

int utf8Bytes(const QString &text)
{
    return text.toUtf8().size();
}

// How many UTF-16 units the character at i takes: two for a surrogate pair, else one.
int unitsAt(QStringView text, int i)
{
    return text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
}

// The longest beginning of the text that takes at most maxBytes of UTF-8, ending between two characters.
QString leftUtf8(const QString &text, int maxBytes)
{
    int bytes = 0;
    int end = 0;
    while (end < text.size()) {
        const int units = unitsAt(text, end);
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
        const platform::StoreSettings settings = platform::openSettingsStore(
            QSettings(DownloadConstants::kSettingsOrganisation, DownloadConstants::kSettingsApplication).fileName());
        settings->beginGroup(DownloadConstants::kSettingsGroup);
        const QString configured = settings->value(DownloadConstants::kKeyDownloadDirectory).toString();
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
    // Format characters are invisible, and the bidirectional ones reorder what the list shows: "invoice",
    // U+202E, "fdp.sh" reads as "invoicehs.pdf". By code points, so that tags outside the basic plane go whole.
    // Line and paragraph separators break the name across lines of the list, as control characters do. A lone
    // surrogate has no UTF-8 form: the file would be named with a "?" that the list does not show, so both get the
    // replacement character instead.
    const QStringRef last = proposed.midRef(separator + 1);
    QString name;
    name.reserve(last.size());
    for (int i = 0; i < last.size();) {
        const int units = unitsAt(last, i);
        const uint codePoint = units == 2 ? QChar::surrogateToUcs4(last.at(i), last.at(i + 1)) : last.at(i).unicode();
        switch (QChar::category(codePoint)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            break;
        case QChar::Other_Surrogate:
            name.append(QChar(QChar::ReplacementCharacter));
            break;
        default:
            name.append(last.mid(i, units));
        }
        i += units;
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

bool downloadPathInUse(const QString &path)
{
    // The engine creates both files with an open that follows links, so a planted link, dangling or not, would
    // have it create or empty the file the link aims at. exists() follows the link and calls a dangling one free;
    // isSymLink() looks at the entry itself.
    for (const QString &entry : { path, path + QLatin1String(kEnginePartFileSuffix) }) {
        const QFileInfo info(entry);
        if (info.exists() || info.isSymLink())
            return true;
    }
    return false;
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
