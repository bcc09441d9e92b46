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
    void signingTool_data();
    void signingTool();
    void signingToolUsage();

private:
    QTemporaryDir m_dir;
};

namespace {

// Appends a signature made by openssl's own cms command, in our trailer: the signatures that quorvel-sign refuses to
// make (unsuitable certificates, a second signature over a signed file) and a check that a standard CMS signature
// verifies.
bool appendOpensslSignature(const QString &file, const QString &signer)
{
    const QString ca = testCaFolder();
    const QString signature = file + ".cms";
    QStringList arguments { "cms", "-sign", "-binary", "-outform", "DER", "-in", file, "-out", signature, "-signer",
        ca + "/" + signer + ".pem", "-inkey", ca + "/" + signer + ".key" };
    if (QFile::exists(ca + "/" + signer + ".chain.pem"))
        arguments << "-certfile" << ca + "/" + signer + ".chain.pem";
    if (QProcess::execute("openssl", arguments) != 0)
        return false;
    const QByteArray der = readFile(signature);
    QFile::remove(signature);
    if (der.isEmpty())
        return false;
    const quint32 length = quint32(der.size());
    QByteArray trailer;
    for (int shift = 24; shift >= 0; shift -= 8)
        trailer.append(char((length >> shift) & 0xff));
    trailer.append(platform::kSignatureMagic);
    QFile out(file);
    return out.open(QIODevice::Append) && out.write(der + trailer) == der.size() + trailer.size();
}

} // namespace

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
    QTest::newRow("made by openssl cms") << "openssl:good"
                                         << "" << true;
    QTest::newRow("no-usage") << "openssl:noeku"
                              << "" << false;
    QTest::newRow("e-mail usage only") << "openssl:email"
                                       << "" << false;
    QTest::newRow("server authentication only") << "openssl:serverauth"
                                                << "" << false;
    QTest::newRow("untrusted root") << "untrusted"
                                    << "" << false;
    QTest::newRow("key usage without digital signature") << "openssl:keyenc"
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
    QTest::newRow("signed twice, outer good") << "untrusted+openssl:good"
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
    // "openssl:" names a signer whose signature quorvel-sign would refuse to make.
    for (const QString &one : signer.split('+', Qt::SkipEmptyParts)) {
        if (one.startsWith("openssl:"))
            QVERIFY(appendOpensslSignature(path, one.mid(8)));
        else
            QVERIFY(signAs(path, one));
    }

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

void TestCodeSign::signingTool_data()
{
    QTest::addColumn<QString>("signer"); // a leaf of make_test_ca.sh; "missing": no such key and certificate
    QTest::addColumn<QStringList>("chain"); // the PEM files that make up the --chain file, in order; none: no --chain
    QTest::addColumn<bool>("signedBefore"); // the file already carries a good signature
    QTest::addColumn<qint64>("size"); // 0: a small script; else a sparse file of this size, the script at its start
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // texts of the error output, "*" between them; "" for none at all

    const QString unverified = "does not verify on this machine";
    QTest::newRow("good") << "good" << QStringList() << false << qint64(0) << 0 << "";
    QTest::newRow("under an intermediate") << "chained" << QStringList { "interca" } << false << qint64(0) << 0 << "";
    QTest::newRow("chain repeats the intermediate")
        << "chained" << QStringList { "interca", "interca" } << false << qint64(0) << 0 << "";
    QTest::newRow("chain repeats intermediate and root")
        << "chained" << QStringList { "interca", "ca", "interca", "ca" } << false << qint64(0) << 0 << "";
    QTest::newRow("chain holds the signer's certificate")
        << "chained" << QStringList { "chained", "interca" } << false << qint64(0) << 0 << "";
    QTest::newRow("chain is the signer's certificate alone")
        << "good" << QStringList { "good" } << false << qint64(0) << 0 << "";
    // Signed all the same (the publisher's machine need not trust the users' root), with the verifier's reason and
    // what --chain is for.
    QTest::newRow("under an intermediate, no chain")
        << "chained" << QStringList() << false << qint64(0) << 0 << unverified + "*unable to get local issuer*--chain";
    QTest::newRow("root not trusted here")
        << "untrusted" << QStringList() << false << qint64(0) << 0 << unverified + "*unable to get local issuer";
    // 2 GiB and more: every byte is signed, not what an int length makes of it.
    QTest::newRow("2 GiB and a little") << "good" << QStringList() << false << (qint64(2) << 30) + 4100 << 0 << "";
    QTest::newRow("server authentication only")
        << "serverauth" << QStringList() << false << qint64(0) << 1 << "lacks the code-signing extended key usage";
    QTest::newRow("no extended key usage")
        << "noeku" << QStringList() << false << qint64(0) << 1 << "lacks the code-signing extended key usage";
    QTest::newRow("e-mail usage only") << "email" << QStringList() << false << qint64(0) << 1
                                       << "lacks the code-signing extended key usage";
    QTest::newRow("key usage without digitalSignature")
        << "keyenc" << QStringList() << false << qint64(0) << 1 << "key usage lacks digitalSignature";
    QTest::newRow("already signed") << "good" << QStringList() << true << qint64(0) << 1
                                    << "already carries a signature";
    QTest::newRow("already signed, other signer")
        << "chained" << QStringList { "interca" } << true << qint64(0) << 1 << "already carries a signature";
    QTest::newRow("key missing") << "missing" << QStringList() << false << qint64(0) << 1 << "cannot read the key";
}

