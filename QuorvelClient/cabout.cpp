/*
 * Shows the designer form as a close-only dialog with the version text; setAppText fills the
 * application label, and the destructor frees the form.
 */
#include "cabout.h"

#include "clientconstants.h"
#include "ui_cabout.h"

Cabout::Cabout(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Cabout)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    ui->label_version->setText(QString(quorvel::kVersionText));
    setStyleSheet("background-color: rgb(240, 240, 240);");
}

Cabout::~Cabout()
{
    delete ui;
}

void Cabout::setAppText(QString text)
{
    ui->label_app->setText(text);
}
