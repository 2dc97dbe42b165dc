#include "gui/settings_tab.h"

#include <QMessageBox>
#include <QStringList>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "gui/app_context.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/settings_form.h"
#include "system/autostart.h"

namespace pelk::gui {

namespace {

const QString INVALID_TITLE = QStringLiteral("Configuração inválida");

}  // namespace

SettingsTab::SettingsTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    form = new SettingsForm(this);
    layout->addWidget(form);
    layout->addStretch(1);
    connect(form, &SettingsForm::save_requested, this, &SettingsTab::_save_settings);
}

void SettingsTab::_load_config_into_ui() {
    form->load(*_context.config);
    _context.configuration_was_changed();
}

QString SettingsTab::_keys_only_in_file(const AppConfig& config, const std::filesystem::path& file) {
    // A key whose default value removes messages is one the rules refuse.
    const std::size_t refused = config.validate().size();
    const AppConfig defaults;
    struct Key {
        const char* name;
        void (*reset)(AppConfig&, const AppConfig&);
    };
    const Key keys[] = {
        {"max_workers", [](AppConfig& c, const AppConfig& d) { c.max_workers = d.max_workers; }},
        {"chunk_size_mb", [](AppConfig& c, const AppConfig& d) { c.chunk_size_mb = d.chunk_size_mb; }},
        {"ignore_patterns", [](AppConfig& c, const AppConfig& d) { c.ignore_patterns = d.ignore_patterns; }},
    };
    QStringList names;
    for (const Key& key : keys) {
        AppConfig trial = config;
        key.reset(trial, defaults);
        if (trial.validate().size() < refused) names << QString::fromLatin1(key.name);
    }
    if (names.isEmpty()) return {};
    return QStringLiteral("O valor de %1 vem do arquivo %2, que não tem campo nesta janela: corrija-o no arquivo e "
                          "abra o Pelk Drive de novo.")
        .arg(names.join(QStringLiteral(", ")), to_qstring(path_utf8(file)));
}

void SettingsTab::_save_settings() {
    AppConfig& config = *_context.config;
    const AppConfig previous = config;
    form->store_into(config);
    try {
        _context.store.save(config);
    } catch (const std::exception& error) {
        // Nothing was written: the live configuration goes back to what the
        // file holds, so passes and the closing rules never use refused values.
        QString message = QString::fromUtf8(error.what());
        const QString in_file = _keys_only_in_file(config, _context.store.path());
        if (!in_file.isEmpty()) message += QLatin1Char(' ') + in_file;
        config = previous;
        QMessageBox::critical(this, INVALID_TITLE, message);
        return;
    }
    try {
        set_autostart(config.start_with_system);
    } catch (const std::exception& error) {
        // The file is already saved with the new values, and the live
        // configuration matches it.
        QMessageBox::critical(this, INVALID_TITLE, QString::fromUtf8(error.what()));
        return;
    }
    // The form shows what was saved (an empty folder name as the default).
    form->load(config);
    _context.configuration_was_changed();
    // The service restarts so that a new interval, folder or target takes
    // effect at once; unchecking automatic sync leaves it stopped.
    _context.sync._apply_saved_settings();
    QMessageBox::information(this, QStringLiteral("Pelk Drive"), QStringLiteral("Configurações salvas."));
}

}  // namespace pelk::gui
