#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>

// Collects changes of its parent and calls the parent's slot save() 3000 ms after the last one, or at once when the
// first unsaved change is more than 15,000 ms old. Precondition: the parent has an invocable method "save()".
class AutoSaver : public QObject
{
    Q_OBJECT

public:
    explicit AutoSaver(QObject *parent);
    ~AutoSaver() override;

    // Saves now when a change is pending; does nothing otherwise.
    void saveIfPending();

public slots:
    void changeOccurred();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QBasicTimer m_timer;
    // Monotonic, so a change of the wall clock neither forces nor holds back a save.
    QElapsedTimer m_firstChange;
};
