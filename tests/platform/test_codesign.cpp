// Appended code signatures: what verifies, and every way a file can fail to.
#include "../common/smallfs.h"
#include "../update/testsupport.h"

#include "platform/codesign.h"

#include <QCryptographicHash>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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
    void signingToolNames_data();
    void signingToolNames();
    void signingToolUsage();

private:
    void signOnFullFileSystem(const QString &tool);

    QTemporaryDir m_dir;
};

namespace {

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

// The partial file the process has open in folder, or in a folder of its own there: the target of its descriptor
// in there that is not the installer; "" when it has none.
QString partialFileOf(qint64 pid, const QString &folder, const QString &installer)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + "/" + fd);
        if (target.startsWith(folder + "/") && target != installer)
            return target;
    }
    return QString();
}

// Runs the Python script with the arguments as the user, as a second user of the machine would; the script's exit
// status, -1 when it did not run to its end. Run as root.
int asNeighbour(const struct passwd &user, const QString &script, const QStringList &arguments)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start("setpriv",
        QStringList { QStringLiteral("--reuid=%1").arg(user.pw_uid), QStringLiteral("--regid=%1").arg(user.pw_gid),
            "--clear-groups", "--", "/usr/bin/python3", "-c", script }
            + arguments);
    if (!run.waitForFinished(60000) || run.exitStatus() != QProcess::NormalExit)
        return -1;
    return run.exitCode();
}

// The default disposition of a signal while it lives, for the processes started meanwhile to inherit; 0: none.
class DefaultDisposition
{
public:
    explicit DefaultDisposition(int signal)
        : m_signal(signal)
    {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        if (m_signal)
            sigaction(m_signal, &action, &m_previous);
    }
    ~DefaultDisposition()
    {
        if (m_signal)
            sigaction(m_signal, &m_previous, nullptr);
    }
    DefaultDisposition(const DefaultDisposition &) = delete;
    DefaultDisposition &operator=(const DefaultDisposition &) = delete;

private:
    int m_signal;
    struct sigaction m_previous = {};
};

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

// True when the text holds the texts between the "*" of said, in that order.
bool saysInOrder(const QString &text, const QString &said)
{
    int at = 0;
    for (const QString &part : said.split('*'))
        at = at < 0 ? at : text.indexOf(part, at);
    return at >= 0;
}

// What lstat says of the path; all zeros when nothing is there.
struct stat lstatOf(const QByteArray &path)
{
    struct stat st
    {
    };
    if (::lstat(path.constData(), &st) != 0)
        st = {};
    return st;
}

