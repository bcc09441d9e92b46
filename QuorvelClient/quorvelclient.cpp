/*
 * Runs the client's main window: a dialog with a hand-placed menu bar over a web view, a tray icon
 * whose menu mirrors the options, alerts for page messages, and downloads started by the page. The
 * constructor fixes the order: single-instance lock, startup report, updater, UI, download manager
 * and settings, log, translator, then initUi, initTray and applyLanguage. Settings must exist
 * before initUi reads the options, and both menus must exist before applyLanguage relabels them.
 * Each option has a menu-bar item and a tray item; every toggle goes through a set… method that
 * stores it, saves, and checks both items.
 */
#include "quorvelclient.h"

#include "alertrules.h"
#include "appcontext.h"
#include "bridgescripts.h"
#include "cabout.h"
#include "clientconstants.h"
#include "dlgnamepwd.h"
#include "downloads/downloadmanager.h"
#include "downloads/downloadtarget.h"
#include "log.h"
#include "mypage.h"
#include "mywebengineview.h"
#include "platform/nativewindow.h"
#include "qttray.h"
#include "reportevent.h"
#include "settings.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWebChannel>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>

#include <cstdlib>

namespace {

// The tray icon at rest, and in the second phase of each flashing cycle.
const char *const kAppIconPath = ":/Resources/QuorvelClient.ico";
// Not in the bundle: the alert phase of the flashing shows no icon.
const char *const kAlertIconPath = ":/Resources/icon1.ico";
// Qt's own Chinese catalogue, so Qt's built-in dialog texts follow the Chinese language.
const char *const kQtCatalogue = ":/Resources/qt_zh_CN.qm";
// How often the window, while hidden to the tray, checks that a tray host still shows its icon.
constexpr int kTrayHostCheckMs = 1000;

// The texts of the language switch, Chinese first.
struct LanguageText
{
    // Used for every label when it is first built (pick(true)); applyLanguage then relabels to the
    // stored language.
    const char *chinese;
    const char *english;
    QString pick(bool inChinese) const { return QString::fromUtf8(inChinese ? chinese : english); }
};

const LanguageText kOperation { "操作", "Operation" };
const LanguageText kRefresh { "刷新", "Refresh" };
const LanguageText kDevTools { "显示调试工具", "Dev Tools" };
const LanguageText kSettings { "设置", "Settings" };
const LanguageText kCloseToTray { "关闭时最小化到托盘", "Minimize to system tray" };
const LanguageText kPopup { "消息弹窗", "Message popup" };
const LanguageText kTrayPopup { "消息弹窗", "Message alert" };
const LanguageText kFlash { "消息闪烁", "Message flashing" };
const LanguageText kSound { "音乐提示", "Message alert" };
const LanguageText kScreenshot { "截图", "Screenshot" };
const LanguageText kLoginHistory { "历史登录数据", " Login history" };
const LanguageText kHelp { "帮助", "Help" };
const LanguageText kAbout { "关于", "About" };
const LanguageText kSavePath { "保存到默认路径", "Save in default path" };
const LanguageText kSaveLogin { "保存登录数据", "Save login data" };
const LanguageText kRestore { "恢复主窗口", "Restore main window" };
const LanguageText kExit { "退出", "Log out" };
const LanguageText kSaveAs { "另存为", "Save as" };
const LanguageText kCancel { "取消", "Cancel" };
const LanguageText kTitle { quorvel::kWindowTitleChinese, quorvel::kWindowTitleEnglish };
const LanguageText kToolTip { "岚舟客服工作台", "Quorvel Customer Service Platform" };
const LanguageText kCredit { "岚舟科技 出品\n版权所有", "Made by Quorvel Technology\nAll rights reserved" };

// The one name filter of the save dialog, whatever the download is.
const char *const kSaveFilter = "Config Files (*.csv)";

// Nothing is put between host and path, so any separator the path needs must be inside kHelpPath.
QString helpPageUrl()
{
    return QStringLiteral("http://") + QString::fromUtf8(quorvel::kHelpHost) + QString::fromUtf8(quorvel::kHelpPath);
}

// Holds the ini path that setIniPath sets. An empty value means settings are created in their
// default place.
std::wstring &iniPathOverride()
{
    static std::wstring path;
    return path;
}

// Valid only after the constructor has called createSettings; every method below depends on it.
Settings *settings()
{
    return AppContext::settings();
}

// The item is checkable, so its triggered signal carries the new checked state that the slots
// below receive as bvalue.
QAction *addSwitch(QMenu *menu, const LanguageText &text, const char *name)
{
    QAction *action = menu->addAction(text.pick(true));
    action->setObjectName(QString::fromLatin1(name));
    action->setCheckable(true);
    return action;
}

// Example: mask 0b0101 with bit 0b0010 and on gives 0b0111; with bit 0b0100 and off it gives
// 0b0001.
void setBit(int &mask, int bit, bool on)
{
    mask = on ? (mask | bit) : (mask & ~bit);
}

} // namespace

