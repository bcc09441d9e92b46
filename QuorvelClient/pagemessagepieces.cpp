#include "pagemessagepieces.h"

namespace {

QString unfinishedWarning(int have, int total)
{
    return QStringLiteral("An unfinished page message (%1 of %2 characters) was dropped").arg(have).arg(total);
}

} // namespace

void PageMessagePieces::forget()
{
    m_text.clear();
    m_total = 0;
}

PageMessagePieces::Result PageMessagePieces::add(const BridgeAlert &piece)
{
    Result result;
    if (piece.offset == 0) {
        // The shim sends a message's pieces in one go: one still open here will never be finished.
        if (m_total > 0)
            result.warnings << unfinishedWarning(m_text.size(), m_total);
        forget();
        if (piece.total > kMaxPageMessageLength) {
            result.warnings << QStringLiteral("A page message of %1 characters was dropped: the client takes up to %2")
                                   .arg(piece.total)
                                   .arg(kMaxPageMessageLength);
            return result;
        }
        m_total = piece.total;
    } else if (m_total == 0 || piece.total != m_total || piece.offset != m_text.size()) {
        result.warnings << QStringLiteral("A page message piece out of order (at %1 of %2 characters) was dropped")
                               .arg(piece.offset)
                               .arg(piece.total);
        if (m_total > 0)
            result.warnings << unfinishedWarning(m_text.size(), m_total);
        forget();
        return result;
    }
    m_text += piece.text;
    if (m_text.size() >= m_total) {
        // A piece never reaches past the length it names, so the message is exactly whole here.
        result.complete = true;
        result.request = undoQuotEntities(m_text);
        forget();
    }
    return result;
}
