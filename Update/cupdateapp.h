#pragma once

#include "platform/namedmutex.h"

#include <QApplication>

// The updater's application: one update run per start. InitInstance takes the single-instance name, offers a
// pending installer, passes the daily gate and runs the hidden dialog of a checking run in the event loop.
class CUpdateApp : public QApplication
{
    Q_OBJECT
public:
    CUpdateApp(int &argc, char **argv);
    ~CUpdateApp() override;

    // Returns when the run is over; the result says only which way it ended (false after a run that did work).
    bool InitInstance();

private:
    // Held until the process ends, also while a run waits.
    platform::NamedMutex m_instanceMutex;
};