QuorvelClient::QuorvelClient(QWidget *parent, Qt::WindowFlags flags)
    : QDialog(parent)
    , m_appIcon(kAppIconPath)
    , m_alertIcon(kAlertIconPath)
    , m_translator(new QTranslator)
{
    // The window flags are built from windowFlags() below, not from this argument.
    Q_UNUSED(flags);
    // Nothing of the client may run in a second instance: no usage event, no updater copy, no window.
    if (!m_mutex.create(quorvel::kClientMutexName)) {
        // The lock already exists, so another client holds it. _Exit skips destructors and atexit
        // handlers, so the handle is closed by hand first.
        if (m_mutex.alreadyExisted()) {
            m_mutex.close();
            std::_Exit(0);
        }
        // Refusing to start would leave the agent without the workbench; the line tells why a second client of
        // this user could now start beside this one.
        qWarning("QuorvelClient: no single-instance lock could be made (%s); another client may start beside "
                 "this one",
            m_mutex.failure().c_str());
    } else if (!m_mutex.failure().empty()) {
        // Here the lock was made but reported a partial failure, so only the reach of the lock is
        // narrower.
        qWarning("QuorvelClient: the single-instance lock of this HOME could not be made (%s); a client started "
                 "outside this login session may start beside this one",
            m_mutex.failure().c_str());
    }
    // A QDialog shows no minimize or maximize buttons by default.
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);

    // Fetched first because the startup report carries the OS version text.
    getOsVersion(&m_osVersion);
    // The record is heap-allocated, and onReportDone deletes it once the send is done.
    SendReport(new str_cbreporttype(ReportStartup, osVersionText(m_osVersion)), true, &QuorvelClient::onReportDone);
    // Any updater failure text is kept here until the log exists.
    std::wstring updaterFailure;
    launchUpdater(&updaterFailure);

    ui.setupUi(this);
    AppContext *context = AppContext::instance();
    // Both the download manager and the settings must exist before initUi reads the options and
    // before downloads arrive.
    context->createDownloadManager(this);
    if (iniPathOverride().empty())
        context->createSettings();
    else
        context->createSettings(iniPathOverride());

    // Needs the settings, because the log level is read from them.
    switchLogOn();
    // Said once the log is on, so that it lands in the log file too.
    if (!updaterFailure.empty())
        logNotice(kNoticeWarning, updaterFailure);

    // The translator is installed here, and applyLanguage later keeps it or removes it depending
    // on the stored language.
    m_translator->load(QString::fromLatin1(kQtCatalogue));
    QCoreApplication::installTranslator(m_translator);

    // Must come before applyLanguage, which relabels the actions of both menus and m_about.
    initUi();
    initTray();
    applyLanguage();
    resize(quorvel::kMainWindowWidth, quorvel::kMainWindowHeight);
    // One strip height for every desktop, so the page area below it is the same everywhere.
    m_menuBarHeight = quorvel::kMenuBarHeight;
}

// Has effect only if called before the window is constructed, because the constructor reads the
// override once.
void QuorvelClient::setIniPath(const std::wstring &path)
{
    iniPathOverride() = path;
}

QuorvelClient::~QuorvelClient()
{
    // The catalogue belongs to this window's language: a window built later (in one process) starts clean.
    QCoreApplication::removeTranslator(m_translator);
    // The translator was created without a parent, so it is deleted by hand, after it has left the
    // application's list.
    delete m_translator;
    // Releases the single-instance lock so a later client can start.
    m_mutex.close();
}

// A level of zero or below leaves logging off. If InitLog fails, the user sees a box and the
// process ends with _Exit.
void QuorvelClient::switchLogOn()
{
    const int level = settings()->logLevel();
    if (level <= 0)
        return;
    setLogGate(level);
    if (InitLog(startLogName(), quorvel::kLogMaxFileSize, true, 1, quorvel::kLogPattern, 0))
        return;
    QMessageBox box(QMessageBox::NoIcon, QString::fromStdWString(quorvel::kLogFailedCaption),
        QString::fromStdWString(quorvel::kLogFailedText), QMessageBox::Ok);
    box.exec();
    std::_Exit(0);
}

