#pragma once

#include <QString>
#include <QTest>

#include <unistd.h>

// Root writes into any folder whatever its mode, so a row about a folder that refuses writes shows nothing when run
// as root. Such a row runs this test program again, for that row alone, as an ordinary user of the machine.
namespace ordinaryuser {

struct Outcome
{
    enum Kind { Passed, Failed, Unavailable };
    Kind kind;
    // Why it could not run, or what the run as that user printed.
    QString text;
};

// Runs the current test function and data row of this program as the user "nobody" (through setpriv), in a
// temporary HOME of that user's holding a copy of the program, and tells whether it passed there. Call as root.
Outcome runCurrentRow(const char *testClass);

} // namespace ordinaryuser

// As root, ends the current row with the result of running it as an ordinary user, whose output it shows; skips,
// saying why, where the machine has no such user or no setpriv. As an ordinary user it does nothing.
#define QUORVEL_ROW_AS_ORDINARY_USER()                                                                                 \
    do {                                                                                                               \
        if (geteuid() == 0) {                                                                                          \
            const ordinaryuser::Outcome outcome_ = ordinaryuser::runCurrentRow(metaObject()->className());             \
            if (outcome_.kind == ordinaryuser::Outcome::Unavailable)                                                   \
                QSKIP(qPrintable(outcome_.text));                                                                      \
            QVERIFY2(outcome_.kind == ordinaryuser::Outcome::Passed, qPrintable(outcome_.text));                       \
            qInfo("%s", qPrintable(outcome_.text));                                                                    \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
