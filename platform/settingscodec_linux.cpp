#include "platform/settingscodec.h"

#include <QSettings>
#include <QTextCodec>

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
        // it stands would lose it at the next read. A sequence cut off at the end is replaced, byte by byte, as
        // UTF-8 without a state does.
        ConverterState whole(QTextCodec::IgnoreHeader);
        QString text = utf8()->toUnicode(in, length, &whole);
        if (whole.remainingChars > 0)
            text += QString(whole.remainingChars, QChar::ReplacementCharacter);
        return text;
    }

    QByteArray convertFromUnicode(const QChar *in, int length, ConverterState *) const override
    {
        QByteArray out;
        out.reserve(3 * length);
        for (int i = 0; i < length; ++i) {
            const uint unit = in[i].unicode();
            if (QChar::isSurrogate(unit)) {
                // A reader takes the hex digits after "\x" for as long as they go. "\z", an escape that readers
                // skip, ends it whatever follows; an empty quoted part would also take the blanks after it.
                out += "\\x" + QByteArray::number(unit, 16) + "\\z";
            } else if (unit < 0x80) {
                out += char(unit);
            } else if (unit < 0x800) {
                out += char(0xc0 | (unit >> 6));
                out += char(0x80 | (unit & 0x3f));
            } else {
                out += char(0xe0 | (unit >> 12));
                out += char(0x80 | ((unit >> 6) & 0x3f));
                out += char(0x80 | (unit & 0x3f));
            }
        }
        return out;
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

void useSettingsCodec(QSettings &settings)
{
    settings.setIniCodec(settingsCodec());
}

} // namespace platform
