/*
 * Holds a saved login's name and password with a selection flag: releasing the button sets the
 * flag, and setcheckfalse clears it unless given this button.
 */
#include "listbtn.h"

Listbtn::Listbtn(QWidget *parent)
    : QPushButton(parent)
{
    connect(this, &QPushButton::released, this, &Listbtn::setChecked);
}

Listbtn::~Listbtn() = default;

void Listbtn::setname(std::wstring name)
{
    m_name = std::move(name);
    setText(QString::fromStdWString(m_name));
}

void Listbtn::setpwd(std::wstring pwd)
{
    m_pwd = std::move(pwd);
}

void Listbtn::setcheckfalse(void *pressed)
{
    if (pressed != this)
        m_selected = false;
}

void Listbtn::setChecked()
{
    m_selected = true;
}
