#pragma once

#include <QString>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

// Runs a script in the page's main frame and waits for its value; an invalid value when it gives none in time.
// Header only: the areas whose libraries lack the web engine never include it.
inline QVariant runPageScript(QWebEnginePage *page, const QString &script, int timeoutMs = 10000)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, timeoutMs))
        qWarning("script did not answer: %s", qPrintable(script.left(80)));
    return result;
}
