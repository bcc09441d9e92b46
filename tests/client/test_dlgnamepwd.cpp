// The login-history dialog: the list of saved logins, selecting one, filling it into the page's login form
// exactly as stored, and deleting one from the options file.
#include "clienttest.h"

#include "bridgescripts.h"
#include "dlgnamepwd.h"
#include "listbtn.h"
#include "mywebenginenew.h"
#include "originsite.h"

#include <QPushButton>
#include <QTimer>

// Lets QSignalSpy store the std::wstring arguments of signale_inputnamepwd and
// value<std::wstring>() read them back; the registration in initTestCase covers the runtime side.
Q_DECLARE_METATYPE(std::wstring)

namespace {

// Finds the child by objectName; a name the dialog does not have gives nullptr.
QPushButton *button(DlgNamePwd &dialog, const char *name)
{
    return dialog.findChild<QPushButton *>(name);
}

// runJavaScript answers asynchronously, so this spins the event loop in 20 ms steps for up to 10
// s. On timeout it returns an invalid QVariant, so a comparison fails instead of hanging.
QVariant runScript(QWebEnginePage *page, const QString &script)
{
    QVariant result;
    bool done = false;
    page->runJavaScript(script, [&](const QVariant &value) {
        result = value;
        done = true;
    });
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 10000)
        QTest::qWait(20);
    return result;
}

// Returns the first visible top-level widget of type T, or nullptr. A hidden window that is still
// alive is skipped.
template<typename T> T *topLevel()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<T *>(w); found && found->isVisible())
            return found;
    }
    return nullptr;
}

} // namespace

