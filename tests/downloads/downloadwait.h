#pragma once

#include "downloads/downloadwidget.h"

#include <QLatin1String>
#include <QPointer>
#include <QTest>

// Waits until the row's download has ended (its stop button shows the end's text instead of "Stop"); false when the
// row went away or did not end in time.
inline bool waitCompleted(DownloadWidget *row, int timeoutMs = 30000)
{
    QPointer<DownloadWidget> guard(row);
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (!guard)
            return false;
        if (!row->stopButton->text().isEmpty() && row->stopButton->text() != QLatin1String("Stop"))
            return true;
        QTest::qWait(50);
    }
    return false;
}