void QuorvelClient::initUi()
{
    // The menu bar is a plain child, not in a layout; resizeEvent places it and the view.
    m_menuBar = new QMenuBar(this);
    m_menuBar->show();

    m_operationMenu = new QMenu(kOperation.pick(true), this);
    m_operationMenu->setObjectName("m_operationMenu");
    m_menuBar->addMenu(m_operationMenu);
    m_actRefresh = m_operationMenu->addAction(kRefresh.pick(true));
    m_actRefresh->setObjectName("m_actRefresh");
    connect(m_actRefresh, &QAction::triggered, this, &QuorvelClient::slot_refresh);
    m_actDevTools = m_operationMenu->addAction(kDevTools.pick(true));
    m_actDevTools->setObjectName("m_actDevTools");
    connect(m_actDevTools, &QAction::triggered, this, &QuorvelClient::slot_debug);
    // Hidden, and slot_debug does nothing; dev tools open through the view's signal_showdevTools
    // instead.
    m_actDevTools->setVisible(false);

    Settings *options = settings();
    m_settingsMenu = new QMenu(kSettings.pick(true), this);
    m_settingsMenu->setObjectName("m_settingsMenu");
    m_menuBar->addMenu(m_settingsMenu);
    m_actCloseToTray = addSwitch(m_settingsMenu, kCloseToTray, "m_actCloseToTray");
    connect(m_actCloseToTray, &QAction::triggered, this, &QuorvelClient::slot_closetotray);
    m_actPopup = addSwitch(m_settingsMenu, kPopup, "m_actPopup");
    connect(m_actPopup, &QAction::triggered, this, &QuorvelClient::slot_messagetoshow);
    m_actFlash = addSwitch(m_settingsMenu, kFlash, "m_actFlash");
    connect(m_actFlash, &QAction::triggered, this, &QuorvelClient::slot_messageflash);
    m_actSound = addSwitch(m_settingsMenu, kSound, "m_actSound");
    connect(m_actSound, &QAction::triggered, this, &QuorvelClient::slot_music);
    m_actSavePath = addSwitch(m_settingsMenu, kSavePath, "m_actSavePath");
    connect(m_actSavePath, &QAction::triggered, this, &QuorvelClient::slot_savepath);
    m_actSaveLogin = addSwitch(m_settingsMenu, kSaveLogin, "m_actSaveLogin");
    connect(m_actSaveLogin, &QAction::triggered, this, &QuorvelClient::slot_autosavenamepwd);
    // setChecked does not emit triggered, so restoring the check marks neither reports nor saves
    // anything.
    m_actCloseToTray->setChecked(options->tray());
    // message() is a bit mask in which popup and flash each own one bit.
    m_actPopup->setChecked(options->message() & kMessagePopupBit);
    m_actFlash->setChecked(options->message() & kMessageFlashBit);
    m_actSound->setChecked(options->sound());
    // Hidden, but still kept in step with the stored option.
    m_actSound->setVisible(false);
    m_actSavePath->setChecked(options->useDefaultPath());
    m_actSaveLogin->setChecked(options->autoSaveNamePwd());

    m_actScreenshot = m_menuBar->addAction(kScreenshot.pick(true));
    m_actScreenshot->setObjectName("m_actScreenshot");
    connect(m_actScreenshot, &QAction::triggered, this, &QuorvelClient::slot_screenshots);
    m_actLoginHistory = m_menuBar->addAction(kLoginHistory.pick(true));
    m_actLoginHistory->setObjectName("m_actLoginHistory");
    connect(m_actLoginHistory, &QAction::triggered, this, &QuorvelClient::slot_menunamepwd);

    m_helpMenu = new QMenu(kHelp.pick(true), this);
    m_helpMenu->setObjectName("m_helpMenu");
    m_menuBar->addMenu(m_helpMenu);
    m_actHelp = m_helpMenu->addAction(kHelp.pick(true));
    m_actHelp->setObjectName("m_actHelp");
    connect(m_actHelp, &QAction::triggered, this, &QuorvelClient::slot_help);
    m_actAbout = m_helpMenu->addAction(kAbout.pick(true));
    m_actAbout->setObjectName("m_actAbout");
    connect(m_actAbout, &QAction::triggered, this, &QuorvelClient::slot_about);

    // The start address is given to the view, whose isStartOrigin and isStartPageLoaded checks
    // guard the login fill.
    const QUrl startUrl = options->startAddress();

    m_view = new MyWebEngineView(this);
    auto *page = new mypage(m_view);
    m_view->setPage(page);
    m_view->setStartUrl(startUrl);

    // The page offers the channel, and with it every slot of this window, to documents of the start origin only.
    auto *channel = new QWebChannel(page);
    page->setWebChannel(channel);
    // Page scripts reach this window's slots under the name "external".
    channel->registerObject(QStringLiteral("external"), this);
    page->setFeaturePermission(page->url(), QWebEnginePage::Notifications, QWebEnginePage::PermissionGrantedByUser);

    // Requests come from the page's profile, so every page sharing that profile lands in
    // slot_downloadRequested.
    connect(page->profile(), &QWebEngineProfile::downloadRequested, this, &QuorvelClient::slot_downloadRequested);

    m_view->setAttribute(Qt::WA_TranslucentBackground, false);
    m_view->show();

    connect(page, &mypage::singal_message, this, &QuorvelClient::slot_showmessage);
    connect(page, &mypage::singal_lang, this, &QuorvelClient::slot_lang);
    connect(page, &mypage::signal_savepwd, this, &QuorvelClient::slot_savepwd);
    // Queued, so dev tools start after the view's signal handler has returned.
    connect(
        m_view, &MyWebEngineView::signal_showdevTools, this, &QuorvelClient::slot_showDelTools, Qt::QueuedConnection);

    // Ticks swap the tray icon while flashing; the second timer hides the popup once its delay
    // passes.
    m_flashTimer = new QTimer(this);
    connect(m_flashTimer, &QTimer::timeout, this, &QuorvelClient::slot_timertimeout);
    m_popupHideTimer = new QTimer(this);
    connect(m_popupHideTimer, &QTimer::timeout, this, &QuorvelClient::slot_timertrayhidetimeout);

    // The popup has no parent, so it is a top-level window of its own and is not deleted with this
    // window.
    m_popup = new QtTray(nullptr);
    m_popup->hide();
    // Pressing the popup's title or message brings this window back.
    connect(m_popup, &QtTray::signal_showmain, this, &QuorvelClient::slot_show);

    m_about = new Cabout(this);
    m_about->hide();
}

