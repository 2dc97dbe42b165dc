/*
 * Shows an AppConfig as editable fields and turns the fields back into one: load fills the widgets
 * and store_into writes them to the object the caller passes. The form itself opens or saves no
 * configuration; a click on the save button only triggers save_requested. The check box for the
 * Drive root also decides, through _toggle_remote_target_fields, whether the remote folder's name
 * and ID can be edited.
 */
#include "gui/settings_form.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/constants.h"

#include <algorithm>

namespace pelk::gui {

namespace {

// Puts a field and its button side by side as a single form row. Adding them to the layout makes
// the row widget their parent, and the field takes all the spare width.
QWidget* with_button(QWidget* parent, QLineEdit* edit, QPushButton* button) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    return row;
}

QString trimmed(const QLineEdit* edit) { return edit->text().trimmed(); }

}  // namespace

SettingsForm::SettingsForm(QWidget* parent) : QFrame(parent) {
    setObjectName("Card");
    auto* form = new QFormLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Inside the card the check boxes take the card's colour, and their boxes
    // stay visible on the dark theme whether checked or not.
    setStyleSheet(QStringLiteral(
        "QCheckBox { background: transparent; }"
        "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #4a5160; border-radius: 4px;"
        " background: #12151b; }"
        "QCheckBox::indicator:checked { background: #6c5ce7; border-color: #6c5ce7; }"
        "QCheckBox::indicator:disabled { background: #252a34; }"));

    local_edit = new QLineEdit(this);
    local_button = new QPushButton(QStringLiteral("Escolher"), this);
    local_button->setObjectName("Secondary");
    credentials_edit = new QLineEdit(this);
    credentials_button = new QPushButton(QStringLiteral("Escolher"), this);
    credentials_button->setObjectName("Secondary");

    server_url_edit = new QLineEdit(this);
    // For display only: load fills this field, but store_into does not write it back.
    server_url_edit->setReadOnly(true);
    server_url_edit->setPlaceholderText(QStringLiteral("https://atualizacoes.exemplo.com.br"));

    drive_root_check = new QCheckBox(QStringLiteral("Sincronizar diretamente na raiz do Meu Drive"), this);
    drive_root_check->setToolTip(
        QStringLiteral("Quando ativado, a pasta local será sincronizada com o conteúdo geral do Meu Drive."));
    drive_root_warning = new QLabel(
        QStringLiteral("Atenção: este modo compara a pasta local com todo o Meu Drive. Use uma pasta local "
                       "vazia ou preparada para receber esse conteúdo."),
        this);
    drive_root_warning->setWordWrap(true);
    drive_root_warning->setStyleSheet("color: #e3b341; font-weight: 600;");

    remote_name_edit = new QLineEdit(this);
    remote_id_edit = new QLineEdit(this);
    remote_id_edit->setPlaceholderText(QStringLiteral("Opcional; vazio cria/localiza a pasta pelo nome"));

    interval_spin = new QSpinBox(this);
    // The range also applies to setValue, so a configured interval of 2 is shown as 5 by load, and
    // the next store_into writes 5.
    interval_spin->setRange(5, 3600);
    interval_spin->setSuffix(QStringLiteral(" segundos"));
    // A number typed outside the range becomes the nearest allowed one, in
    // the field, instead of silently returning to the previous value.
    interval_spin->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);

#ifdef _WIN32
    autostart_check = new QCheckBox(QStringLiteral("Iniciar junto com o Windows"), this);
#else
    autostart_check = new QCheckBox(QStringLiteral("Iniciar com o sistema"), this);
#endif
    tray_check = new QCheckBox(QStringLiteral("Fechar a janela para a bandeja"), this);
    delete_check = new QCheckBox(QStringLiteral("Propagar exclusões entre PC e Drive"), this);
    delete_check->setToolTip(QStringLiteral("Desativado por padrão para evitar perda acidental de arquivos."));
    sync_enabled_check = new QCheckBox(QStringLiteral("Sincronização automática ativada"), this);
    save_button = new QPushButton(QStringLiteral("Salvar configurações"), this);

    form->addRow(QStringLiteral("Pasta local"), with_button(this, local_edit, local_button));
    form->addRow(QStringLiteral("credentials.json"), with_button(this, credentials_edit, credentials_button));
    form->addRow(QStringLiteral("Servidor Pelk"), server_url_edit);
    form->addRow(QStringLiteral("Destino no Drive"), drive_root_check);
    // A row added without a label spans both columns, which gives the wrapped warning the full
    // width.
    form->addRow(drive_root_warning);
    form->addRow(QStringLiteral("Nome da pasta no Drive"), remote_name_edit);
    form->addRow(QStringLiteral("ID da pasta remota"), remote_id_edit);
    form->addRow(QStringLiteral("Intervalo"), interval_spin);
    form->addRow(autostart_check);
    form->addRow(tray_check);
    form->addRow(delete_check);
    form->addRow(sync_enabled_check);
    form->addRow(save_button);

    connect(local_button, &QPushButton::clicked, this, [this] { _choose_local(); });
    connect(credentials_button, &QPushButton::clicked, this, [this] { _choose_credentials(); });
    // toggled fires for a click and for setChecked alike, but only when the state really changes.
    connect(drive_root_check, &QCheckBox::toggled, this, [this](bool on) { _toggle_remote_target_fields(on); });
    connect(save_button, &QPushButton::clicked, this, &SettingsForm::save_requested);

    // The box starts unchecked and has sent no signal yet, so the matching state is set by hand;
    // this also hides the warning, which would otherwise show until load runs.
    _toggle_remote_target_fields(false);
}

