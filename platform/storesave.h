#pragma once

#include <functional>

class QSettings;
class QString;

namespace platform {

// Makes the changes to a store and writes it whole, under the lock file that QSettings takes to write it
// ("<file>.lock"), so that no other writer that takes it (QSettings in any program, this function, the history's
// editor) comes between the read and the write. The file as it stands once the lock is held is read in the escaped
// form of platform/settingsform.h, the changes are made through a plain QSettings on a copy of it in a folder of the
// user's own beside the store, ".<name>.save", and the whole replaces the file at once, readable and writable by its
// owner only; a link at the store's name stays and its target is written, made when it does not exist yet. Nothing is
// written anywhere else: a save killed at any point leaves at most that folder, which the next save removes first.
// Missing folders above the store are made owner-only; folders that exist stay as they are. Every QSettings of the
// store in this process reads the new file at its next sync. False when the folder, the lock, the read or a write
// fails, with the reason in *error; the file is then as it was.
bool saveSettingsStore(
    const QString &fileName, const std::function<void(QSettings &)> &changes, QString *error = nullptr);

} // namespace platform
