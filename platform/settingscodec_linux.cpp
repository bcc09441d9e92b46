#include "platform/settingscodec.h"

#include "platform/filereplace.h"
#include "platform/paths.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace platform {

namespace {

class SettingsCodec : public QTextCodec
{
public:
    QByteArray name() const override { return QByteArrayLiteral("x-quorvel-settings-utf-8"); }
    int mibEnum() const override { return -1; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        if (state)
            return utf8()->toUnicode(in, length, state);
        // QSettings decodes each run of a value between escapes, quotes and commas on its own, without a state, and
        // UTF-8 would take a U+FEFF at the start of each run for a byte order mark and drop it: a value written as
        // it stands would lose it at the next read. A run that is not UTF-8 whole, a sequence cut off at its end
        // included, is Latin-1 text.
        ConverterState whole(QTextCodec::IgnoreHeader);
        const QString text = utf8()->toUnicode(in, length, &whole);
        if (whole.invalidChars > 0 || whole.remainingChars > 0)
            return QString::fromLatin1(in, length);
        return text;
    }

    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *state) const override
    {
        return utf8()->fromUnicode(in, length, state);
    }

private:
    static QTextCodec *utf8()
    {
        static QTextCodec *const codec = QTextCodec::codecForName("UTF-8");
        return codec;
    }
};

} // namespace

QTextCodec *settingsCodec()
{
    // Qt owns the codecs made and deletes them at the end.
    static QTextCodec *const codec = new SettingsCodec;
    return codec;
}

void readSettingsStore(QSettings &settings)
{
    settings.setIniCodec(settingsCodec());
}

void writeSettingsStore(QSettings &settings)
{
    settings.childGroups();
    settings.setIniCodec(static_cast<QTextCodec *>(nullptr));
}

bool saveSettingsStore(const QString &fileName, const std::function<void(QSettings &)> &changes)
{
    if (!createPrivateFolders(QFileInfo(fileName).absolutePath().toStdWString()))
        return false;
    // QSettings reads the file again under this lock before it writes, but then without the codec: the read and the
    // write are made here, under the same lock, so that what a peer wrote meanwhile is read by this store's rules.
    QLockFile lock(fileName + QLatin1String(".lock"));
    if (!lock.lock())
        return false;

    QByteArray stored;
    QFile file(fileName);
    struct stat before
    {
    };
    const bool existed = ::stat(QFile::encodeName(fileName).constData(), &before) == 0;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            return false;
        stored = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return false;
        file.close();
    }

    // The copy holds all the store holds: in a folder of the user's own, which QTemporaryDir makes 0700 anyway.
    const QString privateTemp = QString::fromStdWString(privateTempFolder());
    std::unique_ptr<QTemporaryDir> work = privateTemp.isEmpty()
        ? std::make_unique<QTemporaryDir>()
        : std::make_unique<QTemporaryDir>(privateTemp + QLatin1String("quorvel-store-XXXXXX"));
    if (!work->isValid())
        return false;
    const QString copyName = work->filePath(QStringLiteral("store.conf"));
    QFile copyFile(copyName);
    if (!copyFile.open(QIODevice::WriteOnly) || copyFile.write(stored) != stored.size() || !copyFile.flush())
        return false;
    copyFile.close();
    {
        // No one else knows the copy, so QSettings' own read under its lock finds it as parsed.
        QSettings copy(copyName, QSettings::IniFormat);
        readSettingsStore(copy);
        writeSettingsStore(copy);
        changes(copy);
        copy.sync();
        if (copy.status() == QSettings::AccessError)
            return false;
    }
    if (!copyFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray written = copyFile.readAll();
    if (copyFile.error() != QFileDevice::NoError)
        return false;
    // Owner-only whatever the umask or the file it replaces: the stores hold download addresses, which may carry
    // tokens, and the user's folders.
    if (!replaceFile(fileName, written.constData(), std::size_t(written.size()), 0600))
        return false;
    // QSettings takes a file of the size and time, to the millisecond, that it last read for unchanged, and the
    // kernel's clock for file times moves in steps of several: a rewrite soon after the last one would go unseen by
    // the QSettings of this process that read that one.
    struct stat after
    {
    };
    const auto milliseconds = [](const timespec &time) { return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000; };
    const QByteArray native = QFile::encodeName(fileName);
    if (existed && ::stat(native.constData(), &after) == 0
        && milliseconds(after.st_mtim) <= milliseconds(before.st_mtim)) {
        const qint64 next = milliseconds(before.st_mtim) + 1;
        const timespec times[2] = { { 0, UTIME_OMIT }, { time_t(next / 1000), long(next % 1000) * 1000000 } };
        ::utimensat(AT_FDCWD, native.constData(), times, 0);
    }
    return true;
}

} // namespace platform
