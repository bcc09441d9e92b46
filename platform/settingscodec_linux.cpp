#include "platform/settingscodec.h"

#include "platform/filereplace.h"
#include "platform/paths.h"
#include "platform/textcodec.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace platform {

namespace {

// The typed forms whose text QSettings turns back into bytes, a byte for each character: inside them a raw byte
// is that byte, whatever it would be in a text.
const char *const kByteForms[] = { "@ByteArray(", "@Variant(", "@DateTime(" };

// Where QSettings stands in the value whose runs it hands the codec one by one, as far as the reading of the runs
// depends on it: whether the current text of the value (a list has one per item) is one of the typed forms, known
// once its first characters have come.
struct ValueReading
{
    enum Kind { Undecided, Bytes, Text };

    // Where the value's next run starts, when the value has one; the codec takes a run that starts elsewhere for
    // the first of another value.
    const char *nextRun = nullptr;
    // Where the walk to the next run stopped at a null byte instead, which may end QSettings' copy of the section
    // or stand in the value: a null byte where the next run would start, or an escaped one. The byte before it.
    const char *unsure = nullptr;
    char beforeUnsure = 0;
    bool inQuotes = false;
    Kind kind = Undecided;
    int prefixSize = 0;
    char prefix[16] = {};

    void startValue()
    {
        nextRun = nullptr;
        unsure = nullptr;
        inQuotes = false;
        startItem();
    }

    void startItem()
    {
        kind = Undecided;
        prefixSize = 0;
    }

    // A character of the current text, from a run or an escape.
    void take(uint ch)
    {
        if (kind != Undecided)
            return;
        if (ch >= 0x80) {
            kind = Text;
            return;
        }
        prefix[prefixSize++] = char(ch);
        kind = Text;
        for (const char *form : kByteForms) {
            const int size = int(std::strlen(form));
            if (prefixSize <= size && std::memcmp(form, prefix, size_t(prefixSize)) == 0)
                kind = prefixSize == size ? Bytes : Undecided;
            if (kind == Bytes)
                return;
        }
    }
};

// One per thread: QSettings parses each value at once, run after run, on the thread that asks for it.
thread_local ValueReading t_reading;

// The most bytes between a run and the '=' before it, or a null byte before it, that the codec looks back over.
constexpr int kMaxLookBack = 64;

bool isHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

uint hexValue(char ch)
{
    return ch <= '9' ? uint(ch - '0') : uint((ch | 0x20) - 'a' + 10);
}

// Follows QSettings through what stands between two runs of a value from p on: escapes (their characters go to the
// current text), quotes, the commas between the items of a list and the blanks that QSettings skips after them and
// at the value's start. Returns where the next run starts, or null when the value ends first, at a line end outside
// quotes.
// Without a limit, nothing past a null byte is read: it may end QSettings' copy of the section. The walk then stops
// there, and reading.unsure is set when QSettings may yet go on beyond it. With a limit, the bytes up to it are
// known to be there; nothing past it is read, and null is returned once the walk would go beyond it.
const char *nextRun(ValueReading &reading, const char *p, bool skipBlanks, const char *limit)
{
    const char *const start = p;
    const auto past = [limit](const char *at) { return limit && at > limit; };
    const auto unsure = [&reading](const char *at) {
        reading.unsure = at;
        reading.beforeUnsure = at[-1];
        return nullptr;
    };
    for (;;) {
        if (skipBlanks) {
            while (!past(p) && (*p == ' ' || *p == '\t'))
                ++p;
            skipBlanks = false;
        }
        if (past(p))
            return nullptr;
        const char ch = *p;
        if (ch == '\\') {
            if (past(p + 1))
                return nullptr;
            if (!limit && p[1] == '\0')
                return unsure(p);
            const char escaped = p[1];
            p += 2;
            static const char kNamed[] = "a\ab\bf\fn\nr\rt\tv\v\"\"?"
                                         "?''\\\\";
            const char *named = nullptr;
            for (const char *n = kNamed; *n; n += 2) {
                if (*n == escaped) {
                    named = n;
                    break;
                }
            }
            if (named) {
                reading.take(uchar(named[1]));
            } else if (escaped == 'x') {
                if (!past(p) && isHexDigit(*p)) {
                    uint code = 0;
                    while (!past(p) && isHexDigit(*p))
                        code = (code << 4) + hexValue(*p++);
                    reading.take(code & 0xffff);
                }
            } else if (escaped >= '0' && escaped <= '7') {
                uint code = uint(escaped - '0');
                while (!past(p) && *p >= '0' && *p <= '7')
                    code = (code << 3) + uint(*p++ - '0');
                reading.take(code & 0xffff);
            } else if (escaped == '\n' || escaped == '\r') {
                if (!past(p) && (*p == '\n' || *p == '\r') && *p != escaped)
                    ++p;
            }
            // Any other escaped character is dropped.
            continue;
        }
        if (ch == '"') {
            reading.inQuotes = !reading.inQuotes;
            ++p;
            skipBlanks = !reading.inQuotes;
            continue;
        }
        if (ch == ',' && !reading.inQuotes) {
            reading.startItem();
            ++p;
            skipBlanks = true;
            continue;
        }
        // A run ends at a null byte only where the value ends.
        if (ch == '\0' && !limit)
            return p == start ? nullptr : unsure(p);
        if (!reading.inQuotes && (ch == '\n' || ch == '\r' || ch == ';'))
            return nullptr;
        return p;
    }
}

// Whether the run at in goes on the value where the walk stopped at a null byte. The run and the byte before it
// are QSettings' own; the bytes back from it are looked at only down to the '=' before the run, which QSettings'
// line holds.
bool resumesAt(ValueReading &reading, const char *in)
{
    const char *const unsure = reading.unsure;
    reading.unsure = nullptr;
    if (in == unsure)
        return *in == '\0' && in[-1] == reading.beforeUnsure;
    // Addresses only, until the bytes between are known to be in the same line.
    const auto distance = std::uintptr_t(in) - std::uintptr_t(unsure);
    if (std::uintptr_t(in) < std::uintptr_t(unsure) || distance > std::uintptr_t(kMaxLookBack))
        return false;
    for (const char *at = in - 1; at > unsure; --at) {
        if (*at == '=')
            return false;
    }
    return unsure[0] == '\\' && unsure[1] == '\0' && nextRun(reading, unsure + 2, false, in) == in;
}

// Sets up the reading of the value whose first run starts at in. QSettings hands the codec runs of a line that
// holds the key and its '=' before them; before the first run stand at most blanks, quotes and escapes, which are
// walked again from the '='. A run after anything else, or too far from the '=', is read as a text.
void startValueAt(ValueReading &reading, const char *in)
{
    reading.startValue();
    const char *equals = in - 1;
    while (*equals != '=') {
        if (in - equals >= kMaxLookBack) {
            reading.kind = ValueReading::Text;
            return;
        }
        --equals;
    }
    if (nextRun(reading, equals + 1, true, in) != in) {
        reading.startValue();
        reading.kind = ValueReading::Text;
    }
}

QString latin1(const char *in, int length)
{
    return QString::fromLatin1(in, length);
}

// Each well-formed UTF-8 sequence as its character, each byte that begins none as its Latin-1 character.
QString utf8OrLatin1Bytes(const char *in, int length)
{
    QString text;
    text.reserve(length);
    const auto size = std::size_t(length);
    for (std::size_t i = 0; i < size;) {
        char32_t ch = 0;
        const std::size_t sequence = utf8SequenceAt(in, size, i, &ch);
        if (sequence == 0) {
            text += QChar(uchar(in[i]));
            ++i;
        } else if (ch > 0xffff) {
            text += QChar(QChar::highSurrogate(uint(ch)));
            text += QChar(QChar::lowSurrogate(uint(ch)));
            i += sequence;
        } else {
            text += QChar(ushort(ch));
            i += sequence;
        }
    }
    return text;
}

class SettingsCodec : public QTextCodec
{
public:
    explicit SettingsCodec(bool byteOrderMark)
        : m_byteOrderMark(byteOrderMark)
    {
    }

