#pragma once
// The settings card: one form row per editable key of the configuration.
// It only moves values between the configuration and its widgets; saving,
// validation and what follows a save belong to the window.
#include <QFrame>
#include <QString>

#include "core/config.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace pelk::gui {

class SettingsForm : public QFrame {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);

    // Every key of the form into its widget, then the Drive-target fields
    // set to match (whether or not the check box changed).
    void load(const AppConfig& config);
    // The form into `config`: texts without surrounding blanks, an empty
    // folder name as the default name. `server_url` is left alone.
    void store_into(AppConfig& config) const;

    // With the Drive root as the target, the folder name and ID mean nothing:
    // both are disabled and explained, and the warning is shown.
    void _toggle_remote_target_fields(bool drive_root);
    void _choose_local();
    void _choose_credentials();

    QLineEdit* local_edit;
    QPushButton* local_button;
    QLineEdit* credentials_edit;
    QPushButton* credentials_button;
    QLineEdit* server_url_edit;
    QCheckBox* drive_root_check;
    QLabel* drive_root_warning;
    QLineEdit* remote_name_edit;
    QLineEdit* remote_id_edit;
    QSpinBox* interval_spin;
    QCheckBox* autostart_check;
    QCheckBox* tray_check;
    QCheckBox* delete_check;
    QCheckBox* sync_enabled_check;
    QPushButton* save_button;

Q_SIGNALS:
    void save_requested();

private:
    int _interval_typed() const;
};

}  // namespace pelk::gui
