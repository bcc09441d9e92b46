// Feeds any text to the bridge's alert reader and the login escaping, and checks what the client relies on: a page
// message holds no "&quot;" any more, a piece is read back to the very text it came from, a login carries a
// non-empty name and a ";", and an escaped text holds only letters, digits and \uXXXX escapes that give the text
// back. The lines of the text also go, as alerts in a row, through the joiner of long messages, which must never hold
// more than its limit nor give a message of another length than its pieces named.
#include "bridgescripts.h"
#include "pagemessagepieces.h"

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
    case BridgeAlert::PagePiece:
        check(alert.offset >= 0 && alert.offset < alert.total && !alert.text.isEmpty()
            && alert.text.size() <= alert.total - alert.offset);
        check(QStringLiteral("cefQuery[%1/%2](%3)").arg(alert.offset).arg(alert.total).arg(alert.text) == text);
        break;
    case BridgeAlert::Unreadable:
    case BridgeAlert::DroppedLogin:
    case BridgeAlert::Ordinary:
        check(alert.text.isEmpty());
        break;
    }
    PageMessagePieces joiner;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const BridgeAlert piece = parseBridgeAlert(line);
        if (piece.kind != BridgeAlert::PagePiece)
            continue;
        const PageMessagePieces::Result result = joiner.add(piece);
        check(joiner.pendingLength() <= kMaxPageMessageLength);
        check(!result.complete || joiner.pendingLength() == 0);
        check(!result.complete || !result.request.contains(QStringLiteral("&quot;")));
        check(!result.complete || result.request.size() <= piece.total);
    }
    const QString escaped = escapeForScript(text);
    check(!escaped.contains(QLatin1Char('%')) && !escaped.contains(QLatin1Char('\'')));
    check(unescape(escaped) == text);
    return 0;
}