void QuorvelClient::initTray()
{
    Settings *options = settings();
    // Shown at once, so the icon is present even while the window is visible.
    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(m_appIcon);
    m_trayIcon->setToolTip(kToolTip.pick(true));
    m_trayIcon->show();

    auto *menu = new QMenu(this);
    menu->setObjectName("trayMenu");
    m_trayRestore = menu->addAction(kRestore.pick(true));
    m_trayRestore->setObjectName("m_trayRestore");
    connect(m_trayRestore, &QAction::triggered, this, &QuorvelClient::slot_traymianglg);
    m_trayCloseToTray = addSwitch(menu, kCloseToTray, "m_trayCloseToTray");
    connect(m_trayCloseToTray, &QAction::triggered, this, &QuorvelClient::slot_trayclosetotray);
    m_trayPopup = addSwitch(menu, kTrayPopup, "m_trayPopup");
    connect(m_trayPopup, &QAction::triggered, this, &QuorvelClient::slot_traymessagetoshow);
    m_trayFlash = addSwitch(menu, kFlash, "m_trayFlash");
    connect(m_trayFlash, &QAction::triggered, this, &QuorvelClient::slot_traymessageflash);
    m_traySound = addSwitch(menu, kSound, "m_traySound");
    connect(m_traySound, &QAction::triggered, this, &QuorvelClient::slot_traymusic);
    m_traySavePath = addSwitch(menu, kSavePath, "m_traySavePath");
    connect(m_traySavePath, &QAction::triggered, this, &QuorvelClient::slot_traysavepath);
    m_traySaveLogin = addSwitch(menu, kSaveLogin, "m_traySaveLogin");
    connect(m_traySaveLogin, &QAction::triggered, this, &QuorvelClient::slot_trayautosavenamepwd);
    // Made checkable like the options, but slot_trayexit ignores the state.
    m_trayExit = addSwitch(menu, kExit, "m_trayExit");
    connect(m_trayExit, &QAction::triggered, this, &QuorvelClient::slot_trayexit);

    m_trayCloseToTray->setChecked(options->tray());
    m_trayPopup->setChecked(options->message() & kMessagePopupBit);
    m_trayFlash->setChecked(options->message() & kMessageFlashBit);
    m_traySound->setChecked(options->sound());
    m_traySound->setVisible(false);
    m_traySavePath->setChecked(options->useDefaultPath());
    m_traySaveLogin->setChecked(options->autoSaveNamePwd());
    m_trayIcon->setContextMenu(menu);

    // String-based connections are checked only at run time, so the signatures must match exactly.
    connect(m_trayIcon, SIGNAL(messageClicked()), this, SLOT(slot_trayclick()));
    connect(m_trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
        SLOT(slot_trayactivated(QSystemTrayIcon::ActivationReason)));
    // Queued, so the tray activation handler returns before the window is restored.
    connect(this, SIGNAL(signal_showmain(bool)), this, SLOT(slot_traymianglg1(bool)), Qt::QueuedConnection);

    // While the window sits in the tray, its icon is the only way back: should the tray host go, so that the icon
    // goes with it, the window comes back. Qt tells of the host only through isSystemTrayAvailable, so ask it.
    m_trayHostWatch = new QTimer(this);
    // Only the interval is set here; closeEvent starts the timer when the window goes to the tray.
    m_trayHostWatch->setInterval(kTrayHostCheckMs);
    connect(m_trayHostWatch, &QTimer::timeout, this, [this] {
        // The window was shown again by other means, so the watch ends.
        if (platform::isNativeWindowShown(this)) {
            m_trayHostWatch->stop();
            return;
        }
        if (QSystemTrayIcon::isSystemTrayAvailable())
            return;
        m_trayHostWatch->stop();
        // The tray host is gone, so the window is restored as if from the tray; the argument is
        // ignored.
        slot_traymianglg1(false);
    });
}