// The signing tool as a publisher runs it: a file it signs verifies or it says why not, and one it refuses stays as
// it was.
void TestCodeSign::signingTool()
{
    QFETCH(QString, signer);
    QFETCH(QStringList, chain);
    QFETCH(bool, signedBefore);
    QFETCH(qint64, size);
    QFETCH(int, status);
    QFETCH(QString, said);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    const QString ca = testCaFolder();
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]"), "_");
    // A large file goes to tmpfs where there is one: there the holes of a sparse file read as the shared zero page,
    // on a disk file system each page is zeroed first, which makes each of the three passes over 2 GiB seconds
    // slower.
    const QString sharedMemory = QStringLiteral("/dev/shm");
    QTemporaryDir largeFiles(size > 0 && QFileInfo(sharedMemory).isWritable() ? sharedMemory + "/quorvel-sign-XXXXXX"
                                                                              : m_dir.filePath("large-XXXXXX"));
    QVERIFY(largeFiles.isValid());
    const QString path = (size > 0 ? largeFiles.path() : m_dir.path()) + "/tool-" + name;
    const QByteArray payload = "#!/bin/sh\nexit 0\n" + QByteArray(3000, 'p');
    QVERIFY(writeFile(path, payload));
    // The end of a large file, so that a signature over less than the whole cannot verify.
    const QByteArray lastBytes = "the last bytes";
    auto guard = qScopeGuard([&path] { QFile::remove(path); });
    if (size > 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.resize(size - lastBytes.size()) && file.seek(file.size()));
        QCOMPARE(file.write(lastBytes), qint64(lastBytes.size()));
    }
    if (signedBefore)
        QVERIFY(signAs(path, "good"));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray before = size > 0 ? QByteArray() : readFile(path);

    QStringList arguments { "--key", ca + "/" + signer + ".key", "--cert", ca + "/" + signer + ".pem" };
    if (!chain.isEmpty()) {
        QByteArray bundle;
        for (const QString &one : chain)
            bundle += readFile(ca + "/" + one + ".pem");
        QVERIFY(writeFile(path + ".chain.pem", bundle));
        arguments << "--chain" << path + ".chain.pem";
    }
    QProcess sign;
    sign.start(tool, arguments << path);
    QVERIFY(sign.waitForFinished(120000));
    const QString errors = QString::fromUtf8(sign.readAllStandardError());
    QCOMPARE(sign.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sign.exitCode() == status, qPrintable(errors));
    // The texts between the "*" of said, in that order.
    int at = 0;
    for (const QString &text : said.split('*'))
        at = at < 0 ? at : errors.indexOf(text, at);
    QVERIFY2(at >= 0, qPrintable(errors));
    if (said.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    QVERIFY(!QFile::exists(path + ".signing"));

    if (status != 0) {
        QVERIFY(readFile(path) == before);
        return;
    }
    QVERIFY(QFileInfo(path).permissions() & QFile::ExeOwner);
    QFile signedFile(path);
    QVERIFY(signedFile.open(QIODevice::ReadOnly));
    QCOMPARE(signedFile.read(payload.size()), payload);
    QVERIFY(signedFile.seek(signedFile.size() - qint64(platform::kSignatureMagicSize)));
    QCOMPARE(signedFile.readAll(), QByteArray(platform::kSignatureMagic));
    signedFile.close();
    // What the tool warned of holds: here the file fails as it would in the updater.
    QCOMPARE(QProcess::execute(tool, { "--verify", path }), said.isEmpty() ? 0 : 1);
}

void TestCodeSign::signingToolUsage()
{
    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    const QString path = m_dir.filePath("tool-usage");
    QVERIFY(writeFile(path, "payload"));
    QCOMPARE(QProcess::execute(tool, { path }), 2);
    QCOMPARE(QProcess::execute(tool, { "--key", testCaFolder() + "/good.key", path }), 2);
    QCOMPARE(readFile(path), QByteArray("payload"));
}

QTEST_GUILESS_MAIN(TestCodeSign)
#include "test_codesign.moc"
