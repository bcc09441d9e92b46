#pragma once

#include "platform/namedmutex.h"
#include "programpaths.h"
#include "ui_quorvelclient.h"

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QSystemTrayIcon>

#include <string>

class Cabout;
class MyWebEngineView;
class QAction;
class QMenu;
class QMenuBar;
class QTimer;
class QTranslator;
class QWebEngineDownloadItem;
class QtTray;

// The client's main window: takes the single-instance lock, builds the client (options, log, menus, web view
// with its page and web channel, tray icon, alert timers, popup, about box) and receives every signal of the
// page, the view, the popup, the tray icon and the menus. A second instance ends inside the constructor with
// exit code 0. Its slots are exposed to documents of the start URL's host as the web channel's "external";
// signal_showmain fires from a tray activation and restores the window on a later pass of the event loop.
class QuorvelClient : public QDialog
{
    Q_OBJECT

public:
    explicit QuorvelClient(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~QuorvelClient() override;

    // Sets every text of the menus, the tray, the window titles, the about box and the save dialog, and installs
    // Qt's Chinese catalogue for "zh" or removes it for any other code.
    void applyLanguage();
    // Clears the flashing and hides the popup.
    void hidePopup();
    // Completion callback of the usage events; frees the record. Runs on the event's worker thread and touches
    // no window, so it does not need the window to be alive.
    static void onReportDone(void *record);

    // The option switches shared by the settings menu and the tray menu: set the option, save the INI file,
    // set both check marks.
    void setCloseToTray(bool on);
    void setPopupEnabled(bool on);
    void setFlashEnabled(bool on);
    void setSoundEnabled(bool on);
    void setUseDefaultPath(bool on);
    void setAutoSaveLogin(bool on);

    // The INI file the next window loads; empty (the default) for "quorvel.ini" beside the executable.
    static void setIniPath(const std::wstring &path);

    MyWebEngineView *view() const { return m_view; }
    QtTray *popup() const { return m_popup; }
    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    Cabout *aboutBox() const { return m_about; }
    bool isFlashing() const { return m_flashing; }
    QTimer *flashTimer() const { return m_flashTimer; }
    QTimer *popupHideTimer() const { return m_popupHideTimer; }
    int menuBarHeight() const { return m_menuBarHeight; }
    QString saveAsTitle() const { return m_saveAsTitle; }
    QString cancelText() const { return m_cancelText; }

signals:
    void signal_showmain(bool bvalue);

public slots:
    void btn_slot(bool bvalue);
    void slot_refresh(bool bvalue);
    void slot_debug(bool bvalue);
    void slot_closetotray(bool bvalue);
    void slot_messagetoshow(bool bvalue);
    void slot_messageflash(bool bvalue);
    void slot_music(bool bvalue);
    void slot_savepath(bool bvalue);
    void slot_autosavenamepwd(bool bvalue);
    void slot_screenshots(bool bvalue);
    void slot_menunamepwd(bool bvalue);
    void slot_help(bool bvalue);
    void slot_about(bool bvalue);
    void slot_traymianglg(bool bvalue);
    void slot_trayexit(bool bvalue);
    void slot_trayclosetotray(bool bvalue);
    void slot_traymessagetoshow(bool bvalue);
    void slot_traymessageflash(bool bvalue);
    void slot_traymusic(bool bvalue);
    void slot_traysavepath(bool bvalue);
    void slot_trayautosavenamepwd(bool bvalue);
    void slot_downloadRequested(QWebEngineDownloadItem *download);
    void slot_showmessage(QString str);
    void slot_lang(QString str);
    void slot_savepwd(QString str);
    void slot_showDelTools();
    void slot_timertimeout();
    void slot_timertrayhidetimeout();
    void slot_trayclick();
    void slot_trayactivated(QSystemTrayIcon::ActivationReason reason);
    void slot_show();
    void slot_traymianglg1(bool bvalue);
    void slot_inputnamepwd(std::wstring name, std::wstring password);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void actionEvent(QActionEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void initUi();
    void initTray();
    void switchLogOn();
    void report(int code);
    // Saves the options and sets the check marks of both items of a switch pair.
    void finishSwitch(QAction *menuItem, QAction *trayItem, bool on);

    Ui_QuorvelClientClass ui;
    MyWebEngineView *m_view = nullptr;
    QMenuBar *m_menuBar = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QIcon m_appIcon;
    QIcon m_alertIcon;
    QTimer *m_flashTimer = nullptr;
    QTimer *m_popupHideTimer = nullptr;
    OsVersion m_osVersion;
    QtTray *m_popup = nullptr;
    int m_menuBarHeight = 25;
    bool m_flashing = false;
    bool m_flashPhase = true;
    platform::NamedMutex m_mutex;
    Cabout *m_about = nullptr;
    QString m_saveAsTitle;
    QString m_cancelText;
    QTranslator *m_translator = nullptr;
    QMenu *m_operationMenu = nullptr;
    QMenu *m_settingsMenu = nullptr;
    QAction *m_actScreenshot = nullptr;
    QAction *m_actLoginHistory = nullptr;
    QMenu *m_helpMenu = nullptr;
    QAction *m_actDevTools = nullptr;
    QAction *m_actRefresh = nullptr;
    QAction *m_actCloseToTray = nullptr;
    QAction *m_actPopup = nullptr;
    QAction *m_actFlash = nullptr;
    QAction *m_actSound = nullptr;
    QAction *m_actSavePath = nullptr;
    QAction *m_actSaveLogin = nullptr;
    QAction *m_actHelp = nullptr;
    QAction *m_actAbout = nullptr;
    QAction *m_trayRestore = nullptr;
    QAction *m_trayPopup = nullptr;
    QAction *m_trayFlash = nullptr;
    QAction *m_traySound = nullptr;
    QAction *m_traySavePath = nullptr;
    QAction *m_traySaveLogin = nullptr;
    QAction *m_trayCloseToTray = nullptr;
    QAction *m_trayExit = nullptr;
    // Runs while the window is hidden to the tray, to bring it back should the tray host go away.
    QTimer *m_trayHostWatch = nullptr;
};