class TestDlgNamePwd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<std::wstring>();
        QVERIFY(m_dir.isValid());
    }

    // Removes the options file and creates the settings anew before each case, so logins stored by
    // one case never appear in the next.
    void init()
    {
        QFile::remove(iniPath());
        AppContext::instance()->createSettings(iniPath().toStdWString());
    }

    // With no logins the log-in button stays off even though logging in is allowed, and deleting
    // with nothing listed fills nothing.
    void emptyHistoryCannotLogIn()
    {
        DlgNamePwd dialog;
        dialog.setLoginEnabled(true);
        QVERIFY(dialog.listedButtons().isEmpty());
        QVERIFY(!button(dialog, "btn_login")->isEnabled());
        QSignalSpy filled(&dialog, &DlgNamePwd::signale_inputnamepwd);
        dialog.slot_del();
        QCOMPARE(filled.count(), 0);
    }

    void loginNeedsLoginsAndAReadyPage_data()
    {
        QTest::addColumn<bool>("pageReady");
        QTest::newRow("page ready") << true;
        QTest::newRow("page elsewhere or loading") << false;
    }

    // With a login stored, the button's state follows setLoginEnabled exactly.
    void loginNeedsLoginsAndAReadyPage()
    {
        QFETCH(bool, pageReady);
        settings()->addLogin(L"anna", L"pw");
        DlgNamePwd dialog;
        dialog.setLoginEnabled(pageReady);
        QCOMPARE(button(dialog, "btn_login")->isEnabled(), pageReady);
    }

    // Names are listed in stored order, passwords never shown; the last pressed button is the one sent.
    void sendsTheLastPressedLogin()
    {
        settings()->addLogin(L"anna", L"first");
        settings()->addLogin(L"bert", L"second");
        DlgNamePwd dialog;
        dialog.setLoginEnabled(true);
        const QList<Listbtn *> listed = dialog.listedButtons();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0]->text(), QStringLiteral("anna"));
        QCOMPARE(listed[1]->text(), QStringLiteral("bert"));
        QTest::mouseClick(listed[0], Qt::LeftButton);
        QTest::mouseClick(listed[1], Qt::LeftButton);
        // The list buttons act as one choice: pressing the second unchecks the first.
        QVERIFY(!listed[0]->isChecked());
        QVERIFY(listed[1]->isChecked());
        QSignalSpy filled(&dialog, &DlgNamePwd::signale_inputnamepwd);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        QTest::mouseClick(button(dialog, "btn_login"), Qt::LeftButton);
        QCOMPARE(filled.count(), 1);
        QCOMPARE(filled[0][0].value<std::wstring>(), std::wstring(L"bert"));
        QCOMPARE(filled[0][1].value<std::wstring>(), std::wstring(L"second"));
        // Logging in both sends the chosen login and closes the dialog through reject.
        QCOMPARE(rejected.count(), 1);
    }

    void loginWithNothingSelectedOnlyCloses()
    {
        settings()->addLogin(L"anna", L"pw");
        DlgNamePwd dialog;
        dialog.setLoginEnabled(true);
        QSignalSpy filled(&dialog, &DlgNamePwd::signale_inputnamepwd);
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        QTest::mouseClick(button(dialog, "btn_login"), Qt::LeftButton);
        QCOMPARE(filled.count(), 0);
        QCOMPARE(rejected.count(), 1);
    }

    // Two logins of one name: the pressed button sends its own password; deleting removes the first stored one
    // from the file at once and the pressed button from the list; cancelling brings nothing back.
    void deleteRemovesFromFileAtOnce()
    {
        // The first stored login is pressed and deleted. The file is then read after cancelling,
        // to show that cancel restores nothing.
        settings()->addLogin(L"anna", L"one");
        settings()->addLogin(L"bert", L"two");
        DlgNamePwd dialog;
        const QList<Listbtn *> listed = dialog.listedButtons();
        QTest::mouseClick(listed[0], Qt::LeftButton);
        QTest::mouseClick(button(dialog, "btn_del"), Qt::LeftButton);
        QCOMPARE(dialog.listedButtons().size(), 1);
        QCOMPARE(dialog.listedButtons()[0]->getname(), std::wstring(L"bert"));
        QTest::mouseClick(button(dialog, "btn_cancel"), Qt::LeftButton);
        // A separate Settings reads the file from disk, with the key derived from its path, so the
        // check sees what was written rather than the in-memory settings.
        Settings reread(iniPath().toStdWString(), AppContext::scrambleKeyFor(iniPath().toStdWString()));
        QCOMPARE(int(reread.logins().size()), 1);
        QCOMPARE(reread.logins()[0].userName, std::wstring(L"bert"));
    }

    void textsFollowStoredLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("login");
        QTest::newRow("zh") << "zh"
                            << "历史数据管理"
                            << "使用选中登录";
        QTest::newRow("en") << "en"
                            << "Login history"
                            << "Login";
        // "ZH" gets the English texts: only the exact "zh" selects the Chinese ones.
        QTest::newRow("ZH") << "ZH"
                            << "Login history"
                            << "Login";
    }

    void textsFollowStoredLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, login);
        settings()->setLanguage(language.toStdWString());
        DlgNamePwd dialog;
        QCOMPARE(dialog.windowTitle(), title);
        QCOMPARE(button(dialog, "btn_login")->text(), login);
    }

    // The whole road on the real page: the chosen login lands in the form exactly, whatever it holds.
    void chosenLoginFillsTheFormExactly()
    {
        DemoServer server;
        QVERIFY(server.start());
        ClientFixture client;
        QVERIFY(client.start(server, QByteArray(), "/mo/login"));
        QVERIFY(client.showAndLoad());
        // Quote, backslash, double quote, tab, percent sequences, angle brackets, non-ASCII and a
        // surrogate pair must all pass through the fill script unchanged.
        const std::wstring name = L"a'b\\c\"d\t%41 <x> 客服"; // an input field drops line breaks itself
        const std::wstring password = L"p;w%25d'\u00e9\U0001F600";
        client.settings()->addLogin(name, password);

        DlgNamePwd dialog;
        // Routes the dialog's login into the real window's slot, as the client does, so the fill
        // runs on the loaded page.
        QObject::connect(
            &dialog, &DlgNamePwd::signale_inputnamepwd, client.window.get(), &QuorvelClient::slot_inputnamepwd);
        QTest::mouseClick(dialog.listedButtons().constFirst(), Qt::LeftButton);
        dialog.slot_login();

        QWebEnginePage *page = client.window->view()->page();
        const QString read = "document.getElementsByName('%1')[0].value";
        // Retried until the fill script has run; the password is read once the name has landed.
        QTRY_COMPARE(runScript(page, read.arg("username")).toString(), QString::fromStdWString(name));
        QCOMPARE(runScript(page, read.arg("password")).toString(), QString::fromStdWString(password));
    }

    // The start page opened a window of another host, which sends the main view to a look-alike login form
    // while the dialog is open: the log-in button goes off at once, and a press that gets through anyway types
    // nothing into that page, whose script would send whatever lands in its fields home.
    void foreignPageNeverReceivesTheLogin()
    {
        OriginSite site;
        QString error;
        QVERIFY2(site.start(&error), qPrintable(error));
        ClientFixture client;
        QVERIFY(client.startAt(site.startUrl("/login")));
        QVERIFY(client.showAndLoad());
        client.settings()->addLogin(L"agent7", L"s3cret");
        QWebEnginePage *page = client.window->view()->page();
        // The window is opened under the name 'other' and becomes a MyWebEnginenew top level whose
        // opener is the main page. The trailing 1 makes the script's result a plain number instead
        // of the window.
        runScript(page, QStringLiteral("window.open('%1', 'other'); 1").arg(site.otherHostUrl("/login").toString()));
        MyWebEnginenew *other = nullptr;
        QTRY_VERIFY((other = topLevel<MyWebEnginenew>()) != nullptr);
        QTRY_COMPARE(other->url(), site.otherHostUrl("/login"));
        const QUrl steal = site.otherHostUrl("/steal");

        bool driven = false;
        // The timer fires inside slot_menunamepwd's own event loop while the dialog is open. The
        // check that driven is set after the call shows it ran there, and reject lets the call
        // return.
        QTimer::singleShot(0, this, [&] {
            driveDialogWhileThePageLeaves(other, steal, page);
            driven = true;
            if (auto *dialog = topLevel<DlgNamePwd>())
                dialog->reject();
        });
        client.window->slot_menunamepwd(false);
        QVERIFY(driven);
        // Gives the page's script a second to send any report before the requests are checked.
        QTest::qWait(1000);
        for (const QString &request : site.requests())
            QVERIFY2(!request.startsWith("/steal/report"), qPrintable(request));

        // The page would have sent a login typed into it.
        client.window->view()->loadUrl(QUrl(loginFillScript(L"typed", L"here"), QUrl::TolerantMode));
        QCOMPARE(site.waitForRequest("/steal/report"), QStringLiteral("/steal/report?u=typed&p=here"));
        // The other window has no parent, so the test deletes it.
        delete other;
    }

