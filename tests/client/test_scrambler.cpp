#include "scrambler.h"
#include "textconvert.h"
#include "twopartbuffer.h"

#include <QtTest>

#include <cstring>
#include <stdexcept>

namespace {

const std::wstring kKey = L"tarvink";

std::wstring fromUtf8(const char *bytes)
{
    return QString::fromUtf8(bytes).toStdWString();
}

} // namespace

class TestScrambler : public QObject
{
    Q_OBJECT

private slots:
    void knownVectors_data();
    void knownVectors();
    void roundTripsEveryByteValue();
    void emptyTextAndEmptyKey();
    void wrongKeyGivesOtherBytesOfSameLength();
    void malformedHex_data();
    void malformedHex();
    void twoPartBufferRefusesBadInput();
    void textConversions();
    void utf8ToWideAlloc_data();
    void utf8ToWideAlloc();
};

// Worked through the rounds by hand. The key part "tarvink" (74 61 72 76 69 6e 6b) goes, pass by pass, to
// 15 13 04 1f 07 05 6b | 11 0c 03 1a 6c 05 6b | 0b 60 06 71 6c 05 6b | 67 65 6d 71 6c 05 6b |
// 62 0e 6d 71 6c 05 6b | 09 0e 6d 71 6c 05 6b | 09 0e 6d 71 6c 05 6b (independent of the data).
// "ab" (61 62): pass 1 -> 03 16, 2 -> 16 05, 3 -> 1a 06, 4 -> 1c 77, 5 -> 6d 1b, 6 -> 01 1e, 7 -> 04 75.
// "é" as UTF-8 (c3 a9): pass 1 -> 6a dd, 2 -> 7f ce, 3 -> 73 cd, 4 -> 75 bc, 5 -> 04 d0, 6 -> 68 d5, 7 -> 6d be.
void TestScrambler::knownVectors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::newRow("ascii") << QStringLiteral("ab") << QStringLiteral("0475");
    QTest::newRow("bytes 0x80-0xff") << QString::fromUtf8("é") << QStringLiteral("6dbe");
    QTest::newRow("login with chinese name") << QString::fromUtf8("王;pw") << QStringLiteral("814bd5490060");
}

void TestScrambler::knownVectors()
{
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QCOMPARE(QString::fromStdWString(encodeSetting(text.toStdWString(), kKey)), hex);
    QCOMPARE(QString::fromStdWString(decodeSetting(hex.toStdWString(), kKey)), text);
}

void TestScrambler::roundTripsEveryByteValue()
{
    // Every byte value 1..255 in the data: the raw scrambler must give exactly 2 x n lower-case digits and undo itself.
    unsigned char data[255];
    for (int i = 0; i < 255; ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    unsigned char copy[255];
    std::memcpy(copy, data, sizeof data);
    const auto *key = reinterpret_cast<const unsigned char *>("tarvink");
    const std::string hex = scrambleToHex(copy, 255, key, 7);
    QCOMPARE(hex.size(), std::size_t(510));
    QVERIFY(hex.find_first_not_of("0123456789abcdef") == std::string::npos);
    const std::string back = unscrambleFromHex(hex.data(), int(hex.size()), key, 7);
    QCOMPARE(back, std::string(reinterpret_cast<const char *>(data), 255));

    // Through the wide interface with characters of two, three and four UTF-8 bytes.
    const std::wstring text = fromUtf8("名字;密码 ü ß \xF0\x9F\x98\x80 tab\there");
    const std::wstring encoded = encodeSetting(text, kKey);
    QCOMPARE(encoded.size(), 2 * wideToAnsi(text).size());
    QCOMPARE(decodeSetting(encoded, kKey), text);
}

void TestScrambler::emptyTextAndEmptyKey()
{
    QCOMPARE(encodeSetting(L"", kKey), std::wstring());
    QCOMPARE(decodeSetting(L"", kKey), std::wstring());
    // Without a key the value is only hex-encoded, and decoding hands its input back, so it does not read back.
    QCOMPARE(encodeSetting(L"ab", L""), std::wstring(L"6162"));
    QCOMPARE(decodeSetting(L"6162", L""), std::wstring(L"6162"));
}

void TestScrambler::wrongKeyGivesOtherBytesOfSameLength()
{
    const std::wstring encoded = encodeSetting(L"agent01;secret", kKey);
    const std::string other = unscrambleFromHex(
        wideToAnsi(encoded).data(), int(encoded.size()), reinterpret_cast<const unsigned char *>("abcdefg"), 7);
    QCOMPARE(other.size(), std::size_t(14));
    QVERIFY(other != "agent01;secret");
}

void TestScrambler::malformedHex_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("pairs"); // the bytes the pairs read as, before unscrambling
    QTest::newRow("odd length ignores the lone last digit") << QByteArray("04757") << QByteArray("\x04\x75", 2);
    QTest::newRow("upper case digits") << QByteArray("0A7F") << QByteArray("\x0a\x7f", 2);
    QTest::newRow("non-hex second digit stops the pair") << QByteArray("4g") << QByteArray("\x04", 1);
    QTest::newRow("non-hex first digit reads 0") << QByteArray("g4") << QByteArray("\x00", 1);
    QTest::newRow("leading blank") << QByteArray(" f") << QByteArray("\x0f", 1);
    QTest::newRow("minus sign") << QByteArray("-1") << QByteArray("\xff", 1);
    QTest::newRow("plus sign") << QByteArray("+a") << QByteArray("\x0a", 1);
    QTest::newRow("0x prefix without digits") << QByteArray("0x") << QByteArray("\x00", 1);
    QTest::newRow("single character") << QByteArray("7") << QByteArray();
}

