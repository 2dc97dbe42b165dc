#pragma once
// The dashboard's account card: who is connected, the quota line, the
// update notice, and the connect / disconnect / update buttons.
#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace pelk::gui {

class AccountCard : public QFrame {
    Q_OBJECT
public:
    explicit AccountCard(QWidget* parent = nullptr);

    // Texts the account line shows besides a name and an e-mail.
    static QString no_account_text();
    static QString session_expired_text();

    QLabel* account_label;
    QLabel* quota_label;
    QLabel* update_label;
    QPushButton* connect_button;
    QPushButton* disconnect_button;
    QPushButton* update_button;
};

}  // namespace pelk::gui
