#pragma once

#include <QString>

class QWebEngineDownloadItem;

// Where a download may be written. The engine's proposal carries whatever the server put into the attachment's
// name, folders and "..", so only its last component is ever used, cleaned, and only inside a folder that the user
// or the options chose. GUI thread.

// Longest file name, in bytes of UTF-8, that the file systems of this platform take.
constexpr int kMaxFileNameBytes = 255;
// What the engine appends to a download's name for the file it writes while the download runs.
constexpr char kEnginePartFileSuffix[] = ".download";
// Longest name of a download: "<name>.download" must fit as well.
constexpr int kMaxDownloadFileNameBytes = kMaxFileNameBytes - int(sizeof(kEnginePartFileSuffix) - 1);

// The folder of a download that nobody picked in a save dialog: the history store's `downloadDirectory` when it
// holds a text, else the default profile's download folder when it exists, else the Desktop.
QString downloadTargetFolder();

// The last component of a proposed name ("/" and "\" both separate), without control and format characters
// (bidirectional overrides, zero-width characters, tags), line and paragraph separators and leading dots and
// spaces, a lone surrogate replaced by U+FFFD, cut to kMaxDownloadFileNameBytes keeping its extension; "download"
// when nothing is left.
QString cleanDownloadFileName(const QString &proposed);

// Something is at the path or at the engine's part file beside it: a file, a folder, or a link, dangling or not.
bool downloadPathInUse(const QString &path);

// The cleaned name of the item's proposal: the name as the server sent it, before the engine resolved its folders
// against the download folder.
QString downloadTargetName(const QWebEngineDownloadItem *item);

// Where a name's extension starts: at its last dot, or at the ".tar." of an archive; the name's length when it has
// none (a leading dot starts no extension).
int downloadExtensionStart(const QString &name);

// stem + suffix + extension, with the stem cut (never in the middle of a character) so that the whole fits in
// kMaxDownloadFileNameBytes. An extension too long to leave room for the suffix is cut with the stem instead.
QString fitDownloadFileName(const QString &stem, const QString &suffix, const QString &extension);

// The item's path was picked by the user in the save dialog and stands as it is.
void markTargetChosenByUser(QWebEngineDownloadItem *item);
bool isTargetChosenByUser(const QWebEngineDownloadItem *item);
