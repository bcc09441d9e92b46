// The escaped form of a store (platform/settingsform.h) against QSettings reading the store itself. The input's raw
// text is well-formed UTF-8, so that this system reads each run of a text as UTF-8: a plain QSettings of the escaped
// form must read every key the store has, each typed value (byte arrays, variants, also as items of a list) as a
// plain QSettings reads it from the store, and each text as QSettings with its own UTF-8 codec reads it, which
// decodes run by run alike. The form is ASCII but for comments and skipped lines, and escaping it again changes
// nothing.
//
// In the input the bytes 0x80 to 0x9f stand for pieces of the form, 0xa0 to 0xff for characters beyond ASCII in
// UTF-8, and every other byte for itself.
#include "../addressvariants.h"
#include "../storefolder.h"
#include "platform/settingsform.h"
#include "testfiles.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char *const kPieces[] = { "[s]", "[General]", "k=", "j=", "\r\n", "\n", "\r", "; ", "@ByteArray(", "@Variant(",
    "@DateTime(", "@String(", "@@", ")", "\\x", "\\", "\"", ",", ";", "=", "  ", "\t", "\\0", "\\x4e2d", "\\=", "%5F",
    "@Variant(\\0\\0\\0\\x11\\0\\0\\0\\x3", "\\\n", "[t]", "[s]\nk=", "@Size(1 2)", "\"\"" };
static_assert(sizeof(kPieces) / sizeof(kPieces[0]) == 0x20, "one piece for each byte from 0x80 to 0x9f");

// No U+FEFF: QSettings' codec would drop one at the start of each run, as a byte order mark.
const char *const kCharacters[] = { "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xc2\xa9", "\xc2\x85",
    "\xef\xbf\xbf", "\xc3\xbf", "\xe2\x80\xae" };

QByteArray storeText(const uint8_t *data, size_t size)
{
    QByteArray text;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (byte >= 0x80 && byte <= 0x9f) {
            text += kPieces[byte - 0x80];
        } else if (byte >= 0xa0) {
            // A backslash before a raw byte takes the first byte of its sequence alone.
            if (text.endsWith('\\'))
                text += ' ';
            text += kCharacters[byte % 8];
        } else {
            text += char(byte);
        }
    }
    return text;
}

QByteArray describe(const QVariant &value)
{
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out << value;
    }
    return QByteArray(value.typeName()) + ' ' + stream.toHex();
}

bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString;
}

void check(bool condition, const char *what, const QByteArray &store, const QString &key = QString())
{
    if (condition)
        return;
    std::fprintf(stderr, "%s %s\n--- store ---\n%s\n---\n", what, qPrintable(key), store.toHex(' ').constData());
    storeFolder("settingsform").reset();
    std::abort();
}

QString writeFile(const QString &name, const QByteArray &bytes, const QByteArray &store)
{
    const QString path = QDir(storeFolder("settingsform")->path()).filePath(name);
    check(testfiles::write(path, bytes), "a store cannot be written", store);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    silenceQtMessages();
    static int serial = 0;
    if (size > 16384)
        return 0;

    const QByteArray store = storeText(data, size);
    if (!onlyAddressVariants(store))
        return 0;
    const QByteArray escaped = platform::escapedSettingsForm(store);
    check(platform::escapedSettingsForm(escaped) == escaped, "escaping twice changes the form", store);

    // QSettings keeps each file it has read by its name: new names for each input.
    ++serial;
    const QString raw = writeFile(QStringLiteral("raw-%1.conf").arg(serial), store, store);
    const QString utf8 = writeFile(QStringLiteral("utf8-%1.conf").arg(serial), store, store);
    const QString ours = writeFile(QStringLiteral("ours-%1.conf").arg(serial), escaped, store);
    {
        const QSettings plain(raw, QSettings::IniFormat);
        QSettings text(utf8, QSettings::IniFormat);
        text.setIniCodec("UTF-8");
        const QSettings read(ours, QSettings::IniFormat);
        QStringList keys = plain.allKeys();
        QStringList ourKeys = read.allKeys();
        keys.sort();
        ourKeys.sort();
        check(keys == ourKeys, "the keys differ", store);
        for (const QString &key : qAsConst(keys)) {
            // QSettings lists some keys that it does not find again (a null character in it, a blank after a
            // slash): they must be found alike.
            check(plain.contains(key) == read.contains(key), "a key is found in one file only", store, key);
            if (!plain.contains(key) || !text.contains(key))
                continue;
            const QVariant typed = plain.value(key);
            const QVariant expected = text.value(key);
            const QVariant got = read.value(key);
            if (typed.userType() == QMetaType::QVariantList) {
                const QVariantList typedItems = typed.toList();
                const QVariantList textItems = expected.toList();
                const QVariantList items = got.toList();
                check(items.size() == typedItems.size() && textItems.size() == items.size(), "a list differs", store,
                    key);
                for (int i = 0; i < items.size(); ++i) {
                    const QVariant &want = isText(typedItems.at(i)) ? textItems.at(i) : typedItems.at(i);
                    check(describe(items.at(i)) == describe(want), "an item of a list differs", store, key);
                }
                continue;
            }
            const bool textual = isText(typed) || typed.userType() == QMetaType::QStringList;
            check(describe(got) == describe(textual ? expected : typed), "a value differs", store, key);
        }
    }
    QFile::remove(raw);
    QFile::remove(utf8);
    QFile::remove(ours);
    return 0;
}
