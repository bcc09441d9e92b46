#pragma once

#include <QByteArray>

// Whether every "@Variant(" of the store is an address, as the history's are. QSettings hands any other one to the
// stream of its type, and the streams of Qt's GUI types take a damaged length for what to allocate: a store from
// outside could make any reader of it fail so, which is Qt's, not the form's, to answer for.
inline bool onlyAddressVariants(const QByteArray &store)
{
    for (int at = store.indexOf("@Variant("); at >= 0; at = store.indexOf("@Variant(", at + 1)) {
        if (store.mid(at + 9, 12) != "\\0\\0\\0\\x11\\0")
            return false;
    }
    return true;
}
