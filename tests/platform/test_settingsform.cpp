// A store's bytes to the escaped form that a plain QSettings reads as this system reads the store: the forms
// QSettings cuts and reads, each against a plain QSettings reading the result.
#include "platform/settingsform.h"

#include <QDataStream>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A value as a reader got it: its type and its data stream.
QByteArray stored(const QVariant &value)
{
    // The value goes through QDataStream and is shown as hex after its type name, so a QString and
    // a QByteArray with the same characters, or a QStringList and a QVariantList, never compare
    // equal. The inner block ends the stream before its bytes are read.
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        out << value;
    }
    return QByteArray(value.typeName()) + ' ' + stream.toHex();
}

// Lets the expected values in the table spell non-ASCII characters as they are written in the
// source.
QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

class TestSettingsForm : public QObject
{
    Q_OBJECT

private slots:
    void escapedForm_data();
    void escapedForm();
};

void TestSettingsForm::escapedForm_data()
{
    // The raw bytes of a store as it lies on disk.
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<QByteArray>("escaped");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("reads"); // as a plain QSettings reads key from the escaped form

    // Most rows use this two-byte UTF-8 é: as text it becomes the single escape \xe9, and inside a
    // byte array it stays two byte escapes.
    const QByteArray eacute = "\xc3\xa9";
    const QByteArray blanks(70, ' ');
    // Pure ASCII is left untouched; the reader itself turns \x4e2d into one character, splits at
    // the comma and keeps the quoted semicolon.
    QTest::newRow("ASCII as it stands") << QByteArray("k=a\\x4e2d, \"b;c\"\n") << QByteArray("k=a\\x4e2d, \"b;c\"\n")
                                        << "k" << QVariant(QStringList { text("a中"), "b;c" });
    // Each UTF-8 character becomes one \x escape of its code point.
    QTest::newRow("UTF-8 text") << "k=/opt/" + QByteArray("\xe5\xae\xa2\xe6\x9c\x8d") + "\n"
                                << QByteArray("k=/opt/\\x5ba2\\x670d\n") << "k" << QVariant(text("/opt/客服"));
    // A byte that is not valid UTF-8 is taken as Latin-1 and escaped as that code point.
    QTest::newRow("Latin-1 text") << QByteArray("k=J\xf6rg") << QByteArray("k=J\\xf6rg") << "k"
                                  << QVariant(text("Jörg"));
    // The existing \t escape divides the value into runs, and each run is judged as UTF-8 or
    // Latin-1 on its own.
    QTest::newRow("each run on its own") << "k=" + eacute + "\\t\xf6" << QByteArray("k=\\xe9\\t\\xf6") << "k"
                                         << QVariant(text("é\tö"));
    // The reader would take hex digits that follow \xe9 into the same escape, so "1aF9" is escaped
    // too; "g" is not a hex digit and stays as it is.
    QTest::newRow("hex digits after an escape")
        << "k=" + eacute + "1aF9g" << QByteArray("k=\\xe9\\x31\\x61\\x46\\x39g") << "k" << QVariant(text("é1aF9g"));
    // A code point above U+FFFF becomes its two UTF-16 surrogates, one escape each.
    QTest::newRow("beyond U+FFFF") << QByteArray("k=\xf0\x9f\x98\x80") << QByteArray("k=\\xd83d\\xde00") << "k"
                                   << QVariant(text("😀"));
    QTest::newRow("U+FEFF kept") << QByteArray("k=\xef\xbb\xbf/a") << QByteArray("k=\\xfeff/a") << "k"
                                 << QVariant(QChar(0xfeff) + QStringLiteral("/a"));
    QTest::newRow("byte array") << "k=@ByteArray(" + eacute + ")" << QByteArray("k=@ByteArray(\\xc3\\xa9)") << "k"
                                << QVariant(QByteArray(eacute));
    // Leading blanks, like the empty quotes further down, still let the reader see a byte array.
    QTest::newRow("70 blanks before a byte array") << "k=" + blanks + "@ByteArray(" + eacute + ")"
                                                   << "k=" + blanks + "@ByteArray(\\xc3\\xa9)"
                                                   << "k" << QVariant(QByteArray(eacute));
    // The reader turns \x40 into '@' and drops the backslash of \=, so it sees "@ByteArray(" and
    // the bytes inside keep the per-byte form.
    QTest::newRow("escaped '@' and a dropped escape")
        << "k=\\x40\\=ByteArray(" + eacute + ")" << QByteArray("k=\\x40\\=ByteArray(\\xc3\\xa9)") << "k"
        << QVariant(QByteArray(eacute));
    const QByteArray quotes = QByteArray("\"\"").repeated(33);
    QTest::newRow("33 empty quotes before a byte array") << "k=" + quotes + "@ByteArray(" + eacute + ")"
                                                         << "k=" + quotes + "@ByteArray(\\xc3\\xa9)"
                                                         << "k" << QVariant(QByteArray(eacute));
    // Text after the closing parenthesis makes the value plain text, so the bytes inside are
    // escaped as code points.
    QTest::newRow("begins like a byte array")
        << QByteArray("k=@ByteArray(\xe4\xb8\xad) x") << QByteArray("k=@ByteArray(\\x4e2d) x") << "k"
        << QVariant(text("@ByteArray(中) x"));
    QTest::newRow("variant never closed")
        << "k=@Variant(" + eacute << QByteArray("k=@Variant(\\xe9") << "k" << QVariant(text("@Variant(é"));
    // A lone trailing backslash keeps the value text, whereas trailing blanks alone are dropped
    // and leave a byte array.
    QTest::newRow("byte array, blanks then a lone backslash")
        << "k=@ByteArray(" + eacute + ")  \\" << QByteArray("k=@ByteArray(\\xe9)  \\") << "k"
        << QVariant(text("@ByteArray(é)  "));
    QTest::newRow("byte array, blanks dropped")
        << "k=@ByteArray(" + eacute + ")  \n"
        << QByteArray("k=@ByteArray(\\xc3\\xa9)  \n") << "k" << QVariant(QByteArray(eacute));
    // Each list element is judged on its own: a byte array, then text.
    QTest::newRow("list with a byte array")
        << "k=@ByteArray(" + eacute + "), " + eacute << QByteArray("k=@ByteArray(\\xc3\\xa9), \\xe9") << "k"
        << QVariant(QVariantList { QByteArray(eacute), text("é") });
    QTest::newRow("quoted comma in a byte array")
        << "k=\"@ByteArray(" + eacute + ",\xff)\"" << QByteArray("k=\"@ByteArray(\\xc3\\xa9,\\xff)\"") << "k"
        << QVariant(QByteArray(eacute + ",\xff"));
    // A NUL byte passes through raw.
    QTest::newRow("NUL") << QByteArray("k=a\0", 4) + eacute << QByteArray("k=a\0\\xe9", 8) << "k"
                         << QVariant(QString(QStringLiteral("a") + QChar(0) + QChar(0xe9)));
    QTest::newRow("ends inside an escape")
        << "k=" + eacute + " \\x" << QByteArray("k=\\xe9 \\x") << "k" << QVariant(text("é "));
    QTest::newRow("ends inside quotes") << "k=\"" + eacute + " " << QByteArray("k=\"\\xe9 ") << "k"
                                        << QVariant(text("é "));
    // The backslash and the byte after it become "\_", an escape the reader drops, and the byte
    // left over is read on its own as Latin-1.
    QTest::newRow("escaped raw byte dropped")
        << "k=a\\" + eacute << QByteArray("k=a\\_\\xa9") << "k" << QVariant(text("a©"));
    // Line endings, whether CRLF or lone CR, are kept exactly.
    QTest::newRow("CRLF") << "[s]\r\nk=" + eacute + "\r\nj=1\r\n"
                          << QByteArray("[s]\r\nk=\\xe9\r\nj=1\r\n") << "s/k" << QVariant(text("é"));
    QTest::newRow("lone CR") << "[s]\rj=1\rk=" + eacute + "\r" << QByteArray("[s]\rj=1\rk=\\xe9\r") << "s/k"
                             << QVariant(text("é"));
    QTest::newRow("continued line") << "k=a\\\n" + eacute << QByteArray("k=a\\\n\\xe9") << "k" << QVariant(text("aé"));
    QTest::newRow("repeated section") << "[s]\nk=" + eacute + "\n[t]\nx=1\n[s]\nj=@ByteArray(" + eacute + ")\n"
                                      << QByteArray("[s]\nk=\\xe9\n[t]\nx=1\n[s]\nj=@ByteArray(\\xc3\\xa9)\n") << "s/j"
                                      << QVariant(QByteArray(eacute));
    // Comments stay raw; key and section names are percent-encoded, and the reader reads their
    // bytes one Latin-1 character each.
    QTest::newRow("comment and key") << "; caf" + eacute + "\nk" + eacute + "=1"
                                     << "; caf" + eacute + "\nk%C3%A9=1" << text("kÃ©") << QVariant("1");
    QTest::newRow("section name") << "[s" + eacute + "]\nk=1" << QByteArray("[s%C3%A9]\nk=1") << text("sÃ©/k")
                                  << QVariant("1");
    // A byte order mark before a section is dropped, while before a key it is percent-encoded as
    // part of the key.
    QTest::newRow("byte order mark, UTF-8 and Latin-1 side by side")
        << "\xef\xbb\xbf[s]\nk=" + eacute + "\xe9" << QByteArray("[s]\nk=\\xe9\\xe9") << "s/k" << QVariant(text("éé"));
    QTest::newRow("byte order mark before a key")
        << "\xef\xbb\xbfk=" + eacute << QByteArray("%EF%BB%BFk=\\xe9") << text("ï»¿k") << QVariant(text("é"));
    // After an unquoted semicolon the reader ignores the rest, so those bytes stay raw.
    QTest::newRow("semicolon ends the value")
        << "k=" + eacute + ";\xff" << QByteArray("k=\\xe9;\xff") << "k" << QVariant(text("é"));
}

void TestSettingsForm::escapedForm()
{
    QFETCH(QByteArray, store);
    QFETCH(QByteArray, escaped);
    QFETCH(QString, key);
    QFETCH(QVariant, reads);
    const QByteArray result = platform::escapedSettingsForm(store);
    QCOMPARE(result, escaped);
    // Escaping an escaped form must change nothing.
    QCOMPARE(platform::escapedSettingsForm(result), result);

    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("store.conf"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(result), qint64(result.size()));
    out.close();
    // The escaped form is written to a file and read back by a plain INI QSettings, which must
    // give exactly the expected type and data.
    QCOMPARE(stored(QSettings(file, QSettings::IniFormat).value(key)), stored(reads));
}

QTEST_GUILESS_MAIN(TestSettingsForm)

#include "test_settingsform.moc"
