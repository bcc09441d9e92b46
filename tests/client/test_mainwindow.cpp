// The main window as the agent meets it: its size and layout, closing to the tray and back, Esc and F5, and the
// single-instance lock it holds while it lives.
#include "clienttest.h"

#include "mywebengineview.h"
#include "platform/namedmutex.h"
#include "platform/nativewindow.h"
#include "qttray.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMetaMethod>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>

// Whether a window is still shown that keeps the program running (Qt ends its loop when the last one goes;
// the loop does not run under QtTest, so the rule is checked as Qt applies it).
static bool quittingWindowShown()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !w->parentWidget() && w->testAttribute(Qt::WA_QuitOnClose))
            return true;
    }
    return false;
}

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Closing hides the window to the tray only while a tray host holds the tray (tools/xsession.sh starts one).
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            QFAIL("no system tray host (such as trayer) holds the tray of this display: run under tools/xsession.sh");
        QVERIFY2(m_server.start(), "demo server");
    }

    void init()
    {
        QVERIFY(m_client.start(m_server));
        QVERIFY(m_client.showAndLoad());
    }

    void cleanup() { m_client.window.reset(); }

    void opensAt1024x700WithMenuStripAndView()
    {
        QuorvelClient *w = m_client.window.get();
        QCOMPARE(w->size(), QSize(1024, 700));
        auto *bar = w->findChild<QMenuBar *>();
        QVERIFY(bar);
        QCOMPARE(bar->geometry(), QRect(0, 0, 1024, 25));
        QCOMPARE(w->view()->geometry(), QRect(0, 25, 1024, 675));
        QVERIFY(w->trayIcon()->isVisible());
        QCOMPARE(w->windowTitle(), QStringLiteral("Quorvel 岚舟"));
        QVERIFY(w->windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
        QCOMPARE(w->view()->url().host(), QStringLiteral("127.0.0.1"));
    }

    void layoutFollowsEveryResize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("smaller") << QSize(640, 480);
        QTest::newRow("wide") << QSize(1200, 600);
        QTest::newRow("tiny") << QSize(200, 120);
    }

    void layoutFollowsEveryResize()
    {
        QFETCH(QSize, size);
        QuorvelClient *w = m_client.window.get();
        w->resize(size);
        QTRY_COMPARE(w->size(), size);
        QCOMPARE(w->findChild<QMenuBar *>()->geometry(), QRect(0, 0, size.width(), 25));
        QCOMPARE(w->view()->geometry(), QRect(0, 25, size.width(), size.height() - 25));
    }

    void mainWindowIsTheChannelsExternal()
    {
        QWebChannel *channel = m_client.window->view()->page()->webChannel();
        QVERIFY(channel);
        QCOMPARE(channel->registeredObjects().value(QStringLiteral("external")), m_client.window.get());
    }

    // Hidden to the tray the window still counts as shown, so closing any other window does not end the program.
    void closeHidesToTrayAndKeepsRunning()
    {
        QuorvelClient *w = m_client.window.get();
        QVERIFY(w->close() == false);
        QTRY_VERIFY(!platform::isNativeWindowShown(w));
        QVERIFY(w->isVisible());
        QVERIFY(w->trayIcon()->isVisible());

        QWidget other;
        other.show();
        QVERIFY(QTest::qWaitForWindowExposed(&other));
        other.close();
        QVERIFY(quittingWindowShown());

        w->slot_traymianglg(false);
        QTRY_VERIFY(platform::isNativeWindowShown(w));
        QVERIFY(!w->isMaximized());
    }

    void closeWithoutTrayRejectsAndEnds()
    {
        QuorvelClient *w = m_client.window.get();
        m_client.settings()->setTray(false);
        w->close();
        QTRY_VERIFY(!w->isVisible());
        QCOMPARE(w->result(), int(QDialog::Rejected));
        QVERIFY(!quittingWindowShown());
    }

    // Esc that reaches the window rejects it. (The web engine keeps every key with a text, Esc among them, in the
    // page while the page has the focus; the page's own Esc, closing a dialog of its own, must not end the client.)
    void escapeRejects()
    {
        QuorvelClient *w = m_client.window.get();
        w->activateWindow();
        QTest::keyClick(w, Qt::Key_Escape);
        QTRY_VERIFY(!w->isVisible());
        QCOMPARE(w->result(), int(QDialog::Rejected));
    }

    // F5 from the page too: the engine hands keys without a text that the page leaves to the window.
    void f5Reloads()
    {
        QuorvelClient *w = m_client.window.get();
        QSignalSpy started(w->view()->page(), &QWebEnginePage::loadStarted);
        QTest::keyClick(w->view()->focusProxy(), Qt::Key_F5);
        QVERIFY(started.count() > 0 || started.wait(10000));
        QVERIFY(w->isVisible());
    }

    // Tray click and popup click bring a maximised window back maximised; the tray's restore item always normal.
    void restoreKeepsOrDropsMaximised_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("maximised");
        QTest::newRow("tray click") << "tray" << true;
        QTest::newRow("popup click") << "popup" << true;
        QTest::newRow("tray restore item") << "item" << false;
    }

    void restoreKeepsOrDropsMaximised()
    {
        QFETCH(QString, road);
        QFETCH(bool, maximised);
        QuorvelClient *w = m_client.window.get();
        w->showMaximized();
        QTRY_VERIFY(w->isMaximized());
        w->close();
        QTRY_VERIFY(!platform::isNativeWindowShown(w));
        if (road == "tray")
            w->slot_trayactivated(QSystemTrayIcon::Trigger);
        else if (road == "popup")
            w->slot_show();
        else
            w->slot_traymianglg(false);
        QTRY_VERIFY(platform::isNativeWindowShown(w));
        QTRY_COMPARE_WITH_TIMEOUT(w->isMaximized(), maximised, 10000);
    }

    // The context click only opens the tray menu; every other activation asks for the window, on a later pass.
    void trayActivationReasons_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("restores");
        QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
        QTest::newRow("trigger") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << true;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << true;
        QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << true;
    }

    void trayActivationReasons()
    {
        QFETCH(int, reason);
        QFETCH(bool, restores);
        QuorvelClient *w = m_client.window.get();
        QSignalSpy asked(w, &QuorvelClient::signal_showmain);
        w->close();
        QTRY_VERIFY(!platform::isNativeWindowShown(w));
        w->slot_trayactivated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(asked.count(), restores ? 1 : 0);
        if (restores) {
            QTRY_VERIFY(platform::isNativeWindowShown(w));
            return;
        }
        // Still hidden once the queued request would have run and the window manager would have mapped the
        // window: it handles map requests in order, so a window shown after them is mapped after them.
        QCoreApplication::sendPostedEvents();
        QWidget later;
        later.show();
        QVERIFY(QTest::qWaitForWindowExposed(&later));
        QVERIFY(!platform::isNativeWindowShown(w));
    }

    // The lock vanishes with the window, so the next start of the client is the first instance again.
    void windowHoldsTheSingleInstanceLock()
    {
        platform::NamedMutex probe;
        QVERIFY(!probe.create(L"QuorvelClient"));
        QVERIFY(probe.alreadyExisted());
        m_client.window.reset();
        platform::NamedMutex again;
        QVERIFY(again.create(L"QuorvelClient"));
    }

    // The one signal and 33 slots, in this order, all public: documents of the start host reach them by name.
    void metaObjectTable()
    {
        const QMetaObject &meta = QuorvelClient::staticMetaObject;
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            QCOMPARE(meta.method(i).access(), QMetaMethod::Public);
            methods << QString::fromLatin1(meta.method(i).methodSignature());
        }
        const QStringList expected = {
            "signal_showmain(bool)",
            "btn_slot(bool)",
            "slot_refresh(bool)",
            "slot_debug(bool)",
            "slot_closetotray(bool)",
            "slot_messagetoshow(bool)",
            "slot_messageflash(bool)",
            "slot_music(bool)",
            "slot_savepath(bool)",
            "slot_autosavenamepwd(bool)",
            "slot_screenshots(bool)",
            "slot_menunamepwd(bool)",
            "slot_help(bool)",
            "slot_about(bool)",
            "slot_traymianglg(bool)",
            "slot_trayexit(bool)",
            "slot_trayclosetotray(bool)",
            "slot_traymessagetoshow(bool)",
            "slot_traymessageflash(bool)",
            "slot_traymusic(bool)",
            "slot_traysavepath(bool)",
            "slot_trayautosavenamepwd(bool)",
            "slot_downloadRequested(QWebEngineDownloadItem*)",
            "slot_showmessage(QString)",
            "slot_lang(QString)",
            "slot_savepwd(QString)",
            "slot_showDelTools()",
            "slot_timertimeout()",
            "slot_timertrayhidetimeout()",
            "slot_trayclick()",
            "slot_trayactivated(QSystemTrayIcon::ActivationReason)",
            "slot_show()",
            "slot_traymianglg1(bool)",
            "slot_inputnamepwd(std::wstring,std::wstring)",
        };
        QCOMPARE(methods, expected);
        QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("QuorvelClient"));
    }

    // The tray icon is there before the window is first shown, and the page starts loading at construction.
    void trayAndPageComeBeforeTheWindow()
    {
        m_client.window.reset();
        ClientFixture fresh;
        QVERIFY(fresh.start(m_server));
        QVERIFY(!fresh.window->isVisible());
        QVERIFY(fresh.window->trayIcon()->isVisible());
        QCOMPARE(fresh.window->view()->url().host(), QStringLiteral("127.0.0.1"));
    }

    // Without the default path a save dialog of the toolkit's own asks first; cancelling drops the download.
    void downloadAsksWhereWithoutDefaultPath_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancelled") << false;
        QTest::newRow("saved") << true;
    }

    void downloadAsksWhereWithoutDefaultPath()
    {
        QFETCH(bool, accept);
        m_client.window.reset();
        ClientFixture client;
        QVERIFY(client.start(m_server, "usedefaultpath=0\nLanguage=en\n"));
        QVERIFY(client.showAndLoad());
        QTemporaryDir target;
        const QString chosen = target.filePath("chosen.txt");
        QString title, rejectLabel;
        bool nonNative = false;
        answerSaveDialog(accept, chosen, &title, &rejectLabel, &nonNative);
        // Held while the request is delivered: a dropped download's item is deleted soon after.
        QPointer<QWebEngineDownloadItem> item;
        QMetaObject::Connection watch = connect(QWebEngineProfile::defaultProfile(),
            &QWebEngineProfile::downloadRequested, [&item](QWebEngineDownloadItem *requested) { item = requested; });
        qRegisterMetaType<QWebEngineDownloadItem *>();
        QSignalSpy requested(QWebEngineProfile::defaultProfile(), &QWebEngineProfile::downloadRequested);
        client.window->view()->page()->download(m_server.url("/download.txt"));
        QVERIFY(requested.wait(20000));
        QCOMPARE(title, QStringLiteral("Save as"));
        QCOMPARE(rejectLabel, QStringLiteral("Cancel"));
        QVERIFY(nonNative);
        disconnect(watch);
        if (!accept) {
            QTRY_VERIFY(!item || item->state() == QWebEngineDownloadItem::DownloadCancelled);
            QTest::qWait(500);
            QVERIFY(!QFile::exists(chosen));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(chosen) && QFileInfo(chosen).size() > 0, 20000);
    }

private:
    // Polls from timers, which also run inside the save dialog's own loop: reads what it shows, then answers it.
    static void answerSaveDialog(
        bool accept, const QString &path, QString *title, QString *rejectLabel, bool *nonNative)
    {
        auto *poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [=]() {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            poll->stop();
            poll->deleteLater();
            *title = dialog->windowTitle();
            *rejectLabel = dialog->labelText(QFileDialog::Reject);
            *nonNative = dialog->testOption(QFileDialog::DontUseNativeDialog);
            if (accept) {
                // As the user types it into the dialog's name field.
                dialog->setDirectory(QFileInfo(path).absolutePath());
                if (auto *name = dialog->findChild<QLineEdit *>("fileNameEdit"))
                    name->setText(QFileInfo(path).fileName());
                static_cast<QDialog *>(dialog)->accept(); // through the dialog, as its Save button does
            } else {
                dialog->reject();
            }
        });
        poll->start(50);
    }

    DemoServer m_server;
    ClientFixture m_client;
};

QUORVEL_CLIENT_TEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
