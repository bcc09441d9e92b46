#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

// An X server of the test's own (Xvfb on a display number it picks itself), so that a test can take the display
// away from a program without touching the suite's. Ends the server by its process when destroyed.
class OwnDisplay
{
public:
    OwnDisplay() = default;
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;

    // Starts the server and waits until it reports its display and a client reaches it there; false when it did
    // not.
    bool start();
    // ":N" once started.
    QString name() const { return m_name; }
    // The environment with DISPLAY pointing here.
    QProcessEnvironment environment(const QProcessEnvironment &base) const;
    // Kills the server (SIGKILL to its PID), as a crashed or stopped X server goes, and waits for its end.
    void kill();

private:
    bool startServer();

    QProcess m_server;
    QString m_name;
};
