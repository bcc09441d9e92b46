/*
 * Builds the login-history dialog, one Listbtn per saved login, and reacts to its three buttons.
 * Every button's release emits setotherfalse with that button, and each button's setcheckfalse is
 * connected to it, so all listed buttons hear about every press. selectedButton finds the checked
 * one by walking the layout. Log-in hands its name and password out through signale_inputnamepwd,
 * and delete removes it from the options store and from the list. followView ties the log-in
 * button to a view's start-page state.
 */
#include "dlgnamepwd.h"

#include "appcontext.h"
#include "clientconstants.h"
#include "listbtn.h"
#include "mywebengineview.h"
#include "settings.h"
#include "ui_dlgnamepwd.h"

DlgNamePwd::DlgNamePwd(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DlgNamePwd)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    connect(ui->btn_login, &QPushButton::released, this, &DlgNamePwd::slot_login);
    connect(ui->btn_del, &QPushButton::released, this, &DlgNamePwd::slot_del);
    connect(ui->btn_cancel, &QPushButton::released, this, &DlgNamePwd::slot_cancel);

    Settings *settings = AppContext::settings();
    const bool chinese = settings && settings->language() == quorvel::kLanguageChinese;
    setWindowTitle(chinese ? QStringLiteral("历史数据管理") : QStringLiteral("Login history"));
    ui->btn_login->setText(chinese ? QStringLiteral("使用选中登录") : QStringLiteral("Login"));
    ui->btn_del->setText(chinese ? QStringLiteral("删除") : QStringLiteral("Delete"));
    ui->btn_cancel->setText(chinese ? QStringLiteral("取消") : QStringLiteral("Cancel"));

    // Without an options store the dialog shows its titles but lists no logins.
    if (!settings)
        return;
    for (const LoginEntry &login : settings->logins()) {
        auto *button = new Listbtn(ui->scrollAreaWidgetContents);
        button->setname(login.userName);
        button->setpwd(login.password);
        connect(this, &DlgNamePwd::setotherfalse, button, &Listbtn::setcheckfalse);
        connect(button, &QPushButton::released, this, [this, button] { emit setotherfalse(button); });
        // Inserting before the layout's last item keeps that item last and the logins in their
        // saved order.
        ui->verticalLayout_2->insertWidget(ui->verticalLayout_2->count() - 1, button);
    }
}

DlgNamePwd::~DlgNamePwd()
{
    delete ui;
}

void DlgNamePwd::setLoginEnabled(bool pageReady)
{
    // Buttons are always inserted before the layout's final item, so a count above one means at
    // least one login is listed.
    ui->btn_login->setEnabled(ui->verticalLayout_2->count() > 1 && pageReady);
}

void DlgNamePwd::followView(MyWebEngineView *view)
{
    // The view's own handlers of these signals were connected first, so its state is current here.
    const auto follow = [this, view] { setLoginEnabled(view->isStartPageLoaded()); };
    connect(view, &QWebEngineView::urlChanged, this, follow);
    connect(view, &QWebEngineView::loadStarted, this, follow);
    connect(view, &QWebEngineView::loadFinished, this, follow);
    // The first call sets the button for the view's present state, before any signal arrives.
    follow();
}

QList<Listbtn *> DlgNamePwd::listedButtons() const
{
    QList<Listbtn *> buttons;
    for (int i = 0; i < ui->verticalLayout_2->count(); ++i) {
        if (auto *button = qobject_cast<Listbtn *>(ui->verticalLayout_2->itemAt(i)->widget()))
            buttons.append(button);
    }
    return buttons;
}

Listbtn *DlgNamePwd::selectedButton() const
{
    for (Listbtn *button : listedButtons()) {
        if (button->isChecked())
            return button;
    }
    return nullptr;
}

void DlgNamePwd::slot_login()
{
    if (Listbtn *button = selectedButton())
        emit signale_inputnamepwd(button->getname(), button->getpwd());
    // The dialog always ends as rejected, even after a login. The chosen login leaves only through
    // the signal.
    reject();
}

void DlgNamePwd::slot_cancel()
{
    reject();
}

void DlgNamePwd::slot_del()
{
    if (Listbtn *button = selectedButton()) {
        if (Settings *settings = AppContext::settings())
            settings->removeLogin(button->getname());
        // The button is taken out of the layout before it is deleted, so listedButtons and later
        // counts no longer see it.
        ui->verticalLayout_2->removeWidget(button);
        delete button;
    }
    update();
}