    QByteArray name() const override
    {
        return m_byteOrderMark ? QByteArrayLiteral("x-quorvel-settings-utf-8-bom")
                               : QByteArrayLiteral("x-quorvel-settings-utf-8");
    }
    int mibEnum() const override { return -1; }

protected:
    QString convertToUnicode(const char *in, int length, ConverterState *state) const override
    {
        if (state)
            return utf8()->toUnicode(in, length, state);
        if (length <= 0)
            return QString();
        ValueReading &reading = t_reading;
        if (in != reading.nextRun && !(reading.unsure && resumesAt(reading, in)))
            startValueAt(reading, in);
        reading.unsure = nullptr;
        for (int i = 0; i < length && reading.kind == ValueReading::Undecided; ++i)
            reading.take(uchar(in[i]));
        const ValueReading::Kind kind = reading.kind;
        reading.nextRun = nextRun(reading, in + length, false, nullptr);
        if (kind != ValueReading::Text)
            return latin1(in, length);
        if (m_byteOrderMark)
            return utf8OrLatin1Bytes(in, length);
        // QSettings decodes each run of a value between escapes, quotes and commas on its own, without a state, and
        // UTF-8 would take a U+FEFF at the start of each run for a byte order mark and drop it: a value written as
        // it stands would lose it at the next read. A run that is not UTF-8 whole, a sequence cut off at its end
        // included, is Latin-1 text.
        ConverterState whole(QTextCodec::IgnoreHeader);
        const QString text = utf8()->toUnicode(in, length, &whole);
        if (whole.invalidChars > 0 || whole.remainingChars > 0)
            return latin1(in, length);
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

    const bool m_byteOrderMark;
};

bool startsWithByteOrderMark(const QString &fileName)
{
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) && file.read(3) == "\xef\xbb\xbf";
}

} // namespace

QTextCodec *settingsCodec(bool byteOrderMark)
{
    // Qt owns the codecs made and deletes them at the end.
    static QTextCodec *const plain = new SettingsCodec(false);
    static QTextCodec *const afterMark = new SettingsCodec(true);
    return byteOrderMark ? afterMark : plain;
}

void readSettingsStore(QSettings &settings)
{
    settings.setIniCodec(settingsCodec(startsWithByteOrderMark(settings.fileName())));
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