void TestScrambler::malformedHex()
{
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, pairs);
    const auto *key = reinterpret_cast<const unsigned char *>("tarvink");
    const std::string result = unscrambleFromHex(hex.constData(), hex.size(), key, 7);
    QCOMPARE(int(result.size()), pairs.size());
    // Scrambling the result again must give the pairs back: the result is exactly their unscrambled form.
    std::string again = result;
    const std::string hexAgain
        = scrambleToHex(reinterpret_cast<unsigned char *>(again.data()), int(again.size()), key, 7);
    QCOMPARE(QByteArray::fromHex(QByteArray::fromStdString(hexAgain)), pairs);
    // The wide entry point bounds everything too: at most one character per pair comes back.
    QVERIFY(decodeSetting(QString::fromLatin1(hex).toStdWString(), kKey).size() <= std::size_t(pairs.size()));
}

void TestScrambler::twoPartBufferRefusesBadInput()
{
    unsigned char a[2] = { 1, 2 };
    unsigned char b[1] = { 3 };
    TwoPartBuffer buffer(a, 2, b, 1);
    QCOMPARE(int(buffer[0]), 1);
    QCOMPARE(int(buffer[2]), 3);
    QVERIFY_EXCEPTION_THROWN(buffer[3], std::out_of_range);
    QVERIFY_EXCEPTION_THROWN(buffer[-1], std::out_of_range);
    QVERIFY_EXCEPTION_THROWN(TwoPartBuffer(nullptr, 0, b, 1), std::invalid_argument);
    QVERIFY_EXCEPTION_THROWN(TwoPartBuffer(a, -1, b, 1), std::invalid_argument);
    try {
        buffer[5];
    } catch (const std::out_of_range &error) {
        QCOMPARE(QByteArray(error.what()), QByteArray("over flow!"));
    }
}

void TestScrambler::textConversions()
{
    QCOMPARE(intToString(-2147483647 - 1), std::string("-2147483648"));
    QCOMPARE(intToWString(42), std::wstring(L"42"));
    QCOMPARE(wideToAnsi(fromUtf8("中文")), std::string("\xE4\xB8\xAD\xE6\x96\x87"));
    QCOMPARE(ansiToWide("\xE4\xB8\xAD\xE6\x96\x87"), fromUtf8("中文"));
    // Invalid bytes become replacement characters instead of failing the whole text.
    QCOMPARE(ansiToWide(std::string("a\xFF"
                                    "b")),
        std::wstring(L"a\xFFFD"
                     L"b"));
    // Both read up to the first zero, as zero-terminated texts are read.
    QCOMPARE(wideToAnsi(std::wstring(L"ab\0cd", 5)), std::string("ab"));
    QCOMPARE(ansiToWide(std::string("ab\0cd", 5)), std::wstring(L"ab"));

    wchar_t *untouched = nullptr;
    QCOMPARE(::utf8ToWideAlloc(nullptr, &untouched, nullptr), kResultFail);
    QCOMPARE(::utf8ToWideAlloc("x", nullptr, nullptr), kResultFail);
    QVERIFY(!untouched);
}

void TestScrambler::utf8ToWideAlloc_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QString>("wide");
    QTest::newRow("empty") << QByteArray("") << QString();
    QTest::newRow("chinese") << QByteArray("消息") << QString::fromUtf8("消息");
    QTest::newRow("invalid") << QByteArray("x\xC3") << QString::fromUtf8("x\xEF\xBF\xBD");
}

void TestScrambler::utf8ToWideAlloc()
{
    QFETCH(QByteArray, utf8);
    QFETCH(QString, wide);
    wchar_t *text = nullptr;
    unsigned length = 99;
    QCOMPARE(::utf8ToWideAlloc(utf8.constData(), &text, &length), kResultOk);
    QVERIFY(text);
    QCOMPARE(QString::fromWCharArray(text), wide);
    QCOMPARE(length, unsigned(wide.toStdWString().size()));
    delete[] text;
}

QTEST_GUILESS_MAIN(TestScrambler)
#include "test_scrambler.moc"
