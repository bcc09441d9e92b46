#pragma once

#include "bridgescripts.h"

#include <QString>
#include <QStringList>

// Puts a long page message together from the pieces the shim sends (see kPagePieceLength), one message at a time.
// A piece is taken only where it continues the message begun, at the very place where that ended; anything else is
// dropped with a warning, with the unfinished message it broke. Holds at most kMaxPageMessageLength units.
class PageMessagePieces
{
public:
    struct Result
    {
        bool complete = false;
        // The whole request with "&quot;" undone, as a single alert gives it, when complete.
        QString request;
        // What was dropped and why, without the message's text (it is a customer's): for the log.
        QStringList warnings;
    };

    // Takes one piece (a BridgeAlert of kind PagePiece).
    Result add(const BridgeAlert &piece);

    // Units held for the message begun, 0 when none is.
    int pendingLength() const { return m_text.size(); }

private:
    void forget();

    QString m_text;
    int m_total = 0;
};
