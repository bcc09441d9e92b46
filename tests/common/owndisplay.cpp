#include "owndisplay.h"

#include <QDeadlineTimer>
#include <QDebug>

namespace {

constexpr int kStartTimeoutMs = 20000;
constexpr int kStartAttempts = 3;

} // namespace

OwnDisplay::~OwnDisplay()
{
    kill();
}

bool OwnDisplay::start()
{
    // A server that has told its number is not always one a client can reach: once, right after the server of an
    // earlier test on the same number was killed, the program started next could not connect. A client of our own
    // answers that; a server it cannot reach is ended and another one started.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (!startServer())
            return false;
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QStringLiteral("xdpyinfo"), { QStringLiteral("-display"), m_name });
        if (probe.waitForFinished(kStartTimeoutMs) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0)
            return true;
        qWarning().noquote() << "the X server of display" << m_name << "reached no client:" << probe.readAll();
        kill();
    }
    return false;
}

bool OwnDisplay::startServer()
{
    m_name.clear();
    m_server.setStandardErrorFile(QProcess::nullDevice());
    // The server writes the display number it found free to the descriptor given, then a newline.
    m_server.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    const QDeadlineTimer deadline(kStartTimeoutMs);
    QByteArray number;
    while (!number.contains('\n') && !deadline.hasExpired() && m_server.state() != QProcess::NotRunning) {
        m_server.waitForReadyRead(200);
        number += m_server.readAllStandardOutput();
    }
    if (!number.contains('\n'))
        return false;
    m_name = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    return true;
}

QProcessEnvironment OwnDisplay::environment(const QProcessEnvironment &base) const
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("DISPLAY"), m_name);
    return env;
}

void OwnDisplay::kill()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.kill();
    m_server.waitForFinished(10000);
}
