/*
 * Starts tests/originsite/server.py through the shared server helpers and reads its first line,
 * "PORTS <start> <other>", to learn both ports. From those ports it builds URLs for the start
 * origin, the same host on the other port, and "localhost" on the start port. The server then
 * reports each request as a "REQ <port> <path>" line on stdout. requests() drains those lines into
 * m_requests, which keeps growing until forgetRequests() clears it.
 */
#include "originsite.h"

#include "demoserver.h"

#include <QTest>

namespace {

QUrl local(const char *host, quint16 port, const QString &path)
{
    return QUrl(QStringLiteral("http://%1:%2%3").arg(QLatin1String(host)).arg(port).arg(path));
}

} // namespace

OriginSite::~OriginSite()
{
    // Stops the server before the members are destroyed, so m_dir removes the folder holding
    // qwebchannel.js only after the server is gone.
    stopServerScript(m_process);
}

bool OriginSite::start(QString *error)
{
    // Unlike DemoServer, a script that cannot be written is a failure here.
    if (!m_dir.isValid() || !writeWebChannelScript(m_dir.filePath(QStringLiteral("qwebchannel.js")))) {
        if (error)
            *error = QStringLiteral("qwebchannel.js could not be written");
        return false;
    }
    const QString line = startServerScript(m_process,
        { QStringLiteral(QUORVEL_SOURCE_DIR "/tests/originsite/server.py"), QStringLiteral("--webchannel-js"),
            m_dir.filePath(QStringLiteral("qwebchannel.js")) },
        error);
    // A failed start leaves line empty, which gives one word, so the size check fails and the
    // error from startServerScript is kept. For example, "PORTS 41000 41001" gives the ports 41000
    // and 41001.
    const QStringList words = line.simplified().split(QLatin1Char(' '));
    if (words.size() != 3 || words.at(0) != QLatin1String("PORTS")) {
        if (error && !line.isEmpty())
            *error = QStringLiteral("unexpected first line of the site: ") + line;
        return false;
    }
    m_startPort = quint16(words.at(1).toUInt());
    m_otherPort = quint16(words.at(2).toUInt());
    // toUInt() returns 0 for text that is not a number, so a malformed port also fails here.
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
            // Earlier lines still count unless forgetRequests() cleared them; qWaitFor runs the
            // event loop so the process can buffer new lines between checks.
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
