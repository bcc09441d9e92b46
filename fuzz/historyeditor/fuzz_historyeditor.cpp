// The history's line editor against QSettings: a store made of the input, the same changes made through the
// editor and, on a copy, through QSettings. Where the editor takes the file, QSettings must then read from both
// files the same keys and values, contains() must answer alike while the changes are made, and no byte before the
// history's header or from the next header on may change. Where the editor declines, the file stays as it was.
//
// Both sides read and write as the client does (platform/settingsform.h). A store that is ASCII stays ASCII, and
// QSettings without a codec, as earlier builds and other programs read it, also reads both files alike. Every value
// of the store that QSettings without a codec reads as other than text (byte arrays, addresses and the like, also
// as items of a list) the client reads alike, raw bytes in it included.
//
// The input is the store's text up to a byte 0xff, then the changes. In the text, the bytes 0x80 to 0x9f stand
// for pieces of the form (headers, keys, line ends, escapes, comments), 0xfe takes the next byte as it is, 0xfc
// and the byte after it repeat the text so far 1 to 8 times (stores beyond 64 KiB), and every other byte stands
// for itself; a text that begins with 0xfd stands for no file at all. Without a byte 0xff the changes are those
// of a save after the user deleted the second row.
#include "../addressvariants.h"
#include "../storefolder.h"
#include "downloads/inigroupeditor.h"
#include "platform/storeread.h"
#include "settingsreadback.h"
#include "testfiles.h"
#include "writablestore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char kGroup[] = "downloadmanager";

const char *const kPieces[] = {
    "[downloadmanager]",
    "[ downloadmanager ]",
    "[other]",
    "[General]",
    "download_0_url=",
    "download_0_location=",
    "download_1_url=",
    "downloadDirectory=",
    "\r\n",
    "; ",
    "http://127.0.0.1/",
    "downloadmanager",
    "@Size(1 2)",
    "\\x",
    "size=",
    "download_1_location=",
    "download_0_done=",
    "removeDownloadsPolicy=",
    "[downloadmanager/]",
    "downloadmanager\\",
    "@String(",
    "%5F",
    "\\\r\n",
    "[%General]",
    "\xef\xbb\xbf",
    "[DownloadManager]",
    "\"",
    "\t",
    "  ",
    "@Variant(\\0\\0\\0\\x11\\0\\0\\0\\x3\\x61\\x3a\\x62)",
    "[]",
    "=",
};
static_assert(sizeof(kPieces) / sizeof(kPieces[0]) == 0x20, "one piece for each byte from 0x80 to 0x9f");

const char *const kKeys[] = { "download_0_url", "download_0_location", "download_0_done", "download_1_url",
    "download_1_location", "download_1_done", "size", "removeDownloadsPolicy", "downloadDirectory" };
const int kKeyCount = int(sizeof(kKeys) / sizeof(kKeys[0]));

// The bytes of a file as text for the report: control characters and non-ASCII bytes as C escapes.
QByteArray printable(const QByteArray &bytes)
{
    QByteArray text;
    for (char ch : bytes) {
        const uint8_t b = uint8_t(ch);
        if (b == '\n' || (b >= 0x20 && b < 0x7f && b != '\\'))
            text += ch;
        else
            text += "\\x" + QByteArray::number(b, 16).rightJustified(2, '0');
    }
    return text;
}

// The folder of the files of a run, on a memory file system where there is one: each save is flushed to the
// disk, which would slow runs down.
std::unique_ptr<QTemporaryDir> &workFolder()
{
    return storeFolder("historyeditor");
}

bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char ch) { return uint8_t(ch) < 0x80; });
}

// Ends the run with the report; the folder goes first, which an abort would leave behind.
void check(bool condition, const char *what, const QByteArray &store)
{
    if (condition)
        return;
    std::fprintf(stderr, "%s\n--- store ---\n%s\n---\n", what, printable(store).constData());
    workFolder().reset();
    std::abort();
}

// Stores up to this size are tried, well beyond 64 KiB; a larger one only slows the run down.
constexpr int kMaxStoreBytes = 256 * 1024;

QByteArray storeText(const uint8_t *data, size_t size)
{
    QByteArray text;
    for (size_t i = 0; i < size && text.size() <= kMaxStoreBytes; ++i) {
        const uint8_t byte = data[i];
        if (byte >= 0x80 && byte <= 0x9f)
            text += kPieces[byte - 0x80];
        else if (byte == 0xfe && i + 1 < size)
            text += char(data[++i]);
        else if (byte == 0xfc && i + 1 < size)
            text = text.repeated(data[++i] % 8 + 2);
        else
            text += char(byte);
    }
    return text;
}