// Any stored language other than the Chinese code gives English. Runs at start and whenever
// slot_lang changes or confirms the language.
void QuorvelClient::applyLanguage()
{
    const bool zh = settings()->language() == quorvel::kLanguageChinese;
    m_operationMenu->setTitle(kOperation.pick(zh));
    m_actRefresh->setText(kRefresh.pick(zh));
    m_actDevTools->setText(kDevTools.pick(zh));
    m_settingsMenu->setTitle(kSettings.pick(zh));
    m_actCloseToTray->setText(kCloseToTray.pick(zh));
    m_trayCloseToTray->setText(kCloseToTray.pick(zh));
    m_actPopup->setText(kPopup.pick(zh));
    m_trayPopup->setText(kTrayPopup.pick(zh));
    m_actFlash->setText(kFlash.pick(zh));
    m_trayFlash->setText(kFlash.pick(zh));
    m_actSound->setText(kSound.pick(zh));
    m_traySound->setText(kSound.pick(zh));
    m_actScreenshot->setText(kScreenshot.pick(zh));
    m_actLoginHistory->setText(kLoginHistory.pick(zh));
    m_helpMenu->setTitle(kHelp.pick(zh));
    m_actHelp->setText(kHelp.pick(zh));
    m_actAbout->setText(kAbout.pick(zh));
    m_actSavePath->setText(kSavePath.pick(zh));
    m_traySavePath->setText(kSavePath.pick(zh));
    m_actSaveLogin->setText(kSaveLogin.pick(zh));
    m_traySaveLogin->setText(kSaveLogin.pick(zh));
    m_trayRestore->setText(kRestore.pick(zh));
    m_trayExit->setText(kExit.pick(zh));
    // These two texts are kept for the save dialog in slot_downloadRequested.
    m_saveAsTitle = kSaveAs.pick(zh);
    m_cancelText = kCancel.pick(zh);
    setWindowTitle(kTitle.pick(zh));
    m_about->setWindowTitle(kTitle.pick(zh));
    m_about->setAppText(kCredit.pick(zh));
    m_trayIcon->setToolTip(kToolTip.pick(zh));
    // The translator is present only while the language is Chinese.
    if (zh)
        QCoreApplication::installTranslator(m_translator);
    else
        QCoreApplication::removeTranslator(m_translator);
}

void QuorvelClient::report(int code)
{
    SendReport(new str_cbreporttype(code), true, &QuorvelClient::onReportDone);
}

// Every record handed to SendReport in this file is a new str_cbreporttype, which is what this
// deletes.
void QuorvelClient::onReportDone(void *record)
{
    delete static_cast<str_cbreporttype *>(record);
}

// Layout and events of the window.

void QuorvelClient::resizeEvent(QResizeEvent *event)
{
    // Example: with a window of 1000×700 and a strip height of 30, the menu bar is 1000×30 at the
    // top and the view sits at y=30, sized 1000×670.
    if (m_menuBar) {
        m_menuBar->move(0, 0);
        m_menuBar->resize(width(), m_menuBarHeight);
    }
    if (m_view) {
        m_view->move(0, m_menuBarHeight);
        m_view->resize(width(), height() - m_menuBarHeight);
    }
    QDialog::resizeEvent(event);
}

bool QuorvelClient::event(QEvent *event)
{
    // Bringing the window to the front ends the alert: the popup hides and flashing stops at the
    // next tick.
    if (event->type() == QEvent::WindowActivate)
        hidePopup();
    return QDialog::event(event);
}

void QuorvelClient::keyPressEvent(QKeyEvent *event)
{
    // F5 reloads the page, and the key still goes on to QDialog.
    if (event->key() == Qt::Key_F5 && m_view)
        m_view->reload();
    QDialog::keyPressEvent(event);
}

void QuorvelClient::focusInEvent(QFocusEvent *event)
{
    QDialog::focusInEvent(event);
}

void QuorvelClient::closeEvent(QCloseEvent *event)
{
    // Without a tray host there is no icon to come back by (stock GNOME has none): the close then ends the client
    // as with the option off, and the option stays as the user set it for desktops that have a tray.
    if (settings() && settings()->tray() && QSystemTrayIcon::isSystemTrayAvailable()) {
        // Only the native window goes: Qt still counts the window as shown, so closing another window while this
        // one sits in the tray does not end the application.
        platform::hideNativeWindow(this);
        if (m_trayHostWatch)
            m_trayHostWatch->start();
        // Ignoring the event keeps the dialog open, so only the native window is hidden.
        event->ignore();
        return;
    }
    // Without the option, or without a tray, the dialog closes as usual.
    QDialog::closeEvent(event);
}

