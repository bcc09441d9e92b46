#pragma once

#include <QPushButton>

#include <string>

// One saved login in the login-history dialog: a button showing the user name (never the password) with a
// selection flag of its own, set when the button is released and cleared when another button of the list is.
class Listbtn : public QPushButton
{
    Q_OBJECT

public:
    explicit Listbtn(QWidget *parent = nullptr);
    ~Listbtn() override;

    void setname(std::wstring name);
    void setpwd(std::wstring pwd);
    std::wstring getname() const { return m_name; }
    std::wstring getpwd() const { return m_pwd; }
    // The selection flag, not Qt's checked state: the button is not checkable.
    bool isChecked() const { return m_selected; }

public slots:
    void setcheckfalse(void *pressed);
    void setChecked();

private:
    bool m_selected = false;
    std::wstring m_name;
    std::wstring m_pwd;
};
