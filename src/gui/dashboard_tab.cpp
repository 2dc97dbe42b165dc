/*
 * Turns controller signals into texts, button states and a progress bar on two cards, and button
 * clicks into controller calls. The constructor does the wiring; afterwards the widgets themselves
 * hold what is known of the account and the pass, with no copy kept in the tab. A manual pass goes
 * out through `_run_sync` and comes back as signals: the start handler disables the sync and
 * connect buttons and makes the bar busy, and the handlers for its end have to undo both. A new
 * way for a pass to end therefore needs the same release.
 */
#include "gui/dashboard_tab.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "core/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "gui/account_card.h"
#include "gui/app_context.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/sync_card.h"

namespace pelk::gui {

namespace {

const QString BULLET = QStringLiteral("  •  ");

// Account values are text, so numbers are parsed here. A missing key, an empty value, text that
// does not start with a number and a number beyond 64 bits all give 0. Parsing stops at the first
// character that does not fit, so "15 GB" gives 15.
std::int64_t whole_number(const AccountMap& account, const char* key) {
    auto it = account.find(key);
    if (it == account.end() || it->second.empty()) return 0;
    try {
        return std::stoll(it->second);
    } catch (const std::exception&) {
        return 0;
    }
}

// A missing key gives a null string, which joins into a line as nothing.
QString text_of(const AccountMap& account, const char* key) {
    auto it = account.find(key);
    return it == account.end() ? QString() : QString::fromStdString(it->second);
}

}  // namespace

DashboardTab::DashboardTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(14);
    account_card = new AccountCard(this);
    sync_card = new SyncCard(this);
    layout->addWidget(account_card);
    layout->addWidget(sync_card);
    layout->addStretch(1);
    // No service runs before the first connection.
    sync_card->pause_button->setText(SyncCard::resume_text());

    // Going through fromLocalFile keeps characters such as '#' or '%' in a folder name from being
    // read as URL syntax.
    open_folder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };

    connect(account_card->connect_button, &QPushButton::clicked, this, [this] { _connect_account(true, false); });
    connect(account_card->disconnect_button, &QPushButton::clicked, this, [this] { _disconnect(); });
    connect(sync_card->sync_button, &QPushButton::clicked, this, [this] { _run_sync(false); });
    connect(sync_card->pause_button, &QPushButton::clicked, this, [this] { _toggle_service(); });
    connect(sync_card->open_folder_button, &QPushButton::clicked, this, [this] { _open_local_folder(); });

    AccountController& account = _context.account;
    connect(&account, &AccountController::account_changed, this, &DashboardTab::_show_account);
    // The button state is read back from the controller, so it follows whether a saved sign-in
    // exists at that moment, whatever the new connection state is.
    connect(&account, &AccountController::connection_state_changed, this, [this] {
        account_card->disconnect_button->setEnabled(_context.account.has_saved_sign_in());
    });
    connect(&account, &AccountController::status, this, &DashboardTab::_show_status);
    connect(&account, &AccountController::detail, sync_card->progress_label, &QLabel::setText);
    // While connecting, a silent attempt disables the button and an interactive one leaves it as
    // it was; the end of either kind enables it.
    connect(&account, &AccountController::connecting_changed, this, [this](bool connecting, bool silent) {
        // A silent check is short; an interactive one keeps the button usable
        // so that a sign-in left waiting in the browser can be replaced.
        if (silent || !connecting) account_card->connect_button->setEnabled(!connecting);
    });
    connect(&account, &AccountController::connect_failed, this, [this](const QString& message) {
        QMessageBox::critical(this, QStringLiteral("Login não concluído"), message);
    });
    connect(&account, &AccountController::session_expired, this, [this] {
        account_card->account_label->setText(AccountCard::session_expired_text());
        account_card->quota_label->clear();
    });
    connect(&account, &AccountController::failed, this,
            [this](const QString& title, const QString& message) { QMessageBox::warning(this, title, message); });

    SyncController& sync = _context.sync;
    connect(&sync, &SyncController::pass_started, this, &DashboardTab::_on_pass_started);
    connect(&sync, &SyncController::status, this, &DashboardTab::_show_status);
    connect(&sync, &SyncController::progress, this, &DashboardTab::_on_progress);
    connect(&sync, &SyncController::pass_finished, this, &DashboardTab::_on_pass_finished);
    connect(&sync, &SyncController::pass_failed, this, &DashboardTab::_on_pass_failed);
    connect(&sync, &SyncController::pass_cancelled, this, &DashboardTab::_on_pass_cancelled);
    // The button names what a click will do, not the current state: a running service shows the
    // pause text.
    connect(&sync, &SyncController::service_state_changed, this, [this](bool running) {
        sync_card->pause_button->setText(running ? SyncCard::pause_text() : SyncCard::resume_text());
    });
    connect(&sync, &SyncController::service_failed, this, [this](const QString& message) {
        _show_status(QStringLiteral("Não foi possível iniciar a sincronização automática."));
        sync_card->progress_label->setText(message);
    });

    // The constructor does not fill the path label, so it shows the folders only once this signal
    // arrives or the update method is called directly.
    connect(&_context, &AppContext::configuration_changed, this, &DashboardTab::_update_sync_path_label);
}

