// The about box: a fixed 300 x 200 window with the icon, the built-in version text and the credit line.
#include "cabout.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

class TestAbout : public QObject
{
    Q_OBJECT

private slots:
    void fixedBoxWithIconAndBuiltInVersion()
    {
        QWidget owner;
        Cabout about(&owner);
        QCOMPARE(about.minimumSize(), QSize(300, 200));
        QCOMPARE(about.maximumSize(), QSize(300, 200));
        QVERIFY(about.isWindow());
        QVERIFY(about.windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(about.findChild<QLabel *>("label_version")->text(), QStringLiteral("2.0.2017.09261"));
        auto *icon = about.findChild<QLabel *>("label");
        QVERIFY(!icon->pixmap(Qt::ReturnByValue).isNull());
        QCOMPARE(icon->geometry(), QRect(110, 20, 80, 80));
        about.setAppText("line one\nline two");
        QCOMPARE(about.findChild<QLabel *>("label_app")->text(), QStringLiteral("line one\nline two"));
    }

    // Closing only hides: the box is one object for the whole run.
    void closingOnlyHides()
    {
        QWidget owner;
        auto *about = new Cabout(&owner);
        QPointer<Cabout> guard(about);
        about->show();
        QVERIFY(QTest::qWaitForWindowExposed(about));
        about->close();
        QVERIFY(!about->isVisible());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard);
    }
};

QTEST_MAIN(TestAbout)
#include "test_about.moc"
