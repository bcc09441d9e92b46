// Appended code signatures: what verifies, and every way a file can fail to.
#include "../update/testsupport.h"

#include "platform/codesign.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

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

// Where the process reads the file: the position of its descriptor open on path; -1 when it has none open.
qint64 readPosition(qint64 pid, const QString &path)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(folder + "/" + fd) != path)
            continue;
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
        if (!info.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("pos:"))
                return line.mid(4).trimmed().toLongLong();
        }
    }
    return -1;
}

// Starts the tool and, once it has read part of the file and not yet all of it, stops it, applies the change to
// the file and lets it go on. False when the tool's read was never met half-way (it is then let finish).
bool changeWhileRead(QProcess &sign, const QString &tool, const QStringList &arguments, const QString &path,
    qint64 size, const std::function<bool()> &change)
{
    sign.start(tool, arguments);
    if (!sign.waitForStarted())
        return false;
    const qint64 pid = sign.processId();
    for (;;) {
        const qint64 position = readPosition(pid, path);
        if (position > 0 && position < size) {
            ::kill(pid_t(pid), SIGSTOP);
            // Stopped now: only what it has read for sure counts.
            const qint64 stopped = readPosition(pid, path);
            const bool halfWay = stopped > 0 && stopped < size && change();
            ::kill(pid_t(pid), SIGCONT);
            return halfWay;
        }
        if (sign.state() != QProcess::Running || position >= size)
            return false;
        QThread::yieldCurrentThread();
    }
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
    // What stands at the path or happens to the file while the tool reads it: "" nothing; "pipe", "folder" in place
    // of the file; "grows", "changes" (a byte it has read already) while the tool is in the middle of reading it.
    QTest::addColumn<QString>("fault");

    const QString unverified = "does not verify on this machine";
    QTest::newRow("good") << "good" << QStringList() << false << qint64(0) << 0 << "" << QString();
    QTest::newRow("under an intermediate")
        << "chained" << QStringList { "interca" } << false << qint64(0) << 0 << "" << QString();
    QTest::newRow("chain repeats the intermediate")
        << "chained" << QStringList { "interca", "interca" } << false << qint64(0) << 0 << "" << QString();
    QTest::newRow("chain repeats intermediate and root")
        << "chained" << QStringList { "interca", "ca", "interca", "ca" } << false << qint64(0) << 0 << "" << QString();
    QTest::newRow("chain holds the signer's certificate")
        << "chained" << QStringList { "chained", "interca" } << false << qint64(0) << 0 << "" << QString();
    QTest::newRow("chain is the signer's certificate alone")
        << "good" << QStringList { "good" } << false << qint64(0) << 0 << "" << QString();
    // Signed all the same (the publisher's machine need not trust the users' root), with the verifier's reason and
    // what --chain is for.
    QTest::newRow("under an intermediate, no chain") << "chained" << QStringList() << false << qint64(0) << 0
                                                     << unverified + "*unable to get local issuer*--chain" << QString();
    QTest::newRow("root not trusted here") << "untrusted" << QStringList() << false << qint64(0) << 0
                                           << unverified + "*unable to get local issuer" << QString();
    // 2 GiB and more: every byte is signed, not what an int length makes of it.
    QTest::newRow("2 GiB and a little") << "good" << QStringList() << false << (qint64(2) << 30) + 4100 << 0 << ""
                                        << QString();
    QTest::newRow("server authentication only") << "serverauth" << QStringList() << false << qint64(0) << 1
                                                << "lacks the code-signing extended key usage" << QString();
    QTest::newRow("no extended key usage") << "noeku" << QStringList() << false << qint64(0) << 1
                                           << "lacks the code-signing extended key usage" << QString();
    QTest::newRow("e-mail usage only") << "email" << QStringList() << false << qint64(0) << 1
                                       << "lacks the code-signing extended key usage" << QString();
    QTest::newRow("key usage without digitalSignature")
        << "keyenc" << QStringList() << false << qint64(0) << 1 << "key usage lacks digitalSignature" << QString();
    QTest::newRow("already signed") << "good" << QStringList() << true << qint64(0) << 1
                                    << "already carries a signature" << QString();
    QTest::newRow("already signed, other signer") << "chained" << QStringList { "interca" } << true << qint64(0) << 1
                                                  << "already carries a signature" << QString();
    // The signature covers exactly the bytes the signed file carries: a file written to while it is read is not
    // signed, and one that is no regular file is refused by both modes at once.
    const QString changed = "the file changed while it was being signed";
    QTest::newRow("grows while signed") << "good" << QStringList() << false << (qint64(1) << 30) << 1 << changed
                                        << QStringLiteral("grows");
    QTest::newRow("changes while signed")
        << "good" << QStringList() << false << (qint64(1) << 30) << 1 << changed << QStringLiteral("changes");
    QTest::newRow("named pipe") << "good" << QStringList() << false << qint64(0) << 1 << "not a regular file"
                                << QStringLiteral("pipe");
    QTest::newRow("folder") << "good" << QStringList() << false << qint64(0) << 1 << "not a regular file"
                            << QStringLiteral("folder");
    QTest::newRow("key missing") << "missing" << QStringList() << false << qint64(0) << 1 << "cannot read the key"
                                 << QString();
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
    QFETCH(QString, fault);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    const QString ca = testCaFolder();
    const QString name = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^a-z]"), "_");
    // A large file goes to tmpfs where there is one: there the holes of a sparse file read as the shared zero page,
    // on a disk file system each page is zeroed first, which makes each pass over 2 GiB seconds slower.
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
    if (fault == "pipe" || fault == "folder") {
        QVERIFY(QFile::remove(path));
        QCOMPARE(fault == "pipe" ? ::mkfifo(QFile::encodeName(path), 0600) : ::mkdir(QFile::encodeName(path), 0700), 0);
    }
    auto removeNode = qScopeGuard([&path] { QDir().rmdir(path); });
    // A change after the tool has looked at the file shows in its time even within one tick of the clock.
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    if (fault == "grows" || fault == "changes")
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path), past, 0), 0);

    QStringList arguments { "--key", ca + "/" + signer + ".key", "--cert", ca + "/" + signer + ".pem" };
    if (!chain.isEmpty()) {
        QByteArray bundle;
        for (const QString &one : chain)
            bundle += readFile(ca + "/" + one + ".pem");
        QVERIFY(writeFile(path + ".chain.pem", bundle));
        arguments << "--chain" << path + ".chain.pem";
    }
    arguments << path;
    QProcess sign;
    const QByteArray grown = "bytes written while the file was signed";
    if (fault == "grows" || fault == "changes") {
        // The tool's read of the file met half-way, tried again when the tool read it all before it could be.
        auto change = [&] {
            QFile file(path);
            if (fault == "grows")
                return file.open(QIODevice::Append) && file.write(grown) == grown.size();
            return file.open(QIODevice::ReadWrite) && file.seek(10) && file.write("X") == 1;
        };
        bool changed = false;
        for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
            changed = changeWhileRead(sign, tool, arguments, path, size, change);
            if (!changed) {
                QVERIFY(sign.waitForFinished(120000));
                QCOMPARE(sign.exitCode(), 0); // signed whole: start again from the unsigned file
                QVERIFY(QFile::resize(path, size));
                QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path), past, 0), 0);
            }
        }
        QVERIFY2(changed, "the tool's read of the file was never met half-way");
    } else {
        sign.start(tool, arguments);
    }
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

    if (fault == "pipe" || fault == "folder") {
        QVERIFY(fault == "pipe" ? QFileInfo(path).exists() && !QFileInfo(path).isFile() : QDir(path).isEmpty());
        QProcess verify;
        verify.start(tool, { "--verify", path });
        QVERIFY2(verify.waitForFinished(60000), "--verify waits for ever");
        QCOMPARE(verify.exitCode(), 1);
        QVERIFY(verify.readAllStandardError().contains("not a regular file"));
        return;
    }
    if (fault == "grows" || fault == "changes") {
        // Left as the writer made it: neither cut to its first size nor given a signature over other bytes.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.size(), fault == "grows" ? size + grown.size() : size);
        QCOMPARE(file.read(12).mid(10), fault == "grows" ? payload.mid(10, 2) : QByteArray("X") + payload.at(11));
        QVERIFY(file.seek(file.size() - lastBytes.size() - (fault == "grows" ? grown.size() : 0)));
        QCOMPARE(file.readAll(), fault == "grows" ? lastBytes + grown : lastBytes);
        return;
    }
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
