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

} // namespace platform
