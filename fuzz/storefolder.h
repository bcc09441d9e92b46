#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// What the fuzz targets of the stores share: Qt's messages silenced, since the readers' warnings about damaged values
// would only slow a run down, and one folder for the stores they write, in memory where /dev/shm is.

inline void silenceQtMessages()
{
    static const bool silenced = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    static_cast<void>(silenced);
}

// The target's folder, made at the first call under the target's name. A finding resets it before it aborts, which
// would leave the folder behind.
inline std::unique_ptr<QTemporaryDir> &storeFolder(const char *target)
{
    static auto folder = QDir(QStringLiteral("/dev/shm")).exists()
        ? std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/%1-XXXXXX").arg(QLatin1String(target)))
        : std::make_unique<QTemporaryDir>();
    return folder;
}
