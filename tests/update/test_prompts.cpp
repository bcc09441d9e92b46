// The two prompts as the user sees them, read in-process from the real message boxes of a pending and a checking
// run: captions, texts (their commas and final stop differ), no icon, Yes and No, and who owns them.
#include "testsupport.h"

#include "cupdateapp.h"
#include "cupdatedlg.h"
#include "updatehelpers.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

using namespace testsupport;

namespace {

// What PromptWatcher read from the first modal message box it found; the fields keep these
// defaults while no box has appeared, so each test checks seen first.
struct SeenPrompt
{
    bool seen = false;
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::Question;
    QMessageBox::StandardButtons buttons;
    bool defaultIsYes = false;
    bool ownedByDialog = false;
};

// Watches for the prompt, notes what it shows and answers No.
class PromptWatcher : public QObject
{
public:
    PromptWatcher()
    {
        // Polling every 50 ms lets the box be read and answered from inside the modal loop that
        // shows it, while InitInstance has not yet returned.
        m_timer.setInterval(50);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            // Only the first box is recorded and answered; any later modal box is left alone.
            if (!box || seen.seen)
                return;
            seen.seen = true;
            seen.caption = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            // defaultButton gives a QPushButton, so it is cast to compare with the QAbstractButton
            // that button(Yes) returns.
            seen.defaultIsYes = static_cast<QAbstractButton *>(box->defaultButton()) == box->button(QMessageBox::Yes);
            // False both for a box without a parent and for one whose parent is some other widget.
            seen.ownedByDialog = qobject_cast<CUpdateDlg *>(box->parentWidget()) != nullptr;
            // Clicking No closes the box, so the run under test goes on as after a refusal by the
            // user.
            box->button(QMessageBox::No)->click();
        });
        m_timer.start();
    }
    SeenPrompt seen;

private:
    QTimer m_timer;
};

} // namespace

class TestPrompts : public QObject
{
    Q_OBJECT
public:
    // The application lives in main and is held by reference, so both tests call InitInstance on
    // the same object.
    explicit TestPrompts(CUpdateApp &app)
        : m_app(app)
    {
    }

private slots:
    void initTestCase();
    void pendingPrompt();
    void checkingPrompt();

private:
    CUpdateApp &m_app;
    QTemporaryDir m_install;
    std::unique_ptr<LocalServer> m_server;
};

// Shared by both tests: the manifest base points the updater at the local server's prompts folder,
// and Install_Dir names a temporary folder holding a copy of the old client fixture.
void TestPrompts::initTestCase()
{
    trustTestCa();
    m_server = std::make_unique<LocalServer>();
    QVERIFY(m_server->isRunning());
    qputenv("QUORVEL_UPDATE_MANIFEST_BASE", m_server->url("prompts").toUtf8());
    QVERIFY(QFile::copy(binaryDir() + "/tests/update/update_fixture_client_old", m_install.filePath("QuorvelClient")));
    clientSettings()->setValue("Install_Dir", m_install.path());
}

void TestPrompts::pendingPrompt()
{
    // A signed installer already waiting at the setup path is what brings up the pending prompt.
    const QString setup = QString::fromStdWString(GetSetupPath());
    QVERIFY(writeFile(setup, "#!/bin/sh\nexit 0\n"));
    QVERIFY(signAs(setup, "good"));

    PromptWatcher watcher;
    QVERIFY(!m_app.InitInstance());
    QVERIFY(watcher.seen.seen);
    QCOMPARE(watcher.seen.caption, QString::fromUtf8("客户升级提示"));
    QCOMPARE(watcher.seen.text, QString::fromUtf8("岚舟客户端有新版本,点击按钮确定进行升级"));
    QCOMPARE(watcher.seen.icon, QMessageBox::NoIcon);
    QCOMPARE(watcher.seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(watcher.seen.defaultIsYes);
    // Unlike the checking prompt, this one has no CUpdateDlg as its parent.
    QVERIFY(!watcher.seen.ownedByDialog);
    QVERIFY(QFile::exists(setup)); // No keeps it for the next start
    // Removed so that checkingPrompt starts with no pending installer.
    QVERIFY(QFile::remove(setup));
}

void TestPrompts::checkingPrompt()
{
    QVERIFY(m_server->put("prompts/QuorvelClientSetup", "#!/bin/sh\nexit 0\n"));
    const QString served = m_server->root() + "/prompts/QuorvelClientSetup";
    QVERIFY(signAs(served, "good"));
    QVERIFY(m_server->put("prompts/downloads/vemo/quorvelClient.json",
        QStringLiteral("[{\"file\":\"QuorvelClientSetup\",\"begin_version\":\"2.0.0.0\","
                       "\"end_version\":\"3.0.0.0\",\"url\":\"%1\"}]")
            .arg(m_server->url("prompts/QuorvelClientSetup"))
            .toUtf8()));
    // With no stored time, the daily gate lets this start check.
    clientSettings()->remove("last_check_time");

    PromptWatcher watcher;
    QVERIFY(!m_app.InitInstance()); // returns after the 10-second wait
    QVERIFY(watcher.seen.seen);
    QCOMPARE(watcher.seen.caption, QString::fromUtf8("客户端升级提示"));
    QCOMPARE(watcher.seen.text, QString::fromUtf8("岚舟客户端有新版本，点击按钮确定进行升级。"));
    QCOMPARE(watcher.seen.icon, QMessageBox::NoIcon);
    QCOMPARE(watcher.seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(watcher.seen.defaultIsYes);
    QVERIFY(watcher.seen.ownedByDialog);
    // Answering No keeps both the downloaded installer and the local list written by the check.
    QVERIFY(QFile::exists(QString::fromStdWString(GetSetupPath())));
    QVERIFY(QFile::exists(m_install.filePath("update.json")));
}

// CUpdateApp is built here, rather than by a QTest main macro, so that the test object can hold
// it.
int main(int argc, char *argv[])
{
    CUpdateApp app(argc, argv);
    TestPrompts test(app);
    return QTest::qExec(&test, argc, argv);
}

#include "test_prompts.moc"