// A Unix socket listening at a path while it lives; none for an empty path.
class ListeningSocket
{
public:
    explicit ListeningSocket(const QByteArray &path)
    {
        struct sockaddr_un address = {};
        if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0
            && (::bind(m_fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) != 0
                || ::listen(m_fd, 1) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ListeningSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ListeningSocket(const ListeningSocket &) = delete;
    ListeningSocket &operator=(const ListeningSocket &) = delete;
    bool isListening() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// What a program run by runWithBytes did.
struct BytesRun
{
    int status = -1; // the exit status; -1 when it did not exit normally
    QByteArray output;
    QByteArray errors;
};

// Runs the program with arguments given as bytes: QProcess would make a text of each, and an argument that is no
// UTF-8 would reach the program as other bytes.
BytesRun runWithBytes(const QString &program, const QList<QByteArray> &arguments)
{
    BytesRun run;
    QTemporaryFile output;
    QTemporaryFile errors;
    if (!output.open() || !errors.open())
        return run;
    const QByteArray path = QFile::encodeName(program);
    std::vector<char *> argv { const_cast<char *>(path.constData()) };
    for (const QByteArray &argument : arguments)
        argv.push_back(const_cast<char *>(argument.constData()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output.handle(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.handle(), STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid)
        return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = readFile(output.fileName());
    run.errors = readFile(errors.fileName());
    return run;
}

// The names in a folder as the bytes they are (QDir makes texts of them, which names that are no UTF-8 share).
QList<QByteArray> namesIn(const QByteArray &folder)
{
    QList<QByteArray> names;
    if (DIR *dir = ::opendir(folder.constData())) {
        while (const struct dirent *entry = ::readdir(dir)) {
            const QByteArray name = entry->d_name;
            if (name != "." && name != "..")
                names << name;
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

void TestCodeSign::initTestCase()
{
    QVERIFY(QFile::exists(testCaFolder() + "/good.pem"));
    trustTestCa();
}

void TestCodeSign::verify_data()
{
    // Who signs, "+" between signatures made one over the other: a leaf of make_test_ca.sh, "openssl:" before it
    // for openssl's cms command, "@" and openssl's name of the message digest after it.
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("reason"); // a text of the error; "" for any

    QTest::newRow("good") << "good"
                          << "" << true << "";
    QTest::newRow("unsigned") << ""
                              << "" << false << "no signature";
    QTest::newRow("expired") << "openssl:expired"
                             << "" << false << "certificate has expired";
    QTest::newRow("made by openssl cms") << "openssl:good"
                                         << "" << true << "";
    QTest::newRow("no-usage") << "openssl:noeku"
                              << "" << false << "";
    QTest::newRow("e-mail usage only") << "openssl:email"
                                       << "" << false << "";
    QTest::newRow("server authentication only") << "openssl:serverauth"
                                                << "" << false << "";
    QTest::newRow("untrusted root") << "openssl:untrusted"
                                    << "" << false << "unable to get local issuer";
    QTest::newRow("key usage without digital signature") << "openssl:keyenc"
                                                         << "" << false << "";
    QTest::newRow("under an intermediate") << "chained"
                                           << "" << true << "";
    QTest::newRow("under an e-mail-only intermediate") << "openssl:mailchained"
                                                       << "" << false << "";
    // A digest that collisions can be made for proves nothing of the file.
    QTest::newRow("MD5 digest") << "openssl:good@md5"
                                << "" << false << "message digest MD5 is weaker than SHA-256";
    QTest::newRow("SHA-1 digest") << "openssl:good@sha1"
                                  << "" << false << "SHA1 is weaker than SHA-256";
    QTest::newRow("SHA-224 digest") << "openssl:good@sha224"
                                    << "" << false << "weaker than SHA-256";
    QTest::newRow("SHA-512 digest") << "openssl:good@sha512"
                                    << "" << true << "";
    QTest::newRow("content altered") << "good"
                                     << "flip-content" << false << "signature does not verify";
    QTest::newRow("byte appended") << "good"
                                   << "append" << false << "";
    QTest::newRow("truncated") << "good"
                               << "truncate" << false << "";
    QTest::newRow("signature altered") << "good"
                                       << "flip-signature" << false << "";
    QTest::newRow("length too large") << "good"
                                      << "huge-length" << false << "damaged signature trailer";
    QTest::newRow("length zero") << "good"
                                 << "zero-length" << false << "damaged signature trailer";
    QTest::newRow("empty file") << ""
                                << "empty" << false << "no signature";
    QTest::newRow("missing file") << ""
                                  << "missing" << false << "cannot read the file: No such file or directory";
    QTest::newRow("signed twice, outer good") << "openssl:untrusted+openssl:good"
                                              << "" << true << "";
    // The name's bytes name the file, not what a text made of them would: the unsigned file at a name that is no
    // UTF-8, beside a signed one at the name where its byte reads as U+FFFD.
    QTest::newRow("name not UTF-8") << "good"
                                    << "name-not-utf8" << false << "no signature";
}

void TestCodeSign::verify()
{
    QFETCH(QString, signer);
    QFETCH(QString, damage);
    QFETCH(bool, valid);
    QFETCH(QString, reason);

    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    QByteArray content = "#!/bin/sh\necho installing\nexit 0\n";
    content += QByteArray(5000, 'x');
    QVERIFY(writeFile(path, damage == "empty" ? QByteArray() : content));
    for (const QString &one : signer.split('+', Qt::SkipEmptyParts)) {
        if (one.contains('@'))
            QVERIFY(appendOpensslSignature(path, one.section('@', 0, 0).mid(8), one.section('@', 1)));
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
    QByteArray name = QFile::encodeName(path);
    if (damage == "missing") {
        QFile::remove(path);
    } else if (damage == "name-not-utf8") {
        QVERIFY(QFile::rename(path, path + QChar(0xfffd)));
        name += '\xff';
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        QVERIFY(fd >= 0);
        const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
        ::close(fd);
        QVERIFY(written);
        QVERIFY(platform::verifySignedFile(QFile::encodeName(path + QChar(0xfffd)).toStdString()));
    } else {
        QVERIFY(writeFile(path, bytes));
    }

    std::string error;
    QCOMPARE(platform::verifySignedFile(name.toStdString(), &error), valid);
    QCOMPARE(error.empty(), valid);
    QVERIFY2(QString::fromStdString(error).contains(reason), error.c_str());
    if (damage == "name-not-utf8")
        QCOMPARE(::unlink(name.constData()), 0);
}

void TestCodeSign::signingTool_data()
{
    // A leaf of make_test_ca.sh; "missing": no such key and certificate; "KEY/CERT": the key of one leaf with the
    // certificate of another, "pipe" in place of either a named pipe.
    QTest::addColumn<QString>("signer");
    // The PEM files that make up the --chain file, in order, or pieces of text: ":garbage" a line of text, ":der"
    // the intermediate in DER, ":cut" its first half, ":badblock" it with a damaged line, ":key" the signer's key;
    // or in place of the file ":folder", ":zero" (/dev/zero) or ":pipe" (a named pipe). None: no --chain.
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<bool>("signedBefore"); // the file already carries a good signature
    QTest::addColumn<qint64>("size"); // 0: a small script; else a sparse file of this size, the script at its start
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // texts of the error output, "*" between them; "" for none at all
    // What stands at the path or happens to the file while the tool reads it: "" nothing; "pipe", "folder",
    // "socket", "dangling" (a link to no file) in place of the file, "missing" nothing there; "empty": an empty
    // file; "setuid": a file of mode 7755; "grows", "changes" (a byte it has read already) while the tool is in the
    // middle of reading it; "full": the file system fills while the copy is written.
    QTest::addColumn<QString>("fault");

    // The signed copy is checked as the updater will check it before it replaces the file, which otherwise stays.
    const QString unverified = "the signed copy does not verify: ";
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
    QTest::newRow("under an intermediate, no chain")
        << "chained" << QStringList() << false << qint64(0) << 1
        << unverified + "*unable to get local issuer*nothing was signed*SSL_CERT_FILE*--chain CHAIN.pem" << QString();
    QTest::newRow("root not trusted here") << "untrusted" << QStringList() << false << qint64(0) << 1
                                           << unverified + "*unable to get local issuer" << QString();
    QTest::newRow("signer expired") << "expired" << QStringList() << false << qint64(0) << 1
                                    << unverified + "*certificate has expired" << QString();
    QTest::newRow("signer not valid yet") << "future" << QStringList() << false << qint64(0) << 1
                                          << unverified + "*certificate is not yet valid" << QString();
    QTest::newRow("chain forbids code signing") << "mailchained" << QStringList { "mailca" } << false << qint64(0) << 1
                                                << unverified + "*unsuitable certificate purpose" << QString();
    QTest::newRow("RSA-PSS key") << "pss" << QStringList() << false << qint64(0) << 1
                                 << unverified + "*signature does not verify" << QString();
    // A chain is certificates, each read whole: one partly read would leave out the intermediates it was given for.
    QTest::newRow("chain is text") << "chained" << QStringList { ":garbage" } << false << qint64(0) << 1
                                   << "the chain*holds no PEM certificate; nothing was signed" << QString();
    QTest::newRow("chain in DER") << "chained" << QStringList { ":der" } << false << qint64(0) << 1
                                  << "the chain*holds no PEM certificate" << QString();
    QTest::newRow("chain cut short") << "chained" << QStringList { "interca", ":cut" } << false << qint64(0) << 1
                                     << "the chain*does not parse after its 1 certificate(s)" << QString();
    QTest::newRow("chain with a damaged block")
        << "chained" << QStringList { ":badblock", "interca" } << false << qint64(0) << 1
        << "the chain*does not parse after its 0 certificate(s)" << QString();
    QTest::newRow("chain holds a key") << "chained" << QStringList { "interca", ":key" } << false << qint64(0) << 1
                                       << "the chain*block 2 is a PRIVATE KEY, not a CERTIFICATE" << QString();
    QTest::newRow("chain is a folder") << "chained" << QStringList { ":folder" } << false << qint64(0) << 1
                                       << "the chain*is not a regular file" << QString();
    QTest::newRow("chain is /dev/zero") << "chained" << QStringList { ":zero" } << false << qint64(0) << 1
                                        << "the chain /dev/zero is not a regular file" << QString();
    QTest::newRow("chain is a named pipe") << "chained" << QStringList { ":pipe" } << false << qint64(0) << 1
                                           << "the chain*is not a regular file" << QString();
    QTest::newRow("key is a named pipe") << "pipe/good" << QStringList() << false << qint64(0) << 1
                                         << "the key*is not a regular file" << QString();
    QTest::newRow("certificate is a named pipe") << "good/pipe" << QStringList() << false << qint64(0) << 1
                                                 << "the certificate*is not a regular file" << QString();
    // The copy's mode is the file's permission bits alone: it belongs to the signer.
    QTest::newRow("set-user-ID, set-group-ID and sticky bits")
        << "good" << QStringList() << false << qint64(0) << 0 << "" << QStringLiteral("setuid");
    // The system's own reason.
    QTest::newRow("file missing") << "good" << QStringList() << false << qint64(0) << 1
                                  << "cannot read the file: No such file or directory" << QStringLiteral("missing");
    QTest::newRow("socket") << "good" << QStringList() << false << qint64(0) << 1
                            << "cannot read the file: No such device or address" << QStringLiteral("socket");
    QTest::newRow("dangling link") << "good" << QStringList() << false << qint64(0) << 1
                                   << "is a symbolic link (to*, which cannot be read: No such file or directory)*sign"
                                      " its target by its own path"
                                   << QStringLiteral("dangling");
    QTest::newRow("file system full") << "good" << QStringList() << false << qint64(0) << 1
                                      << "cannot copy the file; nothing was signed: No space left on device"
                                      << QStringLiteral("full");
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
    if (fault == "full")
        return signOnFullFileSystem(tool);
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
    const QByteArray nativePath = QFile::encodeName(path);
    const bool notAFile = fault == "pipe" || fault == "folder" || fault == "socket" || fault == "dangling";
    if (notAFile || fault == "missing")
        QVERIFY(QFile::remove(path));
    if (fault == "pipe")
        QCOMPARE(::mkfifo(nativePath, 0600), 0);
    else if (fault == "folder")
        QCOMPARE(::mkdir(nativePath, 0700), 0);
    else if (fault == "dangling")
        QVERIFY(QFile::link(path + ".nothing", path));
    const ListeningSocket socket(fault == "socket" ? nativePath : QByteArray());
    if (fault == "socket")
        QVERIFY(socket.isListening());
    if (fault == "setuid")
        QCOMPARE(::chmod(nativePath, 07755), 0);
    auto removeNode = qScopeGuard([&path] { QDir().rmdir(path); });
    // A change after the tool has looked at the file shows in its time even within one tick of the clock.
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    if (fault == "grows" || fault == "changes")
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path), past, 0), 0);

    const QString keyOf = signer.section('/', 0, 0);
    const QString certOf = signer.section('/', -1);
    const QString pipe = path + ".pipe";
    if (keyOf == "pipe" || certOf == "pipe" || chain.contains(":pipe"))
        QCOMPARE(::mkfifo(QFile::encodeName(pipe), 0600), 0);
    auto removePipe = qScopeGuard([&pipe] { QFile::remove(pipe); });
    QStringList arguments { "--key", keyOf == "pipe" ? pipe : ca + "/" + keyOf + ".key", "--cert",
        certOf == "pipe" ? pipe : ca + "/" + certOf + ".pem" };
    if (!chain.isEmpty()) {
        const QByteArray intermediate = readFile(ca + "/interca.pem");
        QByteArray bundle;
        for (const QString &one : chain) {
            if (one == ":garbage")
                bundle += "these are no certificates\n";
            else if (one == ":der")
                bundle += QByteArray::fromBase64(intermediate.split('-').at(10));
            else if (one == ":cut")
                bundle += intermediate.left(intermediate.size() / 2);
            else if (one == ":badblock")
                bundle += QByteArray(intermediate).replace(100, 1, "!");
            else if (one == ":key")
                bundle += readFile(ca + "/" + keyOf + ".key");
            else
                bundle += readFile(ca + "/" + one + ".pem");
        }
        QVERIFY(writeFile(path + ".chain.pem", bundle));
        const QString given = chain == QStringList { ":folder" } ? m_dir.path()
            : chain == QStringList { ":zero" }                   ? QStringLiteral("/dev/zero")
            : chain == QStringList { ":pipe" }                   ? pipe
                                                                 : path + ".chain.pem";
        arguments << "--chain" << given;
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
    QVERIFY2(saysInOrder(errors, said), qPrintable(errors));
    if (said.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
    // "Changed" only when it did; advice on --chain only where none was given.
    if (fault != "grows" && fault != "changes")
        QVERIFY2(!errors.contains("changed"), qPrintable(errors));
    if (!chain.isEmpty())
        QVERIFY2(!errors.contains("--chain"), qPrintable(errors));
    // No partial file left behind, whatever its name.
    const QFileInfo pathInfo(path);
    QCOMPARE(pathInfo.dir().entryList(
                 { pathInfo.fileName() + ".sign*", ".quorvel-sign*" }, QDir::AllEntries | QDir::System | QDir::Hidden),
        QStringList());

    if (notAFile || fault == "missing") {
        const struct stat st = lstatOf(nativePath);
        QCOMPARE(st.st_mode & S_IFMT,
            fault == "pipe"           ? mode_t(S_IFIFO)
                : fault == "folder"   ? mode_t(S_IFDIR)
                : fault == "socket"   ? mode_t(S_IFSOCK)
                : fault == "dangling" ? mode_t(S_IFLNK)
                                      : mode_t(0));
        QProcess verify;
        verify.start(tool, { "--verify", path });
        QVERIFY2(verify.waitForFinished(60000), "--verify waits for ever");
        QCOMPARE(verify.exitCode(), 1);
        const QByteArray reason = fault == "pipe" || fault == "folder" ? "not a regular file"
            : fault == "socket" ? "cannot read the file: No such device or address"
                                : "cannot read the file: No such file or directory";
        const QByteArray verifyErrors = verify.readAllStandardError();
        QVERIFY2(verifyErrors.contains(reason), verifyErrors.constData());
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
    QCOMPARE(lstatOf(nativePath).st_mode, mode_t(S_IFREG | (fault == "setuid" ? 0755 : 0700)));
    QFile signedFile(path);
    QVERIFY(signedFile.open(QIODevice::ReadOnly));
    QCOMPARE(signedFile.read(payload.size()), payload);
    QVERIFY(signedFile.seek(signedFile.size() - qint64(platform::kSignatureMagicSize)));
    QCOMPARE(signedFile.readAll(), QByteArray(platform::kSignatureMagic));
    signedFile.close();
    // What the tool warned of holds: here the file fails as it would in the updater.
    QCOMPARE(QProcess::execute(tool, { "--verify", path }), said.isEmpty() ? 0 : 1);
}

// The file system of the file fills while the copy is written: the tool says the system's reason, and the file
// system holds the file as it was and nothing else of the tool's.
void TestCodeSign::signOnFullFileSystem(const QString &tool)
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString folder = data.filePath("full");
    const QString copied = data.filePath("copied");
    QVERIFY(QDir().mkpath(folder) && QDir().mkpath(copied));
    // 300 kB of bytes that are no holes, beside a filler that leaves room for them and 200 kB more.
    const QByteArray installer = "#!/bin/sh\nexit 0\n" + QByteArray(300000, 'p');
    const QString source = data.filePath("installer");
    QVERIFY(writeFile(source, installer));
    QString refused;
    const QStringList wrapper = smallfs::wrapper("size=1m", folder, (1 << 20) - 500000, copied, &refused);
    if (wrapper.isEmpty())
        QSKIP(qPrintable("no small file system can be mounted here in a private mount namespace: " + refused));
    const QString ca = testCaFolder();
    const auto quoted = [](const QString &text) { return "'" + QString(text).replace("'", "'\\''") + "'"; };
    const QString script = data.filePath("sign.sh");
    QVERIFY(writeFile(script,
        ("#!/bin/sh\ncp " + quoted(source) + " " + quoted(folder + "/QuorvelClientSetup") + " || exit 99\nexec "
            + quoted(tool) + " --key " + quoted(ca + "/good.key") + " --cert " + quoted(ca + "/good.pem") + " "
            + quoted(folder + "/QuorvelClientSetup") + "\n")
            .toUtf8()));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    QProcess sign;
    sign.start(wrapper.first(), wrapper.mid(1) << script);
    QVERIFY(sign.waitForFinished(120000));
    const QByteArray errors = sign.readAllStandardError();
    QCOMPARE(sign.exitStatus(), QProcess::NormalExit);
    QVERIFY2(sign.exitCode() == 1, errors.constData());
    QVERIFY2(errors.contains("QuorvelClientSetup: cannot copy the file; nothing was signed: No space left on device"),
        errors.constData());
    QCOMPARE(QDir(copied).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
        QStringList({ smallfs::kFiller, "QuorvelClientSetup" })); // by name, letter case aside
    QCOMPARE(readFile(copied + "/QuorvelClientSetup"), installer);
}

void TestCodeSign::signingToolWritesOnlyItsOwnFile_data()
{
    // What a publisher's neighbour plants at the name the partial file had (the installer's name and ".signing"):
    // "link" to another file of the publisher's (mode 0600), "dangling" link to a name not made yet, "file" of the
    // neighbour's, "pipe", "folder"; "" nothing.
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("installerIsLink"); // the installer's own name is a link to a file in another folder
    // "setuid": the installer is the neighbour's, of mode 4755. While the tool is half-way through the file:
    // "grows" the file grows; "exchange" the neighbour exchanges a link of theirs with the tool's partial file
    // (renameat2 RENAME_EXCHANGE); "SIGTERM", "SIGHUP", "SIGINT" the tool gets that signal; "" nothing.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("status"); // -1: ended by the signal
    QTest::addColumn<QString>("said");

    QTest::newRow("link to a 0600 file") << "link" << false << "" << 0 << "";
    QTest::newRow("dangling link") << "dangling" << false << "" << 0 << "";
    QTest::newRow("regular file") << "file" << false << "" << 0 << "";
    QTest::newRow("named pipe") << "pipe" << false << "" << 0 << "";
    QTest::newRow("folder") << "folder" << false << "" << 0 << "";
    QTest::newRow("link, file grows while signed")
        << "link" << false << "grows" << 1 << "the file changed while it was being signed";
    // The partial file lies in a folder of the signer's that nobody else may enter.
    QTest::newRow("neighbour exchanges the partial file") << "" << false << "exchange" << 0 << "";
    // The signed copy belongs to the signer: it never runs as the signer for whoever runs it.
    QTest::newRow("neighbour's set-user-ID installer") << "" << false << "setuid" << 0 << "";
    // A link is not signed in its place: its target, whoever chose it, is signed by its own path or not at all.
    const QString isLink = "is a symbolic link (to *elsewhere/installer-target), which is not signed in its place;"
                           " sign its target by its own path; nothing was signed";
    QTest::newRow("installer's name is a link") << "" << true << "" << 1 << isLink;
    QTest::newRow("installer's name is a link, link planted") << "link" << true << "" << 1 << isLink;
    // Ending the tool ends the partial file with it.
    for (const char *signal : { "SIGTERM", "SIGHUP", "SIGINT" })
        QTest::newRow(qPrintable(QStringLiteral("%1 while signed").arg(signal)))
            << "link" << false << signal << -1 << "";
}

// In a release folder that others can write, the tool writes, modes and renames only the file it made: whatever
// stands at a name someone could foresee or swap stays as it was, and the installer's name ends as a regular file
// of the signer's that verifies, or as it was.
void TestCodeSign::signingToolWritesOnlyItsOwnFile()
{
    QFETCH(QString, planted);
    QFETCH(bool, installerIsLink);
    QFETCH(QString, fault);
    QFETCH(int, status);
    QFETCH(QString, said);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    // A neighbour is a second user of the machine, which only root can act as.
    const struct passwd *neighbour = getpwnam("nobody");
    const bool needsNeighbour = fault == "exchange";
    if (needsNeighbour && (geteuid() != 0 || !neighbour || neighbour->pw_uid == 0))
        QSKIP("the neighbour is the user \"nobody\", which only root can act as; run as root");
    const QString ca = testCaFolder();
    // Large enough to be met half-way.
    const bool halfWay = !fault.isEmpty() && fault != "setuid";
    const qint64 size = halfWay ? qint64(256) << 20 : 0;
    QTemporaryDir root(scratchFolder(size > 0, m_dir.filePath("planted-XXXXXX")));
    QVERIFY(root.isValid());
    if (needsNeighbour) {
        QCOMPARE(::chmod(QFile::encodeName(root.path()), 0711), 0);
        QCOMPARE(::chmod(QFile::encodeName(m_dir.path()), 0711), 0);
    }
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
            && ::chmod(QFile::encodeName(installerData), fault == "setuid" ? 04755 : 0755) == 0
            && ::utimensat(AT_FDCWD, QFile::encodeName(installerData), past, 0) == 0;
    };
    QVERIFY(writeInstaller());
    if (fault == "setuid" && geteuid() == 0 && neighbour) {
        QCOMPARE(::chown(QFile::encodeName(installerData), neighbour->pw_uid, neighbour->pw_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(installerData), 04755), 0);
    }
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
    const QString neighboursLink = release + "/neighbours-link";
    int exchanged = -1; // the neighbour's exchange: 0 done, else its errno value
    QString partial; // the tool's partial file while it was stopped half-way
    const int endingSignal = fault == "SIGTERM" ? SIGTERM : fault == "SIGHUP" ? SIGHUP : fault == "SIGINT" ? SIGINT : 0;
    // The tool gets the signal as at a terminal, whatever this test was started with.
    const DefaultDisposition defaultDisposition(endingSignal);
    if (halfWay) {
        auto change = [&] {
            if (fault == "grows") {
                QFile file(installerData);
                return file.open(QIODevice::Append) && file.write("grown") == 5;
            }
            partial = partialFileOf(sign.processId(), release, installer);
            if (partial.isEmpty())
                return false;
            if (endingSignal)
                return ::kill(pid_t(sign.processId()), endingSignal) == 0;
            exchanged = asNeighbour(*neighbour,
                "import ctypes, os, sys\n"
                "os.symlink(sys.argv[1], sys.argv[2])\n"
                "libc = ctypes.CDLL(None, use_errno=True)\n"
                "done = libc.renameat2(-100, os.fsencode(sys.argv[2]), -100, os.fsencode(sys.argv[3]), 2) == 0\n"
                "sys.exit(0 if done else ctypes.get_errno())\n",
                { other, neighboursLink, partial });
            return true;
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
    QVERIFY2(sign.exitStatus() == (status < 0 ? QProcess::CrashExit : QProcess::NormalExit), qPrintable(errors));
    QVERIFY2(status < 0 || sign.exitCode() == status, qPrintable(errors));
    QVERIFY2(saysInOrder(errors, said), qPrintable(errors));
    if (said.isEmpty())
        QVERIFY2(errors.isEmpty(), qPrintable(errors));

    // Nothing elsewhere was written, moded or made; the planted thing stands as it stood.
    QCOMPARE(describeFolder(elsewhere), elsewhereBefore);
    QCOMPARE(describe(oldPartial), plantedBefore);
    // The release folder holds the installer, the planted thing and the neighbour's link, nothing else.
    QStringList expected { "QuorvelClientSetup" };
    if (!planted.isEmpty())
        expected << "QuorvelClientSetup.signing";
    if (fault == "exchange") {
        QVERIFY2(exchanged == EACCES, qPrintable(QStringLiteral("the exchange ended with %1").arg(exchanged)));
        // The partial file was the signer's own, in a folder of the signer's beside the installer.
        QCOMPARE(QFileInfo(QFileInfo(partial).path()).path(), release);
        expected << "neighbours-link";
        QCOMPARE(describe(neighboursLink), "link to " + other);
    }
    if (endingSignal)
        QVERIFY2(!partial.isEmpty() && !QFileInfo::exists(partial), qPrintable(partial));
    expected.sort(Qt::CaseInsensitive); // as QDir sorts by name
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
    QCOMPARE(lstatOf(QFile::encodeName(installer)).st_uid, geteuid());
    QCOMPARE(readFile(installer).left(payload.size()), payload);
    QCOMPARE(QProcess::execute(tool, { "--verify", installer }), 0);
}

void TestCodeSign::signingToolNames_data()
{
    QTest::addColumn<bool>("verify"); // --verify; else signing
    QTest::addColumn<QByteArray>("name"); // the file's name, as bytes
    // A file beside it whose name is what a text makes of the name (each byte that is no UTF-8 U+FFFD), signed for
    // --verify, unsigned for signing; none where both are the same.
    QTest::addColumn<bool>("namesake");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said"); // a text of the output, or of the error output
    QTest::newRow("sign a name that is no UTF-8") << false << QByteArray("s2\xff") << true << 0 << QByteArray();
    QTest::newRow("verify a name that is no UTF-8")
        << true << QByteArray("s2\xff") << true << 1 << QByteArray("/s2\\xff: no signature");
    QTest::newRow("verify a name with control bytes")
        << true << QByteArray("s\x1b[2J\n") << false << 1 << QByteArray("/s\\x1b[2J\\x0a: no signature");
    QTest::newRow("verify a name in UTF-8") << true
                                            << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                                          "e")
                                            << false << 1
                                            << QByteArray("/Gr\xc3\xbc\xc3\x9f"
                                                          "e: no signature");
    // The partial file's name is the tool's own, in its own folder: any name the folder takes signs.
    QTest::newRow("sign a name of 231 bytes") << false << QByteArray(231, 'n') << false << 0 << QByteArray();
    QTest::newRow("sign a name of 255 bytes") << false << QByteArray(255, 'n') << false << 0 << QByteArray();
}

// Names are the bytes they were given, in both modes: the file named is the file signed or checked, and nothing
// beside it is touched.
void TestCodeSign::signingToolNames()
{
    QFETCH(bool, verify);
    QFETCH(QByteArray, name);
    QFETCH(bool, namesake);
    QFETCH(int, status);
    QFETCH(QByteArray, said);

    const QString tool = binaryDir() + "/bin/quorvel-sign";
    QVERIFY2(QFile::exists(tool), "quorvel-sign not built");
    const QString ca = testCaFolder();
    QTemporaryDir folder(m_dir.filePath("names-XXXXXX"));
    QVERIFY(folder.isValid());
    const QByteArray path = QFile::encodeName(folder.path()) + "/" + name;
    const QString namesakePath = folder.path() + "/" + QString::fromUtf8(name);
    const QByteArray payload = "#!/bin/sh\nexit 0\n" + QByteArray(3000, 'p');
    if (namesake) {
        QVERIFY(writeFile(namesakePath, payload));
        if (verify)
            QVERIFY(signAs(namesakePath, "good"));
    }
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    QVERIFY(fd >= 0);
    auto removeFile = qScopeGuard([&path] { ::unlink(path.constData()); }); // QTemporaryDir would miss it
    const bool written = ::write(fd, payload.constData(), size_t(payload.size())) == payload.size();
    ::close(fd);
    QVERIFY(written);
    const QList<QByteArray> namesBefore = namesIn(QFile::encodeName(folder.path()));
    const QByteArray namesakeBefore = namesake ? readFile(namesakePath) : QByteArray();

    const BytesRun run = verify
        ? runWithBytes(tool, { "--verify", path })
        : runWithBytes(tool,
            { "--key", QFile::encodeName(ca + "/good.key"), "--cert", QFile::encodeName(ca + "/good.pem"), path });
    QVERIFY2(run.status == status, run.errors.constData());
    QVERIFY2((run.output + run.errors).contains(said), (run.output + run.errors).constData());
    if (namesake)
        QCOMPARE(readFile(namesakePath), namesakeBefore);
    // Only the file and its namesake are there: no partial file and no folder of the tool's.
    QCOMPARE(namesIn(QFile::encodeName(folder.path())), namesBefore);
    QCOMPARE(namesBefore.size(), namesake ? 2 : 1);
    if (verify)
        return;
    const BytesRun check = runWithBytes(tool, { "--verify", path });
    QVERIFY2(check.status == 0, check.errors.constData());
    QVERIFY(check.output.endsWith(
        "/" + (name.endsWith('\xff') ? name.chopped(1) + "\\xff" : name) + ": signature verified\n"));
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
    QProcess help;
    help.start(tool, { "--help" });
    QVERIFY(help.waitForFinished(60000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().startsWith("usage: quorvel-sign --key KEY.pem --cert CERT.pem"));
}

QTEST_GUILESS_MAIN(TestCodeSign)
#include "test_codesign.moc"
