#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;
class SettingsForm;

// The "Configurações" page: the settings form, its save flow, and the
// dashboard's path line, which tells the local folder and its Drive target.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(MainWindow& window, QWidget* parent = nullptr);

    SettingsForm* form;

    void _load_config_into_ui();
    // Validates and saves the form; registers the start with the system;
    // restarts the automatic service with the new values. A refused save
    // leaves the live configuration as it was.
    void _save_settings();
    void _update_sync_path_label();

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
