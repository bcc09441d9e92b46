// A start page on 127.0.0.1 that reports when a browser has loaded it: the page asks for "/loaded" from its
// onload handler, and loaded() turns true on that request; loads() counts them (the benchmarks start several
// programs on one server). Served from inside the process, so no server process can outlive it.
#pragma once

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

class StartPageServer : public QTcpServer
{
public:
    StartPageServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    bool start() { return listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    bool loaded() const { return m_loads > 0; }
    int loads() const { return m_loads; }

private:
    void answer(QTcpSocket *socket)
    {
        QByteArray &request = m_requests[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n"))
            return;
        const QByteArray path = request.split(' ').value(1);
        m_requests.remove(socket);
        QByteArray body;
        if (path == "/loaded")
            ++m_loads;
        else if (path == "/" || path.startsWith("/?"))
            body = "<!doctype html><html><head><title>Start</title></head>"
                   "<body onload=\"fetch('/loaded')\"><h1>Workbench</h1><p>Start page.</p></body></html>";
        const QByteArray status = body.isEmpty() && path != "/loaded" ? "404 Not Found" : "200 OK";
        socket->write("HTTP/1.1 " + status
            + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
              "Connection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> m_requests;
    int m_loads = 0;
};
