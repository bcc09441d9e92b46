/*
 * Test helpers that start Python server scripts, keep the web engine off the network and lay out a
 * temporary client install. startServerScript starts a script, waits for the first stdout line,
 * which names where the server listens, and hands that line back. DemoServer and ClientInstall
 * each own a QTemporaryDir and clean it up on destruction. DemoServer::start writes qwebchannel.js
 * into its folder before starting the server, then reads the port from the reported URL.
 * ClientInstall copies the built client into its folder; the ini file and any further programs are
 * written there before start() launches the client.
 */
#include "demoserver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

namespace {

// A bound for a failure, not an expected time: a Python server on a starved machine took 13 s to print its
// first line, so the bound sits far above that.
constexpr int kStartTimeoutMs = 60000;

} // namespace

bool writeWebChannelScript(const QString &path)
{
    // The tests' own libraries may lack the WebChannel module: a small tool of ours holds its resources.
    QProcess tool;
    tool.start(QStringLiteral(QUORVEL_BINARY_DIR "/bin/webchanneljs"), { path });
    // Success needs a normal exit with code 0 within the start bound; a crash, a timeout or a
    // nonzero code all give false.
    return tool.waitForFinished(kStartTimeoutMs) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QString localOnlyChromiumFlags()
{
    // Loopback is bypassed by default, so 127.0.0.1 and localhost stay direct while everything else fails.
    return QStringLiteral("--proxy-server=http://127.0.0.1:9 --disable-background-networking "
                          "--disable-component-update");
}

void keepWebEngineLocal()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Switches the caller already set are kept: if any --proxy-server is present, nothing is
    // added.
    if (!flags.contains("--proxy-server"))
        flags += ' ' + localOnlyChromiumFlags().toUtf8();
    // trimmed() drops the leading space left when the variable was empty, e.g. "" becomes "
    // --proxy-server=…" and then "--proxy-server=…".
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
}

QString pythonProgram()
{
    const QString debians = QStringLiteral("/usr/bin/python3");
    // Otherwise the bare name is left for QProcess to find through PATH.
    return QFileInfo(debians).isExecutable() ? debians : QStringLiteral("python3");
}

QString startServerScript(QProcess &process, const QStringList &arguments, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return QString();
    };
    // stderr goes to the test's own stderr, so only stdout is buffered and its first line is the
    // address.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(pythonProgram(), arguments);
    if (!process.waitForStarted(kStartTimeoutMs))
        return fail(QStringLiteral("python3 did not start: ") + process.errorString());
    // The deadline covers the wait for a line; the start wait above has its own bound.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!process.canReadLine()) {
        // A server that exits before printing a line fails at once instead of waiting out the
        // deadline.
        if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
            return fail(QStringLiteral("the server did not report its address"));
        // The wait never drops below 1 ms, so the call never gets 0 or a negative value (a
        // negative value waits without end).
        process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return QString::fromUtf8(process.readLine()).trimmed();
}

void stopServerScript(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // A 3 s grace period for a clean exit comes first; kill follows only if that runs out, and the
    // second wait is bounded too.
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

DemoServer::DemoServer() = default;

DemoServer::~DemoServer()
{
    // Runs in the body, so the server ends before the members are destroyed and m_dir removes the
    // folder that holds its qwebchannel.js.
    stopServerScript(m_process);
}

bool DemoServer::start(QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (!m_dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString script = m_dir.filePath(QStringLiteral("qwebchannel.js"));
    // Port 0 lets the server pick a free port; the real one comes back in its first line.
    QStringList arguments { QStringLiteral(QUORVEL_SOURCE_DIR "/tools/demo/server.py"), QStringLiteral("--port"),
        QStringLiteral("0") };
    // If the script cannot be written, the server still starts, only without the --webchannel-js
    // option.
    if (writeWebChannelScript(script))
        arguments << QStringLiteral("--webchannel-js") << script;
    const QString line = startServerScript(m_process, arguments, error);
    // error was already filled in by startServerScript.
    if (line.isEmpty())
        return false;
    const QUrl reported(line);
    if (reported.host() != QLatin1String("127.0.0.1") || reported.port() <= 0)
        return fail(QStringLiteral("unexpected first line of the demo server: ") + line);
    m_port = quint16(reported.port());
    return true;
}

bool DemoServer::isRunning() const
{
    // m_port stays 0 until start() has succeeded, so a server that was never started counts as not
    // running.
    return m_port != 0 && m_process.state() == QProcess::Running;
}

QString DemoServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QString DemoServer::otherHostUrl() const
{
    return QStringLiteral("http://localhost:%1").arg(m_port);
}

ClientInstall::ClientInstall()
{
    if (!m_dir.isValid())
        return;
    const QString source = QStringLiteral(QUORVEL_BINARY_DIR "/bin/QuorvelClient");
    // QFile::copy does not overwrite, but the folder is new; on any failure m_valid stays false.
    if (!QFile::copy(source, binaryPath()))
        return;
    // The owner gets read, write and execute, the group read and execute, and others get nothing.
    QFile::setPermissions(binaryPath(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
            | QFileDevice::ExeGroup);
    m_valid = true;
}

QString ClientInstall::folder() const
{
    return m_dir.path();
}

QString ClientInstall::binaryPath() const
{
    return m_dir.filePath(QStringLiteral("QuorvelClient"));
}

QString ClientInstall::iniPath() const
{
    return m_dir.filePath(QStringLiteral("quorvel.ini"));
}

bool ClientInstall::writeIni(const QByteArray &contents)
{
    QFile file(iniPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(contents) == contents.size();
}

bool ClientInstall::writeStartUrl(const QString &startUrl, const QStringList &settingLines)
{
    QString text = QStringLiteral("[setting]\nstart_url=") + startUrl + QLatin1Char('\n');
    for (const QString &line : settingLines)
        text += line + QLatin1Char('\n');
    return writeIni(text.toUtf8());
}

bool ClientInstall::copyProgram(const QString &name)
{
    const QString target = m_dir.filePath(name);
    // Removed first because QFile::copy refuses to replace an existing file.
    QFile::remove(target);
    if (!QFile::copy(QStringLiteral(QUORVEL_BINARY_DIR "/bin/") + name, target))
        return false;
    return QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QProcessEnvironment ClientInstall::environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString flags = env.value(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
    // Same rule as keepWebEngineLocal, but applied to a copy meant for the child, so this
    // process's own environment stays as it is.
    if (!flags.contains(QLatin1String("--proxy-server")))
        flags = (flags + QLatin1Char(' ') + localOnlyChromiumFlags()).trimmed();
    env.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), flags);
    return env;
}

bool ClientInstall::start(QProcess &process) const
{
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(folder());
    process.start(binaryPath(), QStringList());
    // True once the process has started; it says nothing about whether the client has finished
    // loading.
    return process.waitForStarted(kStartTimeoutMs);
}
