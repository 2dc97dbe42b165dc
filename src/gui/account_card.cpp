/*
 * Builds a framed card with three text lines above a row of buttons and exposes its widgets as
 * pointers. No button is connected here, so texts that change later and the reaction to clicks are
 * left to the code that holds the card. Every widget has the card as its parent, so Qt deletes
 * them together with it.
 */
#include "gui/account_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelk::gui {

QString AccountCard::no_account_text() { return QStringLiteral("Nenhuma conta conectada"); }
QString AccountCard::session_expired_text() {
    return QStringLiteral("Sessão expirada — conecte a conta novamente");
}

AccountCard::AccountCard(QWidget* parent) : QFrame(parent) {
    setObjectName("Card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);

    account_label = new QLabel(no_account_text(), this);
    account_label->setStyleSheet("font-size: 14pt; font-weight: 650;");
    account_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    quota_label = new QLabel(this);
    quota_label->setObjectName("Subtitle");
    update_label = new QLabel(this);
    update_label->setObjectName("Subtitle");
    update_label->setWordWrap(true);
    update_label->hide();

    auto* actions = new QHBoxLayout();
    connect_button = new QPushButton(QStringLiteral("Conectar conta Google"), this);
    disconnect_button = new QPushButton(QStringLiteral("Desconectar"), this);
    disconnect_button->setObjectName("Danger");
    update_button = new QPushButton(QStringLiteral("Baixar atualização"), this);
    update_button->setObjectName("Secondary");
    // A hidden widget takes no room in a Qt layout, so neither the update line nor this button
    // leaves a gap until it is shown.
    update_button->hide();
    actions->addWidget(connect_button);
    actions->addWidget(disconnect_button);
    actions->addWidget(update_button);
    // The stretch takes the spare width, which keeps the buttons together at the left.
    actions->addStretch(1);

    layout->addWidget(account_label);
    layout->addWidget(quota_label);
    layout->addWidget(update_label);
    layout->addLayout(actions);
}

}  // namespace pelk::gui
