#pragma once
#include <QString>
#include <QWidget>

#include "core/config.h"

#include <filesystem>

namespace pelk::gui {

class AppContext;
class SettingsForm;

// The "Configurações" page: the settings form and its save flow.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(AppContext& context, QWidget* parent = nullptr);

    SettingsForm* form;

    void _load_config_into_ui();
    // Validates and saves the form; registers the start with the system;
    // restarts the automatic service with the new values. A refused save
    // leaves the live configuration as it was.
    void _save_settings();

    // For a refused save: which keys that have no field here hold a value
    // the rules refuse, said as a sentence naming the file ("" when none).
    static QString _keys_only_in_file(const AppConfig& config, const std::filesystem::path& file);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
