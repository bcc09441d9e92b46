#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// The trust-boundary fixture (tests/originsite/server.py) for one test: one server on two ports of 127.0.0.1, the
// first playing the workbench's start origin, the second another service of the same host; "localhost" with the
// first port is a foreign host. Remembers every request line the server reports, and stops it when destroyed.
class OriginSite
{
public:
    OriginSite() = default;
    ~OriginSite();
    OriginSite(const OriginSite &) = delete;
    OriginSite &operator=(const OriginSite &) = delete;

    // Starts the server and waits until both ports listen; false (with a reason) when it could not.
    bool start(QString *error = nullptr);

    // "http://127.0.0.1:START" + path: the start origin.
    QUrl startUrl(const QString &path = QString()) const;
    // "http://127.0.0.1:FOREIGN" + path: the start host on another port.
    QUrl otherPortUrl(const QString &path) const;
    // "http://localhost:START" + path: the start port under another host.
    QUrl otherHostUrl(const QString &path) const;

    // The request lines ("/path?query") the server has reported so far, with those now waiting read.
    QStringList requests();
    // Forgets the request lines reported so far.
    void forgetRequests();
    // Waits until a request line beginning with the prefix has arrived; that line, or empty on timeout.
    QString waitForRequest(const QString &prefix, int timeoutMs = 10000);

private:
    QProcess m_process;
    QTemporaryDir m_dir;
    QStringList m_requests;
    quint16 m_startPort = 0;
    quint16 m_otherPort = 0;
};
