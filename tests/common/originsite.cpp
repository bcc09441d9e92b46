#include "originsite.h"

#include "demoserver.h"

#include <QDeadlineTimer>
#include <QTest>

namespace {

constexpr int kStartTimeoutMs = 15000;

QUrl local(const char *host, quint16 port, const QString &path)
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(QLatin1String(host)).arg(port).arg(path));
}

} // namespace

OriginSite::~OriginSite()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing its stdin ends the server by itself.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool OriginSite::start(QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString script = m_dir.filePath(QStringLiteral("qwebchannel.js"));
    if (!writeWebChannelScript(script))
        return fail(QStringLiteral("qwebchannel.js could not be written"));
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"),
        { QStringLiteral(QUORVEL_SOURCE_DIR "/tests/originsite/server.py"), QStringLiteral("--webchannel-js"),
            script });
    if (!m_process.waitForStarted(kStartTimeoutMs))
        return fail(QStringLiteral("python3 did not start: ") + m_process.errorString());
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return fail(QStringLiteral("the site did not report its ports"));
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    const QStringList words = QString::fromUtf8(m_process.readLine()).simplified().split(QLatin1Char(' '));
    if (words.size() != 3 || words.at(0) != QLatin1String("PORTS"))
        return fail(QStringLiteral("unexpected first line of the site: ") + words.join(QLatin1Char(' ')));
    m_startPort = quint16(words.at(1).toUInt());
    m_otherPort = quint16(words.at(2).toUInt());
    return m_startPort != 0 && m_otherPort != 0;
}

QUrl OriginSite::startUrl(const QString &path) const
{
    return local("127.0.0.1", m_startPort, path);
}

QUrl OriginSite::otherPortUrl(const QString &path) const
{
    return local("127.0.0.1", m_otherPort, path);
}

QUrl OriginSite::otherHostUrl(const QString &path) const
{
    return local("localhost", m_startPort, path);
}

QStringList OriginSite::requests()
{
    while (m_process.canReadLine()) {
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        // "REQ <port> <path>"
        const int pathAt = line.indexOf(QLatin1Char(' '), 4);
        if (line.startsWith(QLatin1String("REQ ")) && pathAt > 0)
            m_requests << line.mid(pathAt + 1);
    }
    return m_requests;
}

void OriginSite::forgetRequests()
{
    requests();
    m_requests.clear();
}

QString OriginSite::waitForRequest(const QString &prefix, int timeoutMs)
{
    QString found;
    (void)QTest::qWaitFor(
        [&] {
            for (const QString &request : requests()) {
                if (request.startsWith(prefix)) {
                    found = request;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}