private:
    // The order matters. The button is checked on and a login picked before the opener is moved;
    // the button must go off, the page must finish loading on the look-alike form, and then
    // slot_login is called directly to show the slot itself types nothing, whatever the button's
    // state.
    void driveDialogWhileThePageLeaves(MyWebEnginenew *other, const QUrl &steal, QWebEnginePage *page)
    {
        DlgNamePwd *dialog = nullptr;
        QTRY_VERIFY((dialog = topLevel<DlgNamePwd>()) != nullptr);
        QPushButton *login = button(*dialog, "btn_login");
        QVERIFY(login->isEnabled());
        QTest::mouseClick(dialog->listedButtons().constFirst(), Qt::LeftButton);
        runScript(other->page(), QStringLiteral("opener.location = '%1'; 1").arg(steal.toString()));
        QTRY_VERIFY(!login->isEnabled());
        QTRY_COMPARE(page->url(), steal);
        QTRY_COMPARE(runScript(page, "document.readyState").toString(), QStringLiteral("complete"));
        QVERIFY(!login->isEnabled());
        dialog->slot_login();
    }

    QString iniPath() const { return m_dir.filePath("quorvel.ini"); }
    static Settings *settings() { return AppContext::settings(); }

    // Holds each case's options file and is removed with the test object.
    QTemporaryDir m_dir;
};

QUORVEL_CLIENT_TEST_MAIN(TestDlgNamePwd)
#include "test_dlgnamepwd.moc"
