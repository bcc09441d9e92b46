#pragma once

// Values that a store of this system must carry to every reader of it, with or without a codec: the characters
// that need escapes, those that a UTF-8 reader might take for something else (a byte order mark, a next line, a
// noncharacter, a surrogate pair), a hex digit after an escape, and the characters of the INI form itself. Also the
// bytes that a shell line writes for a value, UTF-8 as it stands, in quotes.

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QTest>
#include <QVariant>

inline void addStoreValueRows()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("Latin") << QString::fromUtf8("/home/jörg/Ça");
    QTest::newRow("CJK") << QString::fromUtf8("/opt/岚舟 客户端");
    QTest::newRow("U+FEFF first and inside") << QString::fromUtf8("\xef\xbb\xbf/a\xef\xbb\xbf");
    QTest::newRow("U+0085") << QString::fromUtf8("/a\xc2\x85z");
    QTest::newRow("U+FFFF") << QString::fromUtf8("/a\xef\xbf\xbf");
    QTest::newRow("beyond the BMP") << QString::fromUtf8("/d/😀 x");
    QTest::newRow("hex digits after") << QString::fromUtf8("/é1aF9g/中0");
    QTest::newRow("backslash") << QStringLiteral("C:\\d\\x41");
    QTest::newRow("quote") << QStringLiteral("/say \"hi\"");
    QTest::newRow("comma") << QStringLiteral("/a,b");
    QTest::newRow("semicolon") << QStringLiteral("/a;b");
    QTest::newRow("blanks at the ends") << QStringLiteral(" /a ");
    QTest::newRow("empty") << QString();
}

// Values as a peer that shares a store writes them into it (a shell line, a client of another build, a hand edit),
// and what every reader reads of them; byteOrderMark: the peer's file begins with one, as some editors write.
inline void addPeerValueRows()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reads");
    QTest::addColumn<bool>("byteOrderMark");
    const QString utf8 = QString::fromUtf8("/home/u/下载 café");
    QTest::newRow("UTF-8") << utf8.toUtf8() << utf8 << false;
    QTest::newRow("UTF-8 after a byte order mark") << utf8.toUtf8() << utf8 << true;
    QTest::newRow("Latin-1 bytes") << QByteArray("/home/u/J\xf6rg") << QString::fromUtf8("/home/u/Jörg") << false;
    QTest::newRow("escapes") << QByteArray("/home/u/\\x4e0b\\x8f7d") << QString::fromUtf8("/home/u/下载") << false;
}

inline QByteArray quotedUtf8(const QString &value)
{
    QByteArray text = value.toUtf8();
    text.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + text + '"';
}

// The first line of a file that begins with the prefix, without its line break; null when there is none.
inline QByteArray lineOf(const QByteArray &data, const QByteArray &prefix)
{
    for (const QByteArray &line : data.split('\n')) {
        if (line.startsWith(prefix))
            return line;
    }
    return QByteArray();
}

inline bool isAscii(const QByteArray &bytes)
{
    for (const char ch : bytes) {
        if (uchar(ch) >= 0x80)
            return false;
    }
    return true;
}

// A value as a reader got it: its type and its data stream, so that two reads compare as the same bytes.
inline QByteArray storedForm(const QVariant &value)
{
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out << value;
    }
    return QByteArray(value.typeName()) + ' ' + stream.toHex();
}

// "@Variant(...)" of an address (its scheme first, at most 255 bytes) as QSettings writes it, its type and length
// escaped, with the address's bytes as they are given: raw, as a hand edit or a shell line leaves them.
inline QByteArray rawUrlVariant(const QByteArray &address)
{
    return "@Variant(\\0\\0\\0\\x11\\0\\0\\0\\x" + QByteArray::number(address.size(), 16) + address + ')';
}
