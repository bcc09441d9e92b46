#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// Runs the demo agent web application (tools/demo/server.py) on a free port of 127.0.0.1 for one test, and stops
// it when destroyed. The same server answers as "localhost", which the client counts as another host.
class DemoServer
{
public:
    DemoServer();
    ~DemoServer();
    DemoServer(const DemoServer &) = delete;
    DemoServer &operator=(const DemoServer &) = delete;

    // Starts the server and waits until it listens; false (with a reason) when it could not.
    bool start(QString *error = nullptr);
    bool isRunning() const;

    quint16 port() const { return m_port; }
    // The start URL of the demo: "http://127.0.0.1:PORT", without a trailing "/".
    QString baseUrl() const;
    // The same server under another host: "http://localhost:PORT".
    QString otherHostUrl() const;
    QUrl url(const QString &path) const { return QUrl(baseUrl() + path); }
    QUrl otherHostUrl(const QString &path) const { return QUrl(otherHostUrl() + path); }

private:
    QProcess m_process;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
};

// The Python that starts our test servers: Debian's own, which tools/setup.sh installs, before whatever comes
// first in PATH (a version manager's shim there took seconds to start on a loaded machine).
QString pythonProgram();

// Starts a python3 server script of the tests with the arguments (the script first) and waits until it prints its
// first line, which names where it listens: that line, or empty with a reason.
QString startServerScript(QProcess &process, const QStringList &arguments, QString *error = nullptr);
// Ends a server started so: asks it to end, then kills it.
void stopServerScript(QProcess &process);

// Writes Qt's qwebchannel.js (through the webchanneljs tool built beside the client) to a file; false on failure.
bool writeWebChannelScript(const QString &path);

// Chromium switches that keep a web engine on this machine: every request to a host other than 127.0.0.1 or
// localhost goes to a dead proxy on 127.0.0.1, so no test (and no built-in default URL) can reach the network.
QString localOnlyChromiumFlags();
// Adds those switches to QTWEBENGINE_CHROMIUM_FLAGS of this process; call before the QApplication exists.
void keepWebEngineLocal();

// A temporary install folder holding a copy of the built client and its quorvel.ini, removed when destroyed.
class ClientInstall
{
public:
    ClientInstall();
    ClientInstall(const ClientInstall &) = delete;
    ClientInstall &operator=(const ClientInstall &) = delete;

    // Whether the folder exists and holds the client's copy.
    bool isValid() const { return m_valid; }
    QString folder() const;
    QString binaryPath() const;
    QString iniPath() const;

    // Writes the whole quorvel.ini.
    bool writeIni(const QByteArray &contents);
    // Writes a quorvel.ini whose setting section holds start_url and the given further lines ("key=value").
    bool writeStartUrl(const QString &startUrl, const QStringList &settingLines = {});
    // Copies another built program (QUORVEL_BINARY_DIR/bin/<name>) beside the client.
    bool copyProgram(const QString &name);

    // The environment to start the client with: this process's, with the web engine kept on this machine.
    static QProcessEnvironment environment();
    // Starts the client of this folder in `process`, with `environment()`; false when it did not start.
    bool start(QProcess &process) const;

private:
    QTemporaryDir m_dir;
    bool m_valid = false;
};
