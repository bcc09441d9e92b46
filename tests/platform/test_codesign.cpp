// Appended code signatures: what verifies, and every way a file can fail to.
#include "../update/testsupport.h"

#include "platform/codesign.h"

#include <QCryptographicHash>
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
    void signingToolWritesOnlyItsOwnFile_data();
    void signingToolWritesOnlyItsOwnFile();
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

// The template of a temporary folder for a test's files. A large file goes to tmpfs where there is one: there the
// holes of a sparse file read as the shared zero page, on a disk file system each page is zeroed first, which makes
// each pass over 2 GiB seconds slower.
QString scratchFolder(bool large, const QString &otherwise)
{
    const QString sharedMemory = QStringLiteral("/dev/shm");
    return large && QFileInfo(sharedMemory).isWritable() ? sharedMemory + "/quorvel-sign-XXXXXX" : otherwise;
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

// The partial file the process has open beside path: the target of its descriptor whose name begins with that of
// path and ".signing"; "" when it has none.
QString partialFileOf(qint64 pid, const QString &path)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(folder + "/" + fd);
        if (target.startsWith(path + ".signing"))
            return target;
    }
    return QString();
}

// What stands at a path, told without following a link: its kind, mode and bytes, or a link's target.
QString describe(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path), &st) != 0)
        return QStringLiteral("nothing");
    const QString mode = QString::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode))
        return "link to " + QFile::symLinkTarget(path);
    if (S_ISFIFO(st.st_mode))
        return "pipe " + mode;
    if (S_ISDIR(st.st_mode))
        return "folder " + mode + " holding "
            + QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden).join(',');
    if (S_ISREG(st.st_mode)) {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
            return "unreadable file " + mode;
        return "file " + mode + " " + QString::fromLatin1(hash.result().toHex());
    }
    return QStringLiteral("other");
}

// Every name in the folder, hidden ones too, with what stands there.
QStringList describeFolder(const QString &folder)
{
    QStringList found;
    for (const QString &name :
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden))
        found << name + ": " + describe(folder + "/" + name);
    return found;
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
    // A leaf of make_test_ca.sh; "missing": no such key and certificate; "KEY/CERT": the key of one leaf with the
    // certificate of another.
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QStringList>("chain"); // the PEM files that make up the --chain file, in order; none: no --chain
    QTest::addColumn<bool>("signedBefore"); // the file already carries a good signature
    QTest::addColumn<qint64>("size"); // 0: a small script; else a sparse file of this size, the script at its start
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // texts of the error output, "*" between them; "" for none at all
    // What stands at the path or happens to the file while the tool reads it: "" nothing; "pipe", "folder" in place
    // of the file; "empty": an empty file; "grows", "changes" (a byte it has read already) while the tool is in the
    // middle of reading it.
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
    // Signing fails before it reads the file: the reason is the key, whatever the file's size.
    const QString otherKey = "signing failed: the key*untrusted.key does not belong to the certificate*good.pem";
    QTest::newRow("key of another certificate, 100 kB")
        << "untrusted/good" << QStringList() << false << qint64(100 * 1024) << 1 << otherKey << QString();
    QTest::newRow("key of another certificate, empty file")
        << "untrusted/good" << QStringList() << false << qint64(0) << 1 << otherKey << QStringLiteral("empty");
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
    QTemporaryDir largeFiles(scratchFolder(size > 0, m_dir.filePath("large-XXXXXX")));
    QVERIFY(largeFiles.isValid());
    const QString path = (size > 0 ? largeFiles.path() : m_dir.path()) + "/tool-" + name;
    const QByteArray payload = "#!/bin/sh\nexit 0\n" + QByteArray(3000, 'p');
    QVERIFY(writeFile(path, fault == "empty" ? QByteArray() : payload));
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
    const bool small = size <= (qint64(1) << 20);
    const QByteArray before = small ? readFile(path) : QByteArray();
    if (fault == "pipe" || fault == "folder") {
        QVERIFY(QFile::remove(path));
        QCOMPARE(fault == "pipe" ? ::mkfifo(QFile::encodeName(path), 0600) : ::mkdir(QFile::encodeName(path), 0700), 0);
    }
    auto removeNode = qScopeGuard([&path] { QDir().rmdir(path); });
    // A change after the tool has looked at the file shows in its time even within one tick of the clock.
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    if (fault == "grows" || fault == "changes")
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path), past, 0), 0);

    const QString keyOf = signer.section('/', 0, 0);
    const QString certOf = signer.section('/', -1);
    QStringList arguments { "--key", ca + "/" + keyOf + ".key", "--cert", ca + "/" + certOf + ".pem" };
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
    // "Changed" only when it did.
    if (fault != "grows" && fault != "changes")
        QVERIFY2(!errors.contains("changed"), qPrintable(errors));
    // No partial file left behind, whatever its name.
    const QFileInfo pathInfo(path);
    QCOMPARE(
        pathInfo.dir().entryList({ pathInfo.fileName() + ".sign*" }, QDir::AllEntries | QDir::System | QDir::Hidden),
        QStringList());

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
        QVERIFY(small && readFile(path) == before);
        struct stat st
        {
        };
        QCOMPARE(::lstat(QFile::encodeName(path), &st), 0);
        QCOMPARE(st.st_mode, mode_t(S_IFREG | 0700));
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