// Reads the changes one by one; past the end every read gives 0.
class ChangeReader
{
public:
    ChangeReader(const uint8_t *data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    QString key() { return QLatin1String(kKeys[byte() % kKeyCount]); }
    QByteArray bytes()
    {
        const int length = byte() % 48;
        QByteArray result;
        for (int i = 0; i < length; ++i)
            result += char(byte());
        return result;
    }
    // Bytes below 0x80 as themselves, the others as characters that need escapes: non-Latin, lone surrogates,
    // format characters, the replacement character.
    QString text()
    {
        static const ushort kOthers[] = { 0x4e2d, 0xd83d, 0xde00, 0x202e, 0xfeff, 0xfffd, 0x00e9, 0x0000 };
        QString result;
        for (char ch : bytes()) {
            const uint8_t b = uint8_t(ch);
            result += b < 0x80 ? QChar(b) : QChar(kOthers[b % 8]);
        }
        return result;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The changes applied to both stores alike; contains() must answer alike on the way.
void applyChanges(ChangeReader changes, IniGroupEditor &editor, QSettings &settings, const QByteArray &store)
{
    for (int count = 0; count < 64 && !changes.atEnd(); ++count) {
        const uint8_t op = changes.byte() % 7;
        const QString key = changes.key();
        switch (op) {
        case 0: {
            const QString value = changes.text();
            editor.setValue(key, value);
            settings.setValue(key, value);
            break;
        }
        case 1: {
            const bool value = changes.byte() & 1;
            editor.setValue(key, value);
            settings.setValue(key, value);
            break;
        }
        case 2: {
            const QSize value(int8_t(changes.byte()), int8_t(changes.byte()));
            editor.setValue(key, value);
            settings.setValue(key, value);
            break;
        }
        case 3: {
            const QUrl value(QString::fromLatin1(changes.bytes()));
            editor.setValue(key, value);
            settings.setValue(key, value);
            break;
        }
        case 4: {
            // The client's own road: the editor gets the encoded address, QSettings the QUrl made of it.
            const QUrl url = QUrl::fromEncoded(changes.bytes());
            const QByteArray encoded = url.isValid() ? url.toEncoded() : QByteArray();
            editor.setEncodedUrl(key, encoded);
            settings.setValue(key, QUrl::fromEncoded(encoded));
            break;
        }
        case 5:
            editor.remove(key);
            settings.remove(key);
            break;
        default:
            check(editor.contains(key) == settings.contains(key), "contains() differs", store);
            break;
        }
    }
}

// Without quotes and backslashes each physical line is one line to QSettings, and a line is a header when it
// begins, after its blanks, with '['. Checks there that the editor kept the store, to the byte, up to the history's
// header and from the next header on; that before the history's header holds even with the closing bracket's
// line left out of account, so the header itself must stay as it was.
void checkBytesKept(const QByteArray &store, const QByteArray &saved)
{
    if (store.contains('"') || store.contains('\\'))
        return;
    int keptUpTo = -1; // the end of the history's header name, its ']' included
    int keptFrom = -1; // the start of the next header
    // A byte order mark is no part of the first line.
    int pos = store.startsWith("\xef\xbb\xbf") ? 3 : 0;
    while (pos < store.size()) {
        int end = pos;
        while (end < store.size() && store.at(end) != '\n' && store.at(end) != '\r')
            ++end;
        int first = pos;
        while (first < end && (store.at(first) == ' ' || store.at(first) == '\t'))
            ++first;
        if (first < end && store.at(first) == '[') {
            if (keptUpTo >= 0) {
                keptFrom = first;
                break;
            }
            int cut = store.indexOf(';', first);
            if (cut < 0 || cut > end)
                cut = end;
            const int close = store.indexOf(']', first);
            if (close >= 0 && close < cut && store.mid(first + 1, close - first - 1).trimmed() == kGroup)
                keptUpTo = close + 1;
        }
        pos = end + 1;
    }
    if (keptUpTo < 0) {
        check(saved.startsWith(store), "bytes before the new section changed", store);
        return;
    }
    check(saved.startsWith(store.left(keptUpTo)), "bytes up to the history's header changed", store);
    if (keptFrom >= 0)
        check(saved.endsWith(store.mid(keptFrom)), "bytes from the next header on changed", store);
}

// The values of the store, read as the client reads them and by QSettings without a codec, that the latter reads
// as other than text. That QSettings would switch to UTF-8 at a byte order mark that begins its file: it reads the
// file without the mark and from a line break on, so that a second mark, part of the first line, begins no file.
void checkTypedValues(const QByteArray &store, const QString &folder, int serial)
{
    const QString ours = QDir(folder).filePath(QStringLiteral("typed-ours-%1.conf").arg(serial));
    const QString plain = QDir(folder).filePath(QStringLiteral("typed-plain-%1.conf").arg(serial));
    check(testfiles::write(ours, store)
            && testfiles::write(plain, '\n' + (store.startsWith("\xef\xbb\xbf") ? store.mid(3) : store)),
        "the store cannot be written", store);
    {
        const platform::StoreSettings openedClient = platform::openSettingsStore(ours);
        QSettings &client = *openedClient;
        const QSettings reference(plain, QSettings::IniFormat);
        const auto isText = [](const QVariant &value) { return value.userType() == QMetaType::QString; };
        for (const QString &key : reference.allKeys()) {
            const QVariant expected = reference.value(key);
            if (!client.contains(key) || isText(expected) || expected.userType() == QMetaType::QStringList)
                continue;
            const QVariant read = client.value(key);
            if (expected.userType() != QMetaType::QVariantList) {
                check(describeSetting(key, read) == describeSetting(key, expected),
                    "a typed value reads otherwise than without a codec", store);
                continue;
            }
            const QVariantList expectedItems = expected.toList();
            const QVariantList readItems = read.toList();
            check(readItems.size() == expectedItems.size(), "a list reads otherwise than without a codec", store);
            for (int i = 0; i < expectedItems.size(); ++i) {
                if (!isText(expectedItems.at(i)))
                    check(describeSetting(key, readItems.at(i)) == describeSetting(key, expectedItems.at(i)),
                        "a typed item of a list reads otherwise than without a codec", store);
            }
        }
    }
    QFile::remove(ours);
    QFile::remove(plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silenceQtMessages();
    const std::unique_ptr<QTemporaryDir> &folder = workFolder();
    static int serial = 0;

    size_t textSize = 0;
    while (textSize < size && data[textSize] != 0xff)
        ++textSize;
    const bool missing = textSize > 0 && data[0] == 0xfd;
    const QByteArray store = missing ? QByteArray() : storeText(data, textSize);
    if (store.size() > kMaxStoreBytes)
        return 0;
    if (!onlyAddressVariants(store))
        return 0;
    const bool defaultChanges = textSize == size;
    const ChangeReader changes(data + textSize + (defaultChanges ? 0 : 1), defaultChanges ? 0 : size - textSize - 1);

    const QString group = QLatin1String(kGroup);
    const QString edited = folder->filePath(QStringLiteral("edited.conf"));
    // QSettings keeps each file it has read in a cache of the process: a file of its own for each input.
    const QString reference = folder->filePath(QStringLiteral("reference-%1.conf").arg(++serial));
    if (!missing)
        check(testfiles::write(edited, store) && testfiles::write(reference, store), "the store cannot be written",
            store);
    if (!missing)
        checkTypedValues(store, folder->path(), serial);

    bool accepted = false;
    {
        IniGroupEditor editor(edited, group);
        accepted = editor.open();
        if (accepted) {
            const auto openedSettings = writableStore(reference);
            QSettings &settings = *openedSettings;
            settings.beginGroup(group);
            if (defaultChanges) {
                saveFirstRowOnly(editor);
                saveFirstRowOnly(settings);
            } else {
                applyChanges(changes, editor, settings, store);
            }
            check(editor.commit(), "the editor's commit failed", store);
        }
    }
    const QByteArray saved = testfiles::read(edited);
    if (!accepted) {
        check(saved == store && QFile::exists(edited) != missing, "a declined file changed", store);
    } else {
        QStringList groupKeys;
        for (const char *key : kKeys)
            groupKeys << QLatin1String(key);
        const QStringList fromEditor = settingsRead(saved, folder->path(), group, groupKeys);
        const QStringList fromQSettings = settingsRead(testfiles::read(reference), folder->path(), group, groupKeys);
        if (fromEditor != fromQSettings) {
            std::fprintf(stderr, "--- read after the editor's save ---\n%s\n--- after QSettings' save ---\n%s\n",
                printable(fromEditor.join(QLatin1Char('\n')).toUtf8()).constData(),
                printable(fromQSettings.join(QLatin1Char('\n')).toUtf8()).constData());
            std::fprintf(stderr, "--- saved by the editor ---\n%s\n", printable(saved).constData());
            check(false, "QSettings reads the editor's save differently from its own", store);
        }
        checkBytesKept(store, saved);
        if (isAscii(store)) {
            check(isAscii(saved), "the editor wrote bytes beyond ASCII", store);
            const QStringList plainFromEditor
                = settingsRead(saved, folder->path(), group, groupKeys, SettingsReader::Plain);
            const QStringList plainFromQSettings
                = settingsRead(testfiles::read(reference), folder->path(), group, groupKeys, SettingsReader::Plain);
            check(plainFromEditor == plainFromQSettings, "QSettings without a codec reads the two saves differently",
                store);
        }
    }
    QFile::remove(reference);
    QFile::remove(edited);
    return 0;
}
