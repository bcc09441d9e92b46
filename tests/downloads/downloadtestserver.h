#pragma once

// The download tests' local HTTP server (server.py beside this file), started for one test run on 127.0.0.1.

#include "demoserver.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

class DownloadTestServer
{
public:
    DownloadTestServer() = default;
    DownloadTestServer(const DownloadTestServer &) = delete;
    DownloadTestServer &operator=(const DownloadTestServer &) = delete;
    ~DownloadTestServer()
    {
        // Closing its stdin makes the server shut down by itself.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    // The server's first line, read whole however the pipe splits it, with the shared scripts' bound on the start.
    bool start()
    {
        QString error;
        const QString line
            = startServerScript(m_process, { QStringLiteral(QUORVEL_SOURCE_DIR "/tests/downloads/server.py") }, &error);
        if (!line.startsWith(QLatin1String("PORT "))) {
            qWarning("download test server: %s", qPrintable(error.isEmpty() ? line : error));
            return false;
        }
        m_port = line.mid(5).toInt();
        return m_port > 0;
    }

    // The page whose link downloads a body of the given size and mode (normal, nolength, slow, broken).
    QUrl pageUrl(
        const QString &name, qint64 size, const QString &mode = QStringLiteral("normal"), qint64 rate = 0) const
    {
        return url(QStringLiteral("/page"), name, size, mode, rate);
    }
    QUrl downloadUrl(
        const QString &name, qint64 size, const QString &mode = QStringLiteral("normal"), qint64 rate = 0) const
    {
        return url(QStringLiteral("/dl"), name, size, mode, rate);
    }

    // The byte the server sends at a position of every body.
    static char patternAt(qint64 position) { return "0123456789abcdef"[position % 16]; }

private:
    QUrl url(const QString &path, const QString &name, qint64 size, const QString &mode, qint64 rate) const
    {
        QUrl result;
        result.setScheme(QStringLiteral("http"));
        result.setHost(QStringLiteral("127.0.0.1"));
        result.setPort(m_port);
        result.setPath(path);
        QUrlQuery query;
        // Encoded here, so that names with "&", "+" or quotes reach the server whole.
        query.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(name)));
        query.addQueryItem(QStringLiteral("size"), QString::number(size));
        query.addQueryItem(QStringLiteral("mode"), mode);
        if (rate > 0)
            query.addQueryItem(QStringLiteral("rate"), QString::number(rate));
        result.setQuery(query);
        return result;
    }

    QProcess m_process;
    int m_port = 0;
};
