#include "owndisplay.h"

#include <QDeadlineTimer>

namespace {

constexpr int kStartTimeoutMs = 20000;

} // namespace

OwnDisplay::~OwnDisplay()
{
    kill();
}

bool OwnDisplay::start()
{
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
