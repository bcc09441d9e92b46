// Feeds any text to the bridge's alert reader and the login escaping, and checks what the client relies on: a page
// message holds no "&quot;" any more, a login carries a non-empty name and a ";", and an escaped text holds
// only letters, digits and \uXXXX escapes that give the text back.
#include "bridgescripts.h"

#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

QString unescape(const QString &escaped)
{
    QString out;
    for (int i = 0; i < escaped.size();) {
        if (escaped.at(i) == QLatin1Char('\\')) {
            check(i + 6 <= escaped.size() && escaped.at(i + 1) == QLatin1Char('u'));
            bool ok = false;
            const ushort unit = escaped.mid(i + 2, 4).toUShort(&ok, 16);
            check(ok);
            out += QChar(unit);
            i += 6;
        } else {
            const ushort c = escaped.at(i).unicode();
            check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
            out += escaped.at(i);
            ++i;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const BridgeAlert alert = parseBridgeAlert(text);
    switch (alert.kind) {
    case BridgeAlert::PageMessage:
        check(!alert.text.contains(QStringLiteral("&quot;")));
        check(alert.text.size() <= text.size() - 10);
        break;
    case BridgeAlert::Login:
        // A name may hold ";" itself: only its presence and the joining one are sure.
        check(alert.text.size() >= 2 && alert.text.contains(QLatin1Char(';')));
        break;
    case BridgeAlert::Language:
        check(alert.text == alert.text.toLower());
        break;
    case BridgeAlert::DroppedLogin:
    case BridgeAlert::Ordinary:
        check(alert.text.isEmpty());
        break;
    }
    const QString escaped = escapeForScript(text);
    check(!escaped.contains(QLatin1Char('%')) && !escaped.contains(QLatin1Char('\'')));
    check(unescape(escaped) == text);
    return 0;
}
