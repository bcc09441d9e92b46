/*
 * Batches change notices and calls its parent's save() through the meta-object system, after a
 * quiet spell or once changes have waited too long.
 */
#include "downloads/autosaver.h"

#include "downloads/downloadconstants.h"

#include <QMetaObject>
#include <QTimerEvent>
#include <QtDebug>

AutoSaver::AutoSaver(QObject *parent)
    : QObject(parent)
{
}

AutoSaver::~AutoSaver()
{
    if (m_timer.isActive())
        qWarning() << "AutoSaver: still active when destroyed, changes not saved.";
}

void AutoSaver::changeOccurred()
{
    if (!m_firstChange.isValid())
        m_firstChange.start();

    // Changes two seconds apart keep pushing the 3000 ms timer back. The first change after 15,000
    // ms saves at once.
    if (m_firstChange.elapsed() > DownloadConstants::kMaxPendingAgeMs)
        saveIfPending();
    else
        m_timer.start(DownloadConstants::kSaveDelayMs, Qt::PreciseTimer, this);
}

void AutoSaver::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId())
        saveIfPending();
    else
        QObject::timerEvent(event);
}

void AutoSaver::saveIfPending()
{
    // An inactive timer means nothing is pending. The immediate path in changeOccurred still
    // counts on the timer that an earlier change started.
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    // Resetting the first-change clock makes the next change start a new 15,000 ms window.
    m_firstChange.invalidate();

    if (!parent() || !QMetaObject::invokeMethod(parent(), "save", Qt::DirectConnection))
        qWarning() << "AutoSaver: error invoking slot save() on parent";
}