void TestCodeSign::signingToolWritesOnlyItsOwnFile_data()
{
    // What a publisher's neighbour plants at the name the partial file had (the installer's name and ".signing"):
    // "link" to another file of the publisher's (mode 0600), "dangling" link to a name not made yet, "file" of the
    // neighbour's, "pipe", "folder"; "" nothing.
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("installerIsLink"); // the installer's own name is a link to a file in another folder
    // While the tool is half-way through the file: "grows" the file grows, "swap" a link to the other file is
    // renamed over the tool's own partial file; "" nothing.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    QTest::newRow("link to a 0600 file") << "link" << false << "" << 0 << "";
    QTest::newRow("dangling link") << "dangling" << false << "" << 0 << "";
    QTest::newRow("regular file") << "file" << false << "" << 0 << "";
    QTest::newRow("named pipe") << "pipe" << false << "" << 0 << "";
    QTest::newRow("folder") << "folder" << false << "" << 0 << "";
    QTest::newRow("link, file grows while signed")
        << "link" << false << "grows" << 1 << "the file changed while it was being signed";
    QTest::newRow("partial file swapped for a link")
        << "" << false << "swap" << 1 << "was replaced or removed by another program; nothing was signed";
    // The link is replaced by a signed copy of the file it names, which stays unsigned.
    QTest::newRow("installer's name is a link") << "" << true << "" << 0 << "";
    QTest::newRow("installer's name is a link, link planted") << "link" << true << "" << 0 << "";
}