void QuorvelClient::contextMenuEvent(QContextMenuEvent *event)
{
    // Accepting the event swallows right clicks on the window itself, so no context menu appears.
    event->accept();
}

void QuorvelClient::actionEvent(QActionEvent *event)
{
    QDialog::actionEvent(event);
}

void QuorvelClient::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
}

// Tray icon and restoring the window.

void QuorvelClient::slot_trayactivated(QSystemTrayIcon::ActivationReason reason)
{
    // For Context, Qt opens the tray menu itself. Click, double-click and middle-click restore the
    // window.
    if (reason == QSystemTrayIcon::Context)
        return;
    emit signal_showmain(true);
}

void QuorvelClient::slot_trayclick()
{
    // Only the flag changes; the flash timer sees it at its next tick and stops.
    m_flashing = false;
}

// showNativeWindow brings a hidden window back in the state it was hidden in, so the state read after it is the
// one the window had before.
void QuorvelClient::slot_traymianglg1(bool)
{
    // A maximized window returns maximized; a minimized or normal one returns normal. A
    // full-screen window that is not minimized is left as it is.
    platform::showNativeWindow(this);
    const bool wasMaximized = isMaximized();
    if (wasMaximized)
        showMaximized();
    else if (isMinimized() || (!isMaximized() && !isFullScreen()))
        showNormal();
    hidePopup();
    activateWindow();
}

// Unlike the tray restore, the popup is not hidden here; the WindowActivate handling in event()
// hides it.
void QuorvelClient::slot_show()
{
    platform::showNativeWindow(this);
    const bool wasMaximized = isMaximized();
    if (wasMaximized)
        showMaximized();
    else if (!isMaximized() && !isFullScreen())
        showNormal();
    activateWindow();
}

void QuorvelClient::slot_traymianglg(bool)
{
    // Always returns normal-sized, even if the window was maximized when hidden.
    platform::showNativeWindow(this, false);
    showNormal();
    hidePopup();
    activateWindow();
}

// Alerts.

void QuorvelClient::hidePopup()
{
    // The flash timer keeps running until its next tick sees the flag cleared.
    m_flashing = false;
    if (m_popup && !m_popup->isHidden())
        m_popup->hide();
}

void QuorvelClient::slot_showmessage(QString str)
{
    qCDebug(lcDebugLines) << "slot_showmessage --" << str;
    // decideAlert receives the text, the option mask, whether the popup is up and whether flashing
    // is running, and returns every step taken below.
    const AlertDecision decision = decideAlert(str, settings()->message(), m_popup && !m_popup->isHidden(), m_flashing);
    if (decision.ignored)
        return;
    if (decision.setTexts) {
        m_popup->setTitle(decision.title);
        m_popup->setMessage(decision.message);
    }
    if (decision.closePopup) {
        // Stopped first, so a pending hide cannot fire later on a new popup.
        m_popupHideTimer->stop();
        hidePopup();
        return;
    }
    if (decision.restartHideTimer) {
        m_popupHideTimer->stop();
        // Restarting means the popup stays kPopupHideDelayMs after the latest message, not after
        // the first.
        m_popupHideTimer->start(quorvel::kPopupHideDelayMs);
    }
    // The texts of a popup already on screen change, and it is neither moved nor shown again.
    if (decision.setTexts && !decision.showPopup) {
        qCDebug(lcDebugLines) << "GetMessageType4 --" << str;
        return;
    }
    if (decision.showPopup) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        // With no primary screen an empty rectangle is used, so popupPlace gets zero sizes.
        const QRect area = screen ? screen->availableGeometry() : QRect();
        const PopupPlace place = popupPlace(area.width(), area.height(), m_popup->width(), m_popup->height());
        qCDebug(lcDebugLines) << "GetMessageType --" << str << place.x << place.y;
        m_popup->move(place.x, place.y);
        m_popup->show();
    }
    if (decision.startFlash) {
        // start() restarts a running timer, so a new message resets the tick phase timing.
        m_flashTimer->start(quorvel::kFlashIntervalMs);
        m_flashing = true;
    }
    if (decision.flashWindow)
        platform::flashWindow(this);
}

