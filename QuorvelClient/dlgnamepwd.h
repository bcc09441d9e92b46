#pragma once

#include <QDialog>

#include <string>

namespace Ui {
class DlgNamePwd;
}
class Listbtn;
class MyWebEngineView;

// The login-history dialog: lists the saved logins by user name, fills the selected one into the page's login
// form through signale_inputnamepwd, and deletes the selected one from the options store. Modal, one per use;
// the options store must exist. signale_inputnamepwd fires from the log-in button with a login selected.
class DlgNamePwd : public QDialog
{
    Q_OBJECT

public:
    explicit DlgNamePwd(QWidget *parent = nullptr);
    ~DlgNamePwd() override;

    // The log-in button works only with logins listed and a page that shows its login form.
    void setLoginEnabled(bool pageReady);
    // Keeps the log-in button's state to the view's start-page state for as long as the dialog lives, so that it
    // goes off as soon as the view leaves the start page.
    void followView(MyWebEngineView *view);

    // The listed buttons, top to bottom.
    QList<Listbtn *> listedButtons() const;

signals:
    void signale_inputnamepwd(std::wstring name, std::wstring password);
    void setotherfalse(void *pressed);

public slots:
    void slot_login();
    void slot_cancel();
    void slot_del();

private:
    Listbtn *selectedButton() const;

    Ui::DlgNamePwd *ui;
};