// In a release folder that others can write, the tool writes, modes and renames only the file it made: whatever
// stands at a name someone could foresee or swap stays as it was, and the installer's name ends as a regular file
// that verifies, or as it was.
void TestCodeSign::signingToolWritesOnlyItsOwnFile()
{
    QFETCH(QString, planted);
    QFETCH(bool, installerIsLink);
    QFETCH(QString, fault);
    QFETCH(int, status);
    QFETCH(QString, said);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    const QString ca = testCaFolder();
    // Large enough to be met half-way.
    const qint64 size = fault.isEmpty() ? 0 : qint64(256) << 20;
    QTemporaryDir root(scratchFolder(size > 0, m_dir.filePath("planted-XXXXXX")));
    QVERIFY(root.isValid());
    const QString release = root.filePath("release");
    const QString elsewhere = root.filePath("elsewhere");
    QVERIFY(QDir().mkpath(release) && QDir().mkpath(elsewhere));
    QCOMPARE(::chmod(QFile::encodeName(release), 0777), 0);

    const QString installer = release + "/QuorvelClientSetup";
    const QString installerData = installerIsLink ? elsewhere + "/installer-target" : installer;
    const QByteArray payload = "#!/bin/sh\nexit 0\n" + QByteArray(3000, 'p');
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    // The unsigned installer; again after a run that read it whole before it could be met half-way.
    auto writeInstaller = [&] {
        return writeFile(installerData, payload) && (size == 0 || QFile::resize(installerData, size))
            && ::chmod(QFile::encodeName(installerData), 0755) == 0
            && ::utimensat(AT_FDCWD, QFile::encodeName(installerData), past, 0) == 0;
    };
    QVERIFY(writeInstaller());
    if (installerIsLink)
        QVERIFY(QFile::link(installerData, installer));
    const QString other = elsewhere + "/publishers-other-file";
    QVERIFY(writeFile(other, "the publisher's other file, for nobody else to read\n"));
    QCOMPARE(::chmod(QFile::encodeName(other), 0600), 0);

    const QString oldPartial = installer + ".signing";
    const QByteArray oldPartialName = QFile::encodeName(oldPartial);
    if (planted == "link")
        QVERIFY(QFile::link(other, oldPartial));
    else if (planted == "dangling")
        QVERIFY(QFile::link(elsewhere + "/made-by-the-tool", oldPartial));
    else if (planted == "file")
        QVERIFY(writeFile(oldPartial, "the neighbour's own file\n") && ::chmod(oldPartialName, 0600) == 0);
    else if (planted == "pipe")
        QCOMPARE(::mkfifo(oldPartialName, 0600), 0);
    else if (planted == "folder")
        QCOMPARE(::mkdir(oldPartialName, 0700), 0);
    const QStringList elsewhereBefore = describeFolder(elsewhere);
    const QString installerBefore = describe(installer);
    const QString plantedBefore = describe(oldPartial);

    const QStringList arguments { "--key", ca + "/good.key", "--cert", ca + "/good.pem", installer };
    QProcess sign;
    QString swappedAt; // the name of the tool's partial file, where the swap put a link
    if (!fault.isEmpty()) {
        auto change = [&] {
            if (fault == "grows") {
                QFile file(installerData);
                return file.open(QIODevice::Append) && file.write("grown") == 5;
            }
            swappedAt = partialFileOf(sign.processId(), installer);
            const QString link = release + "/neighbours-link";
            return !swappedAt.isEmpty() && QFile::link(other, link)
                && ::rename(QFile::encodeName(link), QFile::encodeName(swappedAt)) == 0;
        };
        bool changed = false;
        for (int attempt = 0; attempt < 5 && !changed; ++attempt) {
            changed = changeWhileRead(sign, tool, arguments, installerData, size, change);
            if (!changed) {
                QVERIFY(sign.waitForFinished(120000));
                QCOMPARE(sign.exitCode(), 0);
                QVERIFY(writeInstaller());
            }
        }
        QVERIFY2(changed, "the tool's read of the file was never met half-way");
    } else {
        sign.start(tool, arguments);
    }
    QVERIFY2(sign.waitForFinished(60000), "the tool waits for ever");
    const QString errors = QString::fromUtf8(sign.readAllStandardError());
    QCOMPARE(sign.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sign.exitCode() == status, qPrintable(errors));
    QVERIFY2(errors.contains(said), qPrintable(errors));
    if (said.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));

    // Nothing elsewhere was written, moded or made; the planted thing stands as it stood.
    QCOMPARE(describeFolder(elsewhere), elsewhereBefore);
    QCOMPARE(describe(oldPartial), plantedBefore);
    // The release folder holds the installer, the planted thing and, after a swap, the neighbour's link, nothing else.
    QStringList expected { "QuorvelClientSetup" };
    if (!planted.isEmpty())
        expected << "QuorvelClientSetup.signing";
    if (!swappedAt.isEmpty()) {
        expected << QFileInfo(swappedAt).fileName();
        QCOMPARE(describe(swappedAt), "link to " + other);
    }
    expected.sort();
    QCOMPARE(QDir(release).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden), expected);

    if (fault == "grows") {
        // As the writer left it: grown, unsigned, its mode kept.
        QFile grown(installer);
        QVERIFY(grown.open(QIODevice::ReadOnly) && grown.size() == size + 5 && grown.seek(size));
        QCOMPARE(grown.readAll(), QByteArray("grown"));
        QCOMPARE(describe(installer).section(' ', 0, 1), QStringLiteral("file 755"));
        return;
    }
    if (status != 0) {
        QCOMPARE(describe(installer), installerBefore);
        return;
    }
    const QFileInfo signedInfo(installer);
    QVERIFY(!signedInfo.isSymLink() && signedInfo.isFile());
    QCOMPARE(describe(installer).section(' ', 0, 1), QStringLiteral("file 755"));
    QCOMPARE(readFile(installer).left(payload.size()), payload);
    QCOMPARE(QProcess::execute(tool, { "--verify", installer }), 0);
    if (installerIsLink)
        QCOMPARE(readFile(installerData), payload);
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