void QuorvelClient::slot_timertimeout()
{
    // Phases alternate: a true phase shows the alert icon and turns false, the next tick restores
    // the app icon.
    if (m_flashPhase) {
        m_flashPhase = false;
        m_trayIcon->setIcon(m_alertIcon);
    } else {
        m_flashPhase = true;
        m_trayIcon->setIcon(m_appIcon);
    }
    // Once flashing is switched off, the tick also stops the timer, restores the app icon and
    // cancels any pending popup hide.
    if (!m_flashing) {
        m_flashTimer->stop();
        m_trayIcon->setIcon(m_appIcon);
        m_popupHideTimer->stop();
    }
}

void QuorvelClient::slot_timertrayhidetimeout()
{
    m_popupHideTimer->stop();
    if (!m_popup->isHidden())
        m_popup->hide();
}

// The option switches.

void QuorvelClient::finishSwitch(QAction *menuItem, QAction *trayItem, bool on)
{
    // Saves after the caller's setter, then checks both twin items; setChecked does not emit
    // triggered, so this causes no loop.
    settings()->save();
    menuItem->setChecked(on);
    trayItem->setChecked(on);
}

void QuorvelClient::setCloseToTray(bool on)
{
    settings()->setTray(on);
    finishSwitch(m_actCloseToTray, m_trayCloseToTray, on);
}

void QuorvelClient::setPopupEnabled(bool on)
{
    int mask = settings()->message();
    setBit(mask, kMessagePopupBit, on);
    settings()->setMessage(mask);
    finishSwitch(m_actPopup, m_trayPopup, on);
}

void QuorvelClient::setFlashEnabled(bool on)
{
    int mask = settings()->message();
    setBit(mask, kMessageFlashBit, on);
    settings()->setMessage(mask);
    finishSwitch(m_actFlash, m_trayFlash, on);
}

void QuorvelClient::setSoundEnabled(bool on)
{
    settings()->setSound(on);
    finishSwitch(m_actSound, m_traySound, on);
}

void QuorvelClient::setUseDefaultPath(bool on)
{
    settings()->setUseDefaultPath(on);
    finishSwitch(m_actSavePath, m_traySavePath, on);
}

void QuorvelClient::setAutoSaveLogin(bool on)
{
    settings()->setAutoSaveNamePwd(on);
    finishSwitch(m_actSaveLogin, m_traySaveLogin, on);
}

void QuorvelClient::slot_closetotray(bool bvalue)
{
    // Each option slot sends its own report code before changing the option.
    report(bvalue ? ReportCloseToTrayOn : ReportCloseToTrayOff);
    setCloseToTray(bvalue);
}

void QuorvelClient::slot_messagetoshow(bool bvalue)
{
    report(bvalue ? ReportPopupOn : ReportPopupOff);
    setPopupEnabled(bvalue);
}

void QuorvelClient::slot_messageflash(bool bvalue)
{
    report(bvalue ? ReportFlashOn : ReportFlashOff);
    setFlashEnabled(bvalue);
}

void QuorvelClient::slot_music(bool bvalue)
{
    report(bvalue ? ReportSoundOn : ReportSoundOff);
    setSoundEnabled(bvalue);
}

void QuorvelClient::slot_savepath(bool bvalue)
{
    report(bvalue ? ReportSavePathOn : ReportSavePathOff);
    setUseDefaultPath(bvalue);
}

void QuorvelClient::slot_autosavenamepwd(bool bvalue)
{
    report(bvalue ? ReportSaveLoginOn : ReportSaveLoginOff);
    setAutoSaveLogin(bvalue);
}

void QuorvelClient::slot_trayclosetotray(bool bvalue)
{
    report(bvalue ? ReportTrayCloseToTrayOn : ReportTrayCloseToTrayOff);
    setCloseToTray(bvalue);
}

// Like its twins, so that both check marks always show the option.
void QuorvelClient::slot_traymessagetoshow(bool bvalue)
{
    report(bvalue ? ReportTrayPopupOn : ReportTrayPopupOff);
    setPopupEnabled(bvalue);
}

void QuorvelClient::slot_traymessageflash(bool bvalue)
{
    report(bvalue ? ReportTrayFlashOn : ReportTrayFlashOff);
    setFlashEnabled(bvalue);
}

void QuorvelClient::slot_traymusic(bool bvalue)
{
    report(bvalue ? ReportTraySoundOn : ReportTraySoundOff);
    setSoundEnabled(bvalue);
}

void QuorvelClient::slot_traysavepath(bool bvalue)
{
    report(bvalue ? ReportTraySavePathOn : ReportTraySavePathOff);
    setUseDefaultPath(bvalue);
}

void QuorvelClient::slot_trayautosavenamepwd(bool bvalue)
{
    report(bvalue ? ReportTraySaveLoginOn : ReportTraySaveLoginOff);
    setAutoSaveLogin(bvalue);
}

// Plain items.

void QuorvelClient::btn_slot(bool) { }

// Does nothing; the dev-tools item is hidden.
void QuorvelClient::slot_debug(bool) { }

