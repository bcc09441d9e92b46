// The menus, the tray menu and the language texts: every switch saves at once and moves both check marks, the
// texts follow the stored language, and the page's language and captured logins reach the options.
#include "clienttest.h"

#include "cabout.h"

#include <QAction>
#include <QMenu>
#include <QTimer>

namespace {

QAction *action(QuorvelClient *w, const QString &name)
{
    return w->findChild<QAction *>(name);
}

QMenu *menu(QuorvelClient *w, const QString &name)
{
    return w->findChild<QMenu *>(name);
}

} // namespace

class TestMenus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(m_server.start(), "demo server"); }
    void cleanup() { m_client.reset(); }

    // Only an exact lower-case "zh" or an empty value gives the Chinese texts; "ZH", "zh-CN" and
    // any other code all fall back to English.
    void textsFollowStoredLanguage_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("chinese");
        QTest::newRow("zh") << QByteArray("zh") << true;
        QTest::newRow("empty reads as zh") << QByteArray("") << true;
        QTest::newRow("en") << QByteArray("en") << false;
        QTest::newRow("upper-case ZH") << QByteArray("ZH") << false;
        QTest::newRow("region suffix") << QByteArray("zh-CN") << false;
        QTest::newRow("other code") << QByteArray("fr") << false;
    }

    void textsFollowStoredLanguage()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, chinese);
        // The empty row writes the line "Language=" with nothing after it, not a file without the
        // key.
        QuorvelClient *w = start("Language=" + stored + "\n");
        // The expected strings are UTF-8 literals, so the lambda decodes them with fromUtf8 before
        // comparing.
        const auto pick = [chinese](const char *zh, const char *en) { return QString::fromUtf8(chinese ? zh : en); };
        QCOMPARE(menu(w, "m_operationMenu")->title(), pick("操作", "Operation"));
        QCOMPARE(menu(w, "m_settingsMenu")->title(), pick("设置", "Settings"));
        QCOMPARE(action(w, "m_actPopup")->text(), pick("消息弹窗", "Message popup"));
        // The English texts are pinned exactly as the client sets them, including the tray item's
        // "Message alert", the leading space of " Login history" and "Log out" for the exit item.
        QCOMPARE(action(w, "m_trayPopup")->text(), pick("消息弹窗", "Message alert"));
        QCOMPARE(action(w, "m_actLoginHistory")->text(), pick("历史登录数据", " Login history"));
        QCOMPARE(action(w, "m_trayExit")->text(), pick("退出", "Log out"));
        QCOMPARE(action(w, "m_trayRestore")->text(), pick("恢复主窗口", "Restore main window"));
        QCOMPARE(w->windowTitle(), pick("Quorvel 岚舟", "QuorvelClient"));
        QCOMPARE(w->aboutBox()->windowTitle(), pick("Quorvel 岚舟", "QuorvelClient"));
        QCOMPARE(w->trayIcon()->toolTip(), pick("岚舟客服工作台", "Quorvel Customer Service Platform"));
        QCOMPARE(w->saveAsTitle(), pick("另存为", "Save as"));
        QCOMPARE(w->cancelText(), pick("取消", "Cancel"));
        // Qt's own texts go with the interface.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), pick("取消", "Cancel"));
    }

    // Items are compared by objectName in menu order, so a reordered or renamed action fails here
    // even when its text is unchanged.
    void menusHoldTheirItemsInOrder()
    {
        QuorvelClient *w = start();
        QStringList tray;
        for (QAction *a : w->trayIcon()->contextMenu()->actions())
            tray << a->objectName();
        QCOMPARE(tray,
            QStringList({ "m_trayRestore", "m_trayCloseToTray", "m_trayPopup", "m_trayFlash", "m_traySound",
                "m_traySavePath", "m_traySaveLogin", "m_trayExit" }));
        QStringList settings;
        for (QAction *a : menu(w, "m_settingsMenu")->actions())
            settings << a->objectName();
        QCOMPARE(settings,
            QStringList(
                { "m_actCloseToTray", "m_actPopup", "m_actFlash", "m_actSound", "m_actSavePath", "m_actSaveLogin" }));
        QVERIFY(!action(w, "m_actSound")->isVisible());
        QVERIFY(!action(w, "m_traySound")->isVisible());
        QVERIFY(!action(w, "m_actDevTools")->isVisible());
        // Of the two tray items checked here, only exit is checkable and restore is not.
        QVERIFY(!action(w, "m_trayRestore")->isCheckable());
        QVERIFY(action(w, "m_trayExit")->isCheckable());
    }

    // Each switch, from either menu, sets the option, saves the file at once and moves both marks.
    void switchesSaveAndMoveBothMarks_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("twin");
        QTest::addColumn<QByteArray>("offLine");
        QTest::addColumn<QByteArray>("onLine");
        // Each entry holds the row label, the menu action, its tray twin, and the ini line
        // expected after switching off and back on. The message mask starts at 7: popup off gives
        // 7 & ~1 = 6, flash off gives 7 & ~2 = 5, and the bit worth 4 stays set throughout.
        const QList<std::array<const char *, 5>> pairs = {
            { "close to tray", "m_actCloseToTray", "m_trayCloseToTray", "tray=0", "tray=1" },
            { "popup", "m_actPopup", "m_trayPopup", "message=6", "message=7" },
            { "flash", "m_actFlash", "m_trayFlash", "message=5", "message=7" },
            { "sound", "m_actSound", "m_traySound", "sound=0", "sound=1" },
            { "default path", "m_actSavePath", "m_traySavePath", "usedefaultpath=0", "usedefaultpath=1" },
            { "save login", "m_actSaveLogin", "m_traySaveLogin", "autosavenamepwd=0", "autosavenamepwd=1" },
        };
        // Two rows per switch, with item and twin swapped, so each action is triggered first from
        // its own menu and then switched back from the other one.
        for (const auto &p : pairs) {
            QTest::newRow(qPrintable(QStringLiteral("menu %1").arg(p[0])))
                << p[1] << p[2] << QByteArray(p[3]) << QByteArray(p[4]);
            QTest::newRow(qPrintable(QStringLiteral("tray %1").arg(p[0])))
                << p[2] << p[1] << QByteArray(p[3]) << QByteArray(p[4]);
        }
    }

    void switchesSaveAndMoveBothMarks()
    {
        QFETCH(QString, item);
        QFETCH(QString, twin);
        QFETCH(QByteArray, offLine);
        QFETCH(QByteArray, onLine);
        // Every option on, and a bit of the mask that means nothing, which the switches keep.
        QuorvelClient *w = start("tray=1\nmessage=7\nsound=1\nusedefaultpath=1\nautosavenamepwd=1\n");
        QAction *a = action(w, item);
        QAction *b = action(w, twin);
        // With every option on in the file, both marks must start checked before any trigger.
        QVERIFY(a->isChecked() && b->isChecked());
        // trigger() toggles the checkable action. The ini text is read straight afterwards with no
        // event loop run, so the save has to happen inside the trigger.
        a->trigger();
        QVERIFY(!a->isChecked());
        QVERIFY(!b->isChecked());
        // The whole ini text is printed on failure, so a wrong line is visible in the log.
        QVERIFY2(m_client->iniText().contains(offLine), m_client->iniText().constData());
        b->trigger();
        QVERIFY(a->isChecked() && b->isChecked());
        QVERIFY2(m_client->iniText().contains(onLine), m_client->iniText().constData());
    }

    void switchingAClearBitOffKeepsItClear()
    {
        // Starting from mask 0, switching popup and flash off must leave 0. A switch clears its
        // bit rather than flipping it.
        QuorvelClient *w = start("message=0\n");
        w->setPopupEnabled(false);
        w->setFlashEnabled(false);
        QCOMPARE(m_client->settings()->message(), 0);
    }

    void aboutOpensOneBoxModeless()
    {
        QuorvelClient *w = start();
        action(w, "m_actAbout")->trigger();
        // QTRY_VERIFY polls, because the box may become visible only after events are processed.
        QTRY_VERIFY(w->aboutBox()->isVisible());
        action(w, "m_actAbout")->trigger();
        // A second trigger while the box is open must reuse it rather than create another Cabout
        // child.
        QCOMPARE(w->findChildren<Cabout *>().size(), 1);
        QVERIFY(!w->aboutBox()->isModal());
        // A language change while the box is open changes it at once.
        w->slot_lang("en");
        QCOMPARE(w->aboutBox()->windowTitle(), QStringLiteral("QuorvelClient"));
    }

    // The trigger call itself blocks for at least 500 ms. The test then expects the dialog hidden
    // with a Rejected result, not closed with Accepted.
    void exitWaitsHalfASecondThenRejects()
    {
        QuorvelClient *w = start();
        QElapsedTimer timer;
        timer.start();
        action(w, "m_trayExit")->trigger();
        QVERIFY(timer.elapsed() >= 500);
        QVERIFY(!w->isVisible());
        QCOMPARE(w->result(), int(QDialog::Rejected));
    }

    // The page reports its language after every load: a new code is stored and applied, the same one changes
    // nothing, anything else only applies the texts again.
    void pageLanguage_data()
    {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QByteArray>("storedLine");
        QTest::addColumn<QString>("title");
        QTest::newRow("en") << "en" << QByteArray("Language=en") << "QuorvelClient";
        // A regional code such as "en-us" is stored as the plain "en".
        QTest::newRow("en-us") << "en-us" << QByteArray("Language=en") << "QuorvelClient";
        QTest::newRow("same code, nothing applied") << "zh" << QByteArray("Language=zh") << "marker";
        // An unknown value or an empty one keeps zh stored but still reapplies the texts, which
        // overwrites the marker title.
        QTest::newRow("undefined") << "undefined" << QByteArray("Language=zh") << "Quorvel 岚舟";
        QTest::newRow("empty") << "" << QByteArray("Language=zh") << "Quorvel 岚舟";
    }

    void pageLanguage()
    {
        QFETCH(QString, reported);
        QFETCH(QByteArray, storedLine);
        QFETCH(QString, title);
        QuorvelClient *w = start("Language=zh\n");
        // The marker title shows whether texts were applied: any reapply replaces it, and only the
        // "same code" row keeps it.
        w->setWindowTitle("marker");
        w->slot_lang(reported);
        QCOMPARE(w->windowTitle(), title);
        // The check also passes when the file holds no Language= line at all, since an ignored
        // report need not rewrite it.
        QVERIFY2(m_client->iniText().contains(storedLine) || !m_client->iniText().contains("Language="),
            m_client->iniText().constData());
        // mid(9) drops the nine characters of "Language=", so "Language=en" leaves "en" to compare
        // with the stored setting.
        QCOMPARE(QString::fromStdWString(m_client->settings()->language()), QString::fromLatin1(storedLine.mid(9)));
    }

    // A captured login is split at its first ";": a password may hold ";", a user name cannot.
    void capturedLogins_data()
    {
        QTest::addColumn<QString>("captured");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << "agent;secret"
                               << "agent"
                               << "secret";
        QTest::newRow("password with ;") << "agent;se;cret"
                                         << "agent"
                                         << "se;cret";
        // Without a ";" the whole text becomes both the user name and the password.
        QTest::newRow("no separator") << "agent"
                                      << "agent"
                                      << "agent";
        QTest::newRow("non-ASCII") << "客服;密码"
                                   << "客服"
                                   << "密码";
    }

    void capturedLogins()
    {
        QFETCH(QString, captured);
        QFETCH(QString, name);
        QFETCH(QString, password);
        QuorvelClient *w = start();
        // One captured string must produce exactly one saved login entry.
        w->slot_savepwd(captured);
        const std::vector<LoginEntry> logins = m_client->settings()->logins();
        QCOMPARE(int(logins.size()), 1);
        QCOMPARE(QString::fromStdWString(logins[0].userName), name);
        QCOMPARE(QString::fromStdWString(logins[0].password), password);
        QVERIFY(m_client->iniText().contains("[data_one]"));
        // The password must not appear in the file as its own UTF-8 bytes.
        QVERIFY2(!m_client->iniText().contains(password.toUtf8()), "saved logins are scrambled");
    }

private:
    // Each call replaces the previous fixture, destroying its window and settings. It returns
    // nullptr when the fixture cannot start with the given ini lines, and otherwise shows the
    // window first so that visibility checks apply to a shown dialog.
    QuorvelClient *start(const QByteArray &iniLines = QByteArray())
    {
        m_client = std::make_unique<ClientFixture>();
        if (!m_client->start(m_server, iniLines))
            return nullptr;
        m_client->window->show();
        return m_client->window.get();
    }

    // Started once in initTestCase and shared by every fixture the tests create.
    DemoServer m_server;
    // Owns the current window and its settings file; cleanup() resets it after each test row.
    std::unique_ptr<ClientFixture> m_client;
};

QUORVEL_CLIENT_TEST_MAIN(TestMenus)
#include "test_menus.moc"
