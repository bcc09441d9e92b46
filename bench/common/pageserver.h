// A start page served on 127.0.0.1 from inside the benchmark itself, so that no server process can outlive it:
// the page asks for "/loaded" from its load event, and beacons() counts those requests.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>

namespace bench {

// A start page server on the loopback address. Each connection's bytes pile up under its socket in
// m_requests until the blank line that ends the headers arrives; then one response is written and
// the connection is closed.
class PageServer : public QTcpServer
{
public:
    PageServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the loop takes
            // them all.
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                // The socket is the context of both connections, so they go with it when it is
                // deleted after the disconnect.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    // Port 0 lets the system choose a free port, which url() reads back, so url() is only
    // meaningful after a successful start().
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    int beacons() const { return m_beacons; }

private:
    void answer(QTcpSocket *socket)
    {
        QByteArray &request = m_requests[socket];
        request += socket->readAll();
        // Only the headers decide the answer; any body after them is never waited for.
        if (!request.contains("\r\n\r\n"))
            return;
        // Any request line that begins this way counts, so "GET /loaded?x" is a beacon too.
        const bool beacon = request.startsWith("GET /loaded");
        m_requests.remove(socket);
        QByteArray body = "<!doctype html><html><head><meta charset=utf-8><title>Workbench</title></head>"
                          "<body><h1>Workbench</h1><p>Start page of the benchmark.</p>"
                          "<script>addEventListener('load',function(){fetch('/loaded')});</script></body></html>";
        QByteArray type = "text/html; charset=utf-8";
        if (beacon) {
            ++m_beacons;
            body = "ok";
            type = "text/plain";
        }
        // Content-Length comes from the body chosen above, and no-store keeps the page out of the
        // engine's cache, so each load reaches this server.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type
            + "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> m_requests;
    int m_beacons = 0;
};

} // namespace bench