// ---- account --------------------------------------------------------------------

void DashboardTab::_show_account(const AccountMap& account, bool restoring) {
    // An empty map means no account. Returning here avoids a line made of a lone bullet, and
    // clearing the quota removes the figures of the account shown before.
    if (account.empty()) {
        account_card->account_label->setText(AccountCard::no_account_text());
        account_card->quota_label->clear();
        return;
    }
    QString line = text_of(account, "name") + BULLET + text_of(account, "email");
    // Shown until the next account arrives from Google.
    if (restoring) line += BULLET + QStringLiteral("restaurando…");
    account_card->account_label->setText(line);
    const std::int64_t used = whole_number(account, "usage");
    const std::int64_t limit = whole_number(account, "limit");
    // A limit of 0 also stands for a missing or unreadable one, so the quota text is left empty
    // instead of showing use out of zero.
    account_card->quota_label->setText(
        limit != 0 ? QStringLiteral("Uso: %1 de %2").arg(_format_bytes(used), _format_bytes(limit)) : QString());
}

void DashboardTab::_connect_account(bool force_auth, bool silent) {
    _context.account._connect_account(force_auth, silent);
}

void DashboardTab::_disconnect() {
    const auto answer = QMessageBox::question(this, QStringLiteral("Desconectar"),
                                              QStringLiteral("Remover a autorização desta conta neste computador?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    // The service stops before the sign-in goes, so that it is not left running on an
    // authorisation that is being removed.
    _context.sync._stop_service();
    _context.account._disconnect();
}

// ---- manual pass and results -------------------------------------------------------

void DashboardTab::_run_sync(bool force_auth) {
    // STARTED and BUSY need nothing more here, since the pass reports through signals.
    // NO_LOCAL_FOLDER alone leaves the switch and reaches the warning below.
    switch (_context.sync._run_sync(force_auth)) {
        case SyncController::ManualStart::STARTED:
        case SyncController::ManualStart::BUSY: return;
        case SyncController::ManualStart::NO_LOCAL_FOLDER: break;
    }
    // The page changes first because the warning blocks until it is dismissed; the user then
    // already sees where the folder is set.
    _context.show_tab(SETTINGS_TAB);
    QMessageBox::warning(this, QStringLiteral("Pasta local"), QStringLiteral("Escolha e salve uma pasta local primeiro."));
}

void DashboardTab::_on_pass_started() {
    sync_card->sync_button->setEnabled(false);
    account_card->connect_button->setEnabled(false);
    // An equal minimum and maximum of 0 puts a Qt progress bar in its busy animation, which lasts
    // until a later setRange gives it real bounds.
    sync_card->progress->setRange(0, 0);
    // Whatever the last pass or connection left there no longer applies.
    sync_card->progress_label->clear();
    _show_status(QStringLiteral("Iniciando sincronização…"));
}

void DashboardTab::_on_progress(const QString& label, qint64 done, qint64 total) {
    QProgressBar* bar = sync_card->progress;
    // Repeated on each report because the first one has to end the busy animation set at the start
    // of the pass.
    bar->setRange(0, 100);
    // The divisor is at least 1, so a total of 0 cannot divide by zero: 0 of 0 gives 0%, and 3 of
    // 0 gives 300, clamped to 100. Working in double avoids overflow for large byte counts, and
    // the cast drops the fraction: 199 of 200 is 99.5 and shows as 99%.
    const double ratio = static_cast<double>(done) / static_cast<double>(std::max<qint64>(total, 1));
    const int percent = static_cast<int>(std::clamp(ratio * 100.0, 0.0, 100.0));
    bar->setValue(percent);
    sync_card->progress_label->setText(QStringLiteral("%1 — %2%").arg(label).arg(percent));
}

void DashboardTab::_on_pass_finished(const SyncResult& shown) {
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    // A pass that reported no progress leaves the bar in its busy range, so the bounds must come
    // back before the value can show as full.
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(100);
    sync_card->progress_label->setText(QStringLiteral("↑ %1  ↓ %2  ↻ %3  ✎ %4  ⚠ %5")
                                           .arg(shown.uploaded)
                                           .arg(shown.downloaded)
                                           .arg(shown.updated)
                                           .arg(shown.renamed)
                                           .arg(shown.conflicts));
    _show_status(SyncController::finished_text(shown));
}

void DashboardTab::_on_pass_failed(const QString& message) {
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(0);
    _show_status(QStringLiteral("Falha na sincronização"));
    sync_card->progress_label->setText(message);
    // Shown last because the dialog blocks this method until it is closed; buttons, bar and labels
    // are already in their final state behind it.
    QMessageBox::critical(this, QStringLiteral("Erro no Pelk Drive"), message);
}

void DashboardTab::_on_pass_cancelled() {
    // The status line keeps what the stop said ("… pausada."); a manual pass
    // still running keeps its busy state.
    if (_context.sync.manual_pass_running()) return;
    // The same release as after a failure, but without a dialog and with both labels left as they
    // are.
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(0);
}

// ---- automatic service ------------------------------------------------------------------

void DashboardTab::_toggle_service() { _context.sync._toggle_service(); }

void DashboardTab::_open_local_folder() {
    const std::string& configured = _context.config->local_root;
    if (configured.empty()) return;
    const std::filesystem::path folder = expand_user(configured);
    std::error_code ec;
    // A folder that already exists is not an error here; `ec` is set only when the path cannot be
    // made into a directory. Creating it first gives the file manager something to open.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        QMessageBox::warning(this, QStringLiteral("Pasta local"),
                             QStringLiteral("Não foi possível criar a pasta %1.").arg(to_qstring(path_utf8(folder))));
        return;
    }
    open_folder(QString::fromStdString(path_utf8(folder)));
}

// The local side is shown as configured, without expanding it. On the remote side the Drive root
// wins over a chosen folder id, and without either the name is shown under "Meu Drive": local
// "~/Fotos", no id and the name "Fotos" give "~/Fotos  ↔  Meu Drive/Fotos".
void DashboardTab::_update_sync_path_label() {
    const AppConfig& config = *_context.config;
    const QString local = config.local_root.empty() ? QStringLiteral("Pasta local não configurada")
                                                    : QString::fromStdString(config.local_root);
    const QString name = QString::fromStdString(config.remote_folder_name);
    QString remote;
    if (config.sync_to_drive_root) remote = QStringLiteral("Meu Drive (raiz)");
    else if (!config.remote_folder_id.empty()) remote = QStringLiteral("Pasta remota: %1").arg(name);
    else remote = QStringLiteral("Meu Drive/%1").arg(name);
    sync_card->path_label->setText(local + QStringLiteral("  ↔  ") + remote);
}

void DashboardTab::_show_status(const QString& text) { sync_card->status_label->setText(text); }

}  // namespace pelk::gui
