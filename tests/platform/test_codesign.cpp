// Appended code signatures: what verifies, and every way a file can fail to.
#include "../update/testsupport.h"

#include "platform/codesign.h"

#include <QtTest>

using namespace testsupport;

class TestCodeSign : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void signingToolRoundTrip();

private:
    QTemporaryDir m_dir;
};

void TestCodeSign::initTestCase()
{
    QVERIFY(QFile::exists(testCaFolder() + "/good.pem"));
    trustTestCa();
}

void TestCodeSign::verify_data()
{
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("valid");

    QTest::newRow("good") << "good"
                          << "" << true;
    QTest::newRow("unsigned") << ""
                              << "" << false;
    QTest::newRow("expired") << "expired"
                             << "" << false;
    QTest::newRow("no-usage") << "noeku"
                              << "" << false;
    QTest::newRow("e-mail usage only") << "email"
                                       << "" << false;
    QTest::newRow("untrusted root") << "untrusted"
                                    << "" << false;
    QTest::newRow("key usage without digital signature") << "keyenc"
                                                         << "" << false;
    QTest::newRow("under an intermediate") << "chained"
                                           << "" << true;
    QTest::newRow("under an e-mail-only intermediate") << "mailchained"
                                                       << "" << false;
    QTest::newRow("content altered") << "good"
                                     << "flip-content" << false;
    QTest::newRow("byte appended") << "good"
                                   << "append" << false;
    QTest::newRow("truncated") << "good"
                               << "truncate" << false;
    QTest::newRow("signature altered") << "good"
                                       << "flip-signature" << false;
    QTest::newRow("length too large") << "good"
                                      << "huge-length" << false;
    QTest::newRow("length zero") << "good"
                                 << "zero-length" << false;
    QTest::newRow("empty file") << ""
                                << "empty" << false;
    QTest::newRow("missing file") << ""
                                  << "missing" << false;
    QTest::newRow("signed twice, outer good") << "untrusted+good"
                                              << "" << true;
}

void TestCodeSign::verify()
{
    QFETCH(QString, signer);
    QFETCH(QString, damage);
    QFETCH(bool, valid);

    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    QByteArray content = "#!/bin/sh\necho installing\nexit 0\n";
    content += QByteArray(5000, 'x');
    QVERIFY(writeFile(path, damage == "empty" ? QByteArray() : content));
    for (const QString &one : signer.split('+', Qt::SkipEmptyParts))
        QVERIFY(signAs(path, one));

    QByteArray bytes = readFile(path);
    const int trailer = int(platform::kSignatureTrailerSize);
    if (damage == "flip-content")
        bytes[10] = bytes[10] ^ 0x01;
    else if (damage == "append")
        bytes.append('!');
    else if (damage == "truncate")
        bytes.chop(1);
    else if (damage == "flip-signature")
        bytes[bytes.size() - trailer - 20] = bytes[bytes.size() - trailer - 20] ^ 0x40;
    else if (damage == "huge-length")
        bytes[bytes.size() - trailer] = char(0x7f);
    else if (damage == "zero-length")
        bytes.replace(bytes.size() - trailer, 4, QByteArray(4, '\0'));
    if (damage == "missing")
        QFile::remove(path);
    else
        QVERIFY(writeFile(path, bytes));

    std::string error;
    QCOMPARE(platform::verifySignedFile(path.toStdWString(), &error), valid);
    QCOMPARE(error.empty(), valid);
}

void TestCodeSign::signingToolRoundTrip()
{
    const QString tool = binaryDir() + "/bin/quorvel-sign";
    if (!QFile::exists(tool))
        QSKIP("quorvel-sign not built");
    const QString path = m_dir.filePath("tool-signed");
    QVERIFY(writeFile(path, "payload"));
    const QString ca = testCaFolder();
    QCOMPARE(QProcess::execute(tool, { "--key", ca + "/good.key", "--cert", ca + "/good.pem", path }), 0);
    QCOMPARE(QProcess::execute(tool, { "--verify", path }), 0);
    QVERIFY(readFile(path).startsWith("payload"));
    QVERIFY(readFile(path).endsWith(platform::kSignatureMagic));
    QCOMPARE(QProcess::execute(tool, { "--key", ca + "/missing.key", "--cert", ca + "/good.pem", path }), 1);
    QCOMPARE(QProcess::execute(tool, { path }), 2);
}

QTEST_GUILESS_MAIN(TestCodeSign)
#include "test_codesign.moc"