void QuorvelClient::slot_refresh(bool)
{
    report(ReportRefresh);
    m_view->reload();
}

void QuorvelClient::slot_screenshots(bool)
{
    report(ReportScreenshot);
    startScreenshotTool();
}

void QuorvelClient::slot_help(bool)
{
    report(ReportHelp);
    QDesktopServices::openUrl(QUrl(helpPageUrl(), QUrl::TolerantMode));
}

void QuorvelClient::slot_about(bool)
{
    report(ReportAbout);
    m_about->show();
}

void QuorvelClient::slot_trayexit(bool)
{
    report(ReportTrayExit);
    // Blocks the UI thread for the delay. reject() then closes the dialog without a close event,
    // so the close-to-tray option does not hold it.
    QThread::msleep(quorvel::kExitDelayMs);
    reject();
}

void QuorvelClient::slot_showDelTools()
{
    startDevTools();
}

void QuorvelClient::slot_menunamepwd(bool)
{
    // A local modal dialog; its connection ends when it is destroyed at the end of this method.
    DlgNamePwd dialog(nullptr);
    connect(&dialog, &DlgNamePwd::signale_inputnamepwd, this, &QuorvelClient::slot_inputnamepwd);
    dialog.followView(m_view);
    dialog.exec();
}

// The page bridge.

void QuorvelClient::slot_lang(QString str)
{
    // Prefix match: "zh-CN" gives "zh" and "en-US" gives "en". A language already stored changes
    // nothing. An unmatched value such as "fr" only relabels with the stored language.
    for (const wchar_t *code : { L"en", L"zh" }) {
        if (!str.startsWith(QString::fromWCharArray(code)))
            continue;
        if (settings()->language() == code)
            return;
        settings()->setLanguage(code);
        settings()->save();
        applyLanguage();
        return;
    }
    applyLanguage();
}

void QuorvelClient::slot_savepwd(QString str)
{
    // The text is split at the first ';': "alice;pa;ss" gives name "alice" and password "pa;ss".
    // Without a ';', the whole text is stored as both name and password.
    const int split = str.indexOf(QLatin1Char(';'));
    const QString name = split < 0 ? str : str.left(split);
    const QString password = split < 0 ? str : str.mid(split + 1);
    settings()->addLogin(name.toStdWString(), password.toStdWString());
}

void QuorvelClient::slot_inputnamepwd(std::wstring name, std::wstring password)
{
    // Checked now, not when the dialog opened: the page may have been sent elsewhere meanwhile (a window it
    // opened can navigate it), and the script would type the login into whatever document is shown.
    if (!m_view->isStartPageLoaded() || !m_view->isStartOrigin(m_view->url()))
        return;
    // The fill is a URL built by loginFillScript and loaded into the view.
    m_view->loadUrl(QUrl(loginFillScript(name, password), QUrl::TolerantMode));
}

// Downloads.

void QuorvelClient::slot_downloadRequested(QWebEngineDownloadItem *download)
{
    // The slot is reachable through the web channel too, where a page can only pass nothing.
    if (!download || download->state() != QWebEngineDownloadItem::DownloadRequested)
        return;
    DownloadManager *manager = AppContext::downloadManager();
    if (!manager)
        return;
    // The engine asks again for a download it restarts after a broken connection; its row already has a target.
    const bool restarted = manager->hasRunningDownload(download->id());
    if (!settings()->useDefaultPath() && !restarted) {
        // Qt's own dialog rather than the native one, so that the title and the Reject label can
        // be set.
        QFileDialog dialog(nullptr, QString(), QString(), QString());
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setWindowTitle(tr(m_saveAsTitle.toUtf8().constData()));
        // Opens where the download would go without asking: the proposal's own folder comes from the server.
        dialog.setDirectory(downloadTargetFolder());
        dialog.selectFile(downloadTargetName(download));
        dialog.setNameFilter(QString::fromLatin1(kSaveFilter));
        dialog.setLabelText(QFileDialog::Reject, m_cancelText);
        // If the user cancels, the method returns without accept(), so the engine does not start
        // the download.
        if (dialog.exec() != QDialog::Accepted)
            return;
        const QStringList files = dialog.selectedFiles();
        if (files.isEmpty() || files.first().isEmpty())
            return;
        const QFileInfo chosen(files.first());
        download->setDownloadDirectory(chosen.absolutePath());
        download->setDownloadFileName(chosen.fileName());
        // Records that the target came from the user rather than from downloadTargetName.
        markTargetChosenByUser(download);
    }
    // Set again for each download, since the language can change between downloads.
    manager->setLanguage(QString::fromStdWString(settings()->language()).toStdString());
    manager->download(download);
    // accept() comes last, after the manager has taken the item.
    download->accept();
}
