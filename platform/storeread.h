#pragma once

#include <QString>

#include <memory>

class QSettings;

// How every road of this system reads its INI stores (the updater's Client.conf, the download history): a plain
// QSettings, without a codec, of the store in the escaped form of platform/settingsform.h.
namespace platform {

// Closes the memory copy that a store's QSettings reads, once the QSettings is gone.
struct StoreCopyCloser
{
    int copy = -1;
    void operator()(QSettings *settings) const;
};

using StoreSettings = std::unique_ptr<QSettings, StoreCopyCloser>;

// The store opened for reading. A store in the escaped form already, as every save of this system leaves the keys
// it writes, is opened as it is, and shares its parse with every other QSettings of it in the process; any other one
// is read through an escaped copy that lives in memory only, as long as the QSettings: the store itself is not
// written, so a store that cannot be written reads all the same. Its fileName() is then not the store's.
StoreSettings openSettingsStore(const QString &fileName);

} // namespace platform
