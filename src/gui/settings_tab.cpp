#include "gui/settings_tab.h"

#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <filesystem>

#include "core/config.h"
#include "core/paths.h"
#include "gui/dashboard_tab.h"
#include "gui/main_window.h"
#include "gui/settings_form.h"
#include "gui/sync_card.h"
#include "system/autostart.h"

namespace pelk::gui {

SettingsTab::SettingsTab(MainWindow& window, QWidget* parent) : QWidget(parent), _window(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    form = new SettingsForm(this);
    layout->addWidget(form);
    layout->addStretch(1);
    connect(form, &SettingsForm::save_requested, this, &SettingsTab::_save_settings);
}

void SettingsTab::_load_config_into_ui() {
    form->load(*_window.config);
    _update_sync_path_label();
}

void SettingsTab::_update_sync_path_label() {
    const AppConfig& config = *_window.config;
    const QString local = config.local_root.empty() ? QStringLiteral("Pasta local não configurada")
                                                    : QString::fromStdString(config.local_root);
    const QString name = QString::fromStdString(config.remote_folder_name);
    QString remote;
    if (config.sync_to_drive_root) remote = QStringLiteral("Meu Drive (raiz)");
    else if (!config.remote_folder_id.empty()) remote = QStringLiteral("Pasta remota: %1").arg(name);
    else remote = QStringLiteral("Meu Drive/%1").arg(name);
    _window.dashboard_tab->sync_card->path_label->setText(local + QStringLiteral("  ↔  ") + remote);
}

void SettingsTab::_save_settings() {
    AppConfig& config = *_window.config;
    const AppConfig previous = config;
    form->store_into(config);
    try {
        _window.store.save(config);
    } catch (const std::exception& error) {
        // Nothing was written: the live configuration goes back to what the
        // file holds, so passes and the closing rules never use refused values.
        config = previous;
        QMessageBox::critical(this, QStringLiteral("Configuração inválida"), QString::fromUtf8(error.what()));
        return;
    }
    try {
        set_autostart(config.start_with_system);
    } catch (const std::exception& error) {
        // The file is already saved with the new values, and the live
        // configuration matches it.
        QMessageBox::critical(this, QStringLiteral("Configuração inválida"), QString::fromUtf8(error.what()));
        return;
    }
    _update_sync_path_label();
    // The service restarts so that a new interval, folder or target takes
    // effect at once; unchecking automatic sync leaves it stopped.
    DashboardTab* dashboard = _window.dashboard_tab;
    dashboard->_stop_service();
    std::error_code ec;
    if (config.sync_enabled && std::filesystem::exists(token_file(), ec) && !config.local_root.empty()) {
        dashboard->_start_service();
    }
    QMessageBox::information(this, QStringLiteral("Pelk Drive"), QStringLiteral("Configurações salvas."));
}

}  // namespace pelk::gui
