#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

// Closes every message box the application shows (the engine's ordinary alert dialogs among them) as soon as it
// appears, and remembers each one's text, so that no modal dialog blocks a test.
class AlertCloser : public QObject
{
public:
    AlertCloser();

    QStringList texts;

private:
    QTimer m_timer;
};