void SettingsForm::load(const AppConfig& config) {
    local_edit->setText(QString::fromStdString(config.local_root));
    credentials_edit->setText(QString::fromStdString(config.credentials_path));
    server_url_edit->setText(QString::fromStdString(config.server_url));
    drive_root_check->setChecked(config.sync_to_drive_root);
    remote_name_edit->setText(QString::fromStdString(config.remote_folder_name));
    remote_id_edit->setText(QString::fromStdString(config.remote_folder_id));
    interval_spin->setValue(config.sync_interval_seconds);
    autostart_check->setChecked(config.start_with_system);
    tray_check->setChecked(config.minimize_to_tray);
    delete_check->setChecked(config.propagate_deletes);
    sync_enabled_check->setChecked(config.sync_enabled);
    // If the box already had the configured state, setChecked sent no signal. This call makes the
    // fields agree with it in either case.
    _toggle_remote_target_fields(config.sync_to_drive_root);
}

int SettingsForm::_interval_typed() const {
    // What the user typed counts even before the field lost the focus; a
    // number out of range is taken as the nearest allowed one.
    bool ok = false;
    // cleanText leaves out the suffix, so "2 segundos" is read as 2 and then raised to 5 by the
    // clamp. An empty field, or a number too large for int, fails to convert and the last valid
    // value of the spin box is used.
    const int typed = interval_spin->cleanText().trimmed().toInt(&ok);
    if (!ok) return interval_spin->value();
    return std::clamp(typed, interval_spin->minimum(), interval_spin->maximum());
}

// Overwrites only the settings edited here. Others, such as server_url and launch_minimized, keep
// what config already holds, so the caller should pass the current configuration and not a fresh
// one.
void SettingsForm::store_into(AppConfig& config) const {
    config.local_root = trimmed(local_edit).toStdString();
    config.credentials_path = trimmed(credentials_edit).toStdString();
    config.sync_to_drive_root = drive_root_check->isChecked();
    const QString name = trimmed(remote_name_edit);
    // A name that is empty or only spaces is stored as the default folder name; the field on
    // screen is not changed. The explicit std::string gives both branches the same type.
    config.remote_folder_name = name.isEmpty() ? std::string(DEFAULT_REMOTE_FOLDER) : name.toStdString();
    // Name and ID are stored even when the Drive root is selected, so they are still there when
    // that mode is switched off again.
    config.remote_folder_id = trimmed(remote_id_edit).toStdString();
    config.sync_interval_seconds = _interval_typed();
    config.start_with_system = autostart_check->isChecked();
    config.minimize_to_tray = tray_check->isChecked();
    config.propagate_deletes = delete_check->isChecked();
    config.sync_enabled = sync_enabled_check->isChecked();
}

void SettingsForm::_toggle_remote_target_fields(bool drive_root) {
    const QString tip = drive_root ? QStringLiteral("Ignorado porque a raiz do Meu Drive está selecionada.") : QString();
    for (QLineEdit* edit : {remote_name_edit, remote_id_edit}) {
        // Disabling a field keeps its text, which is what lets store_into go on reading it.
        // Outside root mode the tip is an empty string, which removes the tooltip.
        edit->setEnabled(!drive_root);
        edit->setToolTip(tip);
    }
    drive_root_warning->setVisible(drive_root);
}

void SettingsForm::_choose_local() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, QStringLiteral("Escolha a pasta sincronizada"), local_edit->text());
    // The dialog returns an empty string when it is cancelled; the path already in the field then
    // stays.
    if (!chosen.isEmpty()) local_edit->setText(chosen);
}

void SettingsForm::_choose_credentials() {
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Escolha o credentials.json"), credentials_edit->text(), QStringLiteral("JSON (*.json)"));
    // As with the folder, a cancelled dialog changes nothing. A chosen path only reaches the
    // configuration through store_into.
    if (!chosen.isEmpty()) credentials_edit->setText(chosen);
}

}  // namespace pelk::gui
