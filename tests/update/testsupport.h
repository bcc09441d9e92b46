#pragma once

// Shared fixtures of the updater's tests: the local HTTP server (server.py), the throw-away code-signing PKI
// (make_test_ca.sh) and signing with it.

#include "platform/codesign.h"
#include "writablestore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace testsupport {

inline QString sourceDir()
{
    return QStringLiteral(QUORVEL_SOURCE_DIR);
}

inline QString binaryDir()
{
    return QStringLiteral(QUORVEL_BINARY_DIR);
}

// Client.conf opened as the updater opens it (QSettings shares what it parsed of a file between its objects in a
// process): the file given, or the user's.
inline std::unique_ptr<QSettings> clientSettings(const QString &file = QString())
{
    return writableStore(file.isEmpty()
            ? QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvel", "Client").fileName()
            : file);
}

// The PKI of make_test_ca.sh, made once per test process in a folder that lives as long as the process.
inline QString testCaFolder()
{
    static QTemporaryDir folder;
    static bool made = false;
    if (!made) {
        const int rc = QProcess::execute(
            QStringLiteral("bash"), { sourceDir() + QStringLiteral("/tests/update/make_test_ca.sh"), folder.path() });
        made = rc == 0;
        if (!made)
            qWarning("make_test_ca.sh failed with %d", rc);
    }
    return folder.path();
}

// Trusts only the test root, from here on and in every child process.
inline void trustTestCa()
{
    const QString ca = testCaFolder();
    qputenv("SSL_CERT_FILE", QFile::encodeName(ca + QStringLiteral("/ca.pem")));
    qputenv("SSL_CERT_DIR", QFile::encodeName(ca + QStringLiteral("/empty-dir")));
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Appends a signature made by openssl's own cms command with one of the PKI's leaves (its intermediate travelling
// with it), in our trailer: the signatures that quorvel-sign refuses to make (one that does not verify, a second
// signature over a signed file, a weak digest: digest names openssl's -md, "" its default) and a check that a
// standard CMS signature verifies.
inline bool appendOpensslSignature(const QString &file, const QString &signer, const QString &digest = QString())
{
    const QString ca = testCaFolder();
    const QString signature = file + ".cms";
    QStringList arguments { "cms", "-sign", "-binary", "-outform", "DER", "-in", file, "-out", signature, "-signer",
        ca + "/" + signer + ".pem", "-inkey", ca + "/" + signer + ".key" };
    if (QFile::exists(ca + "/" + signer + ".chain.pem"))
        arguments << "-certfile" << ca + "/" + signer + ".chain.pem";
    if (!digest.isEmpty())
        arguments << "-md" << digest;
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

// Signs the file with one of the PKI's leaves (make_test_ca.sh lists them), its intermediate travelling with it;
// "openssl:" before the leaf's name signs with openssl's cms command instead (appendOpensslSignature), for a
// signature that ours refuses to make.
inline bool signAs(const QString &file, const QString &signer)
{
    if (signer.startsWith(QLatin1String("openssl:")))
        return appendOpensslSignature(file, signer.mid(8));
    const QString ca = testCaFolder();
    const QString chain = ca + "/" + signer + ".chain.pem";
    std::string error;
    const bool ok = platform::signFile(QFile::encodeName(file).toStdString(),
        QFile::encodeName(ca + "/" + signer + ".key").toStdString(),
        QFile::encodeName(ca + "/" + signer + ".pem").toStdString(),
        QFile::exists(chain) ? QFile::encodeName(chain).toStdString() : std::string(), &error);
    if (!ok)
        qWarning("signing failed: %s", error.c_str());
    return ok;
}

// server.py on 127.0.0.1 serving a temporary root; stopped with the object.
class LocalServer
{
public:
    LocalServer()
    {
        m_process.setProgram(QStringLiteral("python3"));
        m_process.setArguments({ sourceDir() + QStringLiteral("/tests/update/server.py"), QStringLiteral("--root"),
            m_root.path(), QStringLiteral("--port-file"), portFile() });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        // Until the server has written its port, or has ended without; a loaded machine may take its time.
        QElapsedTimer waited;
        waited.start();
        while (m_port <= 0 && waited.elapsed() < 120000) {
            m_port = readFile(portFile()).trimmed().toInt(); // written whole, through a rename
            if (m_port <= 0 && (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(25)))
                break;
        }
    }
    ~LocalServer()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    bool isRunning() const { return m_port > 0; }
    QString root() const { return m_root.path(); }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(path.startsWith('/') ? path.mid(1) : path);
    }
    // Puts a file under the root, served in the given mode of server.py.
    bool put(const QString &path, const QByteArray &bytes, const QString &mode = QString()) const
    {
        const QString target = m_root.path() + "/" + path;
        if (!writeFile(target, bytes))
            return false;
        QFile::remove(target + ".mode");
        return mode.isEmpty() || writeFile(target + ".mode", mode.toUtf8());
    }
    bool putFile(const QString &path, const QString &source, const QString &mode = QString()) const
    {
        return put(path, readFile(source), mode);
    }
    // Every request so far whose path starts with the prefix, oldest first.
    QList<QJsonObject> requests(const QString &prefix = QString()) const
    {
        QList<QJsonObject> found;
        const QList<QByteArray> lines = readFile(m_root.path() + "/requests.log").split('\n');
        for (const QByteArray &line : lines) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (!entry.isEmpty() && entry.value("path").toString().startsWith(prefix))
                found.append(entry);
        }
        return found;
    }

private:
    QString portFile() const { return m_root.path() + QStringLiteral("/port"); }

    QTemporaryDir m_root;
    QProcess m_process;
    int m_port = 0;
};

} // namespace testsupport
