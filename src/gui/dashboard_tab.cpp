#include "gui/dashboard_tab.h"

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "auth/google_authenticator.h"
#include "auth/secure_store.h"
#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "database.h"
#include "gui/account_card.h"
#include "gui/dashboard_workers.h"
#include "gui/main_window.h"
#include "gui/sync_card.h"
#include "gui/sync_types.h"
#include "runtime.h"
#include "sync/sync_service.h"

namespace pelk::gui {

namespace {

const QString APP_TITLE = QStringLiteral("Pelk Drive");
const QString CONNECTED_STYLE = QStringLiteral("color: #65d58b; font-weight: 600;");
const QString DISCONNECTED_STYLE = QStringLiteral("color: #ff7b72; font-weight: 600;");
const QString PENDING_STYLE = QStringLiteral("color: #e3b341; font-weight: 600;");
const QString BULLET = QStringLiteral("  •  ");

std::int64_t whole_number(const std::map<std::string, std::string>& account, const char* key) {
    auto it = account.find(key);
    if (it == account.end() || it->second.empty()) return 0;
    try {
        return std::stoll(it->second);
    } catch (const std::exception&) {
        return 0;
    }
}

QString text_of(const std::map<std::string, std::string>& account, const char* key) {
    auto it = account.find(key);
    return it == account.end() ? QString() : QString::fromStdString(it->second);
}

void set_object_name(QLabel* label, const char* name) {
    label->setObjectName(QString::fromLatin1(name));
    // The style sheet picks the new name up only after a re-polish.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

}  // namespace

// Lets the automatic service's thread reach the window until the window
// goes away; a pass that outlives a stop (a long transfer) must not touch a
// destroyed window.
struct DashboardTab::ServiceRelay {
    std::mutex mutex;
    MainWindow* window;
};

DashboardTab::DashboardTab(MainWindow& window, QWidget* parent)
    : QWidget(parent), _window(window), _relay(std::make_shared<ServiceRelay>()) {
    _relay->window = &window;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(14);
    account_card = new AccountCard(this);
    sync_card = new SyncCard(this);
    layout->addWidget(account_card);
    layout->addWidget(sync_card);
    layout->addStretch(1);

    open_folder = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
    browser_opener = [this](const std::string& url) {
        // Desktop services belong to the window's thread.
        QMetaObject::invokeMethod(this, [target = QUrl(QString::fromStdString(url))] {
            QDesktopServices::openUrl(target);
        });
    };

    connect(account_card->connect_button, &QPushButton::clicked, this, [this] { _connect_account(true, false); });
    connect(account_card->disconnect_button, &QPushButton::clicked, this, [this] { _disconnect(); });
    connect(sync_card->sync_button, &QPushButton::clicked, this, [this] { _run_sync(false); });
    connect(sync_card->pause_button, &QPushButton::clicked, this, [this] { _toggle_service(); });
    connect(sync_card->open_folder_button, &QPushButton::clicked, this, [this] { _open_local_folder(); });
    if (window.tray_sync_action) {
        connect(window.tray_sync_action, &QAction::triggered, this, [this] { _run_sync(false); });
        window.tray_sync_action->setEnabled(true);
    }

    // The automatic service's passes arrive through the window's signals and
    // share the manual pass's slots.
    connect(&window, &MainWindow::service_result, this, &DashboardTab::_on_sync_finished);
    connect(&window, &MainWindow::service_error, this, &DashboardTab::_on_sync_error);
    connect(&window, &MainWindow::service_status, sync_card->status_label, &QLabel::setText);
    connect(&window, &MainWindow::service_progress, this, &DashboardTab::_on_progress);
}

DashboardTab::~DashboardTab() {
    std::lock_guard lock(_relay->mutex);
    _relay->window = nullptr;
}

void DashboardTab::_detach_from_window() {
    std::lock_guard lock(_relay->mutex);
    _relay->window = nullptr;
}

bool DashboardTab::_token_file_exists() const {
    std::error_code ec;
    return std::filesystem::exists(token_file(), ec);
}

// ---- account --------------------------------------------------------------------

void DashboardTab::_set_account(const std::map<std::string, std::string>& account) {
    _window.account_info = account;
    try {
        nlohmann::ordered_json payload = nlohmann::ordered_json::object();
        for (const auto& [key, value] : account) payload[key] = value;
        _window.account_cache.save(payload);
    } catch (const std::exception& e) {
        // The cache only speeds up the next start; the account is still shown.
        get_logger(WINDOW_LOGGER)->warn("Não foi possível salvar o cache da conta: {}", e.what());
    }
    account_card->account_label->setText(text_of(account, "name") + BULLET + text_of(account, "email"));
    const std::int64_t used = whole_number(account, "usage");
    const std::int64_t limit = whole_number(account, "limit");
    account_card->quota_label->setText(limit != 0 ? QStringLiteral("Uso: %1 de %2").arg(
                                                         MainWindow::_format_bytes(used), MainWindow::_format_bytes(limit))
                                                   : QString());
    QLabel* line = _window.connection_label;
    line->setText(QStringLiteral("● Conectado"));
    set_object_name(line, "StatusGood");
    line->setStyleSheet(CONNECTED_STYLE);
}

void DashboardTab::_restore_cached_account() {
    if (!_token_file_exists()) {
        _window.account_cache.clear();
        return;
    }
    const nlohmann::ordered_json cached = _window.account_cache.load();
    if (!cached.is_object() || cached.empty()) return;
    std::map<std::string, std::string> account;
    for (const auto& [key, value] : cached.items()) {
        if (value.is_null()) continue;
        account[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    _set_account(account);
    account_card->account_label->setText(account_card->account_label->text() + BULLET +
                                         QStringLiteral("restaurando…"));
}

void DashboardTab::_refresh_connection_state() {
    const GoogleAuthenticator authenticator = build_authenticator(*_window.config);
    account_card->disconnect_button->setEnabled(_token_file_exists());
    QLabel* line = _window.connection_label;
    if (authenticator.is_connected()) {
        line->setText(_window.account_info.empty() ? QStringLiteral("● Sessão salva") : QStringLiteral("● Conectado"));
        line->setStyleSheet(CONNECTED_STYLE);
    } else {
        line->setText(QStringLiteral("● Desconectado"));
        line->setStyleSheet(DISCONNECTED_STYLE);
    }
}

void DashboardTab::_connect_account(bool force_auth, bool silent) {
    if (_window._worker_running(WorkerKind::ACCOUNT)) {
        // A sign-in that waits for the browser has no time limit: a new
        // interactive request abandons it and starts again once it has ended.
        if (!silent && !_account_silent) {
            _pending_connection = std::make_unique<PendingConnection>(PendingConnection{force_auth, silent});
            ++_account_generation;
            _window.account_thread->cancel();
        }
        return;
    }
    _start_account_worker(force_auth, silent);
}

void DashboardTab::_start_account_worker(bool force_auth, bool silent) {
    // A silent check is short; an interactive one keeps the button usable so
    // that a sign-in left waiting in the browser can be replaced.
    if (silent) account_card->connect_button->setEnabled(false);
    if (!silent) _show_status(QStringLiteral("Conectando a conta Google…"));
    _account_silent = silent;
    const int generation = ++_account_generation;
    auto* account_worker = new AccountWorker(*_window.config, force_auth, !silent, browser_opener);
    connect(account_worker->signals, &WorkerSignals::finished, this, [this, generation](const QVariant& result) {
        if (generation == _account_generation) _on_account_connected(result);
    });
    connect(account_worker->signals, &WorkerSignals::error, this, [this, generation, silent](const QString& message) {
        if (generation != _account_generation) return;  // replaced by a newer connection
        if (silent) _on_silent_account_error(message);
        else _on_account_error(message);
    });
    if (!_window._start_worker(WorkerKind::ACCOUNT, account_worker)) return;
    connect(_window.account_thread, &QThread::finished, this, [this] {
        if (!_pending_connection) return;
        const PendingConnection next = *_pending_connection;
        _pending_connection.reset();
        // The clean-up slot of the ended thread runs before this one.
        QTimer::singleShot(0, this, [this, next] { _connect_account(next.force_auth, next.silent); });
    });
}

void DashboardTab::_on_account_connected(const QVariant& result) {
    account_card->connect_button->setEnabled(true);
    _refresh_connection_state();
    if (result.canConvert<QVariantMap>()) _set_account(account_from_variant(result));
    _show_status(QStringLiteral("Conta Google conectada."));
    if (_token_file_exists()) QTimer::singleShot(200, &_window, [this] { _window._refresh_cloud_root(); });
    const AppConfig& config = *_window.config;
    if (config.sync_enabled && !config.local_root.empty() && !_window.sync_service) {
        QTimer::singleShot(300, this, [this] { _start_service(); });
    }
}

void DashboardTab::_on_account_error(const QString& message) {
    account_card->connect_button->setEnabled(true);
    _show_status(QStringLiteral("Falha ao conectar a conta"));
    QMessageBox::critical(this, QStringLiteral("Login não concluído"), message);
}

void DashboardTab::_on_silent_account_error(const QString& message) {
    account_card->connect_button->setEnabled(true);
    if (_token_file_exists()) {
        QLabel* line = _window.connection_label;
        line->setText(QStringLiteral("● Validação pendente"));
        line->setStyleSheet(PENDING_STYLE);
        _show_status(QStringLiteral("Sessão salva, mas não foi possível validá-la agora."));
        sync_card->progress_label->setText(message);
        return;
    }
    _window.account_cache.clear();
    _window.account_info.clear();
    account_card->account_label->setText(AccountCard::session_expired_text());
    account_card->quota_label->clear();
    _show_status(QStringLiteral("A conta Google precisa ser reconectada."));
    sync_card->progress_label->setText(message);
    _refresh_connection_state();
}

void DashboardTab::_disconnect() {
    const auto answer = QMessageBox::question(this, QStringLiteral("Desconectar"),
                                              QStringLiteral("Remover a autorização desta conta neste computador?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _stop_service();
    build_authenticator(*_window.config).disconnect();
    _window.account_cache.clear();
    _window.account_info.clear();
    account_card->account_label->setText(AccountCard::no_account_text());
    account_card->quota_label->clear();
    _refresh_connection_state();
}

// ---- manual pass and results -------------------------------------------------------

void DashboardTab::_run_sync(bool force_auth) {
    if (_window._worker_running(WorkerKind::SYNC)) return;
    if (_window.config->local_root.empty()) {
        _window.tabs->setCurrentIndex(SETTINGS_TAB);
        QMessageBox::warning(this, QStringLiteral("Pasta local"),
                             QStringLiteral("Escolha e salve uma pasta local primeiro."));
        return;
    }
    sync_card->sync_button->setEnabled(false);
    account_card->connect_button->setEnabled(false);
    sync_card->progress->setRange(0, 0);
    _show_status(QStringLiteral("Iniciando sincronização…"));
    auto* sync_worker = new SyncWorker(*_window.config, _window.database, force_auth, browser_opener);
    connect(sync_worker->signals, &WorkerSignals::status, sync_card->status_label, &QLabel::setText);
    connect(sync_worker->signals, &WorkerSignals::progress, this, &DashboardTab::_on_progress);
    connect(sync_worker->signals, &WorkerSignals::account, this,
            [this](const QVariant& details) { _set_account(account_from_variant(details)); });
    connect(sync_worker->signals, &WorkerSignals::finished, this, &DashboardTab::_on_sync_finished);
    connect(sync_worker->signals, &WorkerSignals::error, this, &DashboardTab::_on_sync_error);
    _window._start_worker(WorkerKind::SYNC, sync_worker);
}

void DashboardTab::_on_progress(const QString& label, qint64 done, qint64 total) {
    QProgressBar* bar = sync_card->progress;
    bar->setRange(0, 100);
    const double ratio = static_cast<double>(done) / static_cast<double>(std::max<qint64>(total, 1));
    const int percent = static_cast<int>(std::clamp(ratio * 100.0, 0.0, 100.0));
    bar->setValue(percent);
    sync_card->progress_label->setText(QStringLiteral("%1 — %2%").arg(label).arg(percent));
}

void DashboardTab::_on_sync_finished(const QVariant& value) {
    const SyncResult result = value.value<SyncResult>();
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(100);
    sync_card->progress_label->setText(QStringLiteral("↑ %1  ↓ %2  ↻ %3  ✎ %4  ⚠ %5")
                                           .arg(result.uploaded)
                                           .arg(result.downloaded)
                                           .arg(result.updated)
                                           .arg(result.renamed)
                                           .arg(result.conflicts));
    _show_status(QStringLiteral("Sincronização concluída com %1 alteração(ões) e %2 erro(s).")
                     .arg(result.total_changes())
                     .arg(result.errors));
    _refresh_connection_state();
    if (_token_file_exists() && !_window._worker_running(WorkerKind::CLOUD)) {
        QTimer::singleShot(250, &_window, [this] { _window._refresh_cloud_root(); });
    }
    // While a manual change on Drive is under way the service stays stopped;
    // the change restarts it when it ends.
    if (_window.config->sync_enabled && !_window.sync_service && _manual_changes == 0) _start_service();
    _window._show_tray_message(APP_TITLE, sync_card->status_label->text(), QSystemTrayIcon::Information, 3500);
}

void DashboardTab::_on_sync_error(const QString& message) {
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(0);
    _show_status(QStringLiteral("Falha na sincronização"));
    sync_card->progress_label->setText(message);
    _refresh_connection_state();
    QMessageBox::critical(this, QStringLiteral("Erro no Pelk Drive"), message);
}

// ---- automatic service ------------------------------------------------------------------

namespace {

// One automatic pass: a Drive client on the saved authorisation and an engine
// over it, kept together because the engine uses the client.
class ServicePass final : public SyncRunner {
public:
    ServicePass(std::unique_ptr<GoogleDriveClient> drive, const AppConfig& config,
                std::shared_ptr<Database> database, StatusCallback status, SyncProgressCallback progress)
        : database_(std::move(database)),
          drive_(std::move(drive)),
          engine_(config, *database_, *drive_, std::move(status), std::move(progress), PassOrigin::AUTOMATIC) {}
    SyncResult sync_once() override { return engine_.sync_once(); }
    void cancel() override { engine_.cancel(); }

private:
    // A pass can outlive the service's stop (a long transfer): it keeps what
    // it works on.
    std::shared_ptr<Database> database_;
    std::unique_ptr<GoogleDriveClient> drive_;
    SyncEngine engine_;
};

}  // namespace

void DashboardTab::_start_service() {
    const AppConfig& live = *_window.config;
    if (_window.sync_service || live.local_root.empty() || !_token_file_exists()) return;
    // The service's thread works on the values of this moment: a settings
    // save changes the live record on the window's thread, then restarts it.
    auto config = std::make_shared<const AppConfig>(live);
    std::shared_ptr<Database> database = _window.database;
    std::shared_ptr<ServiceRelay> relay = _relay;
    auto emit_to_window = [relay](auto&& send) {
        std::lock_guard lock(relay->mutex);
        if (relay->window) send(*relay->window);
    };
    SyncService::EngineFactory factory = [config, database, emit_to_window]() -> std::unique_ptr<SyncRunner> {
        auto drive = build_drive(*config, false, false);  // never the browser
        return std::make_unique<ServicePass>(
            std::move(drive), *config, database,
            [emit_to_window](const std::string& text) {
                emit_to_window([&](MainWindow& w) { Q_EMIT w.service_status(QString::fromStdString(text)); });
            },
            [emit_to_window](const std::string& label, std::int64_t done, std::int64_t total) {
                emit_to_window([&](MainWindow& w) {
                    Q_EMIT w.service_progress(QString::fromStdString(label), done, total);
                });
            });
    };
    _window.sync_service = std::make_unique<SyncService>(
        std::move(factory), expand_user(config->local_root), config->sync_interval_seconds,
        [emit_to_window](const SyncResult& result) {
            emit_to_window([&](MainWindow& w) { Q_EMIT w.service_result(QVariant::fromValue(result)); });
        },
        [emit_to_window](const std::exception& error) {
            emit_to_window([&](MainWindow& w) { Q_EMIT w.service_error(QString::fromUtf8(error.what())); });
        });
    _window.sync_service->start();
    _window.sync_service->trigger();
    sync_card->pause_button->setText(SyncCard::pause_text());
}

void DashboardTab::_stop_service() {
    _window._stop_service();
    sync_card->pause_button->setText(SyncCard::resume_text());
}

void DashboardTab::_toggle_service() {
    if (_window.sync_service) {
        _stop_service();
        _show_status(QStringLiteral("Sincronização automática pausada."));
    } else {
        _start_service();
        _show_status(QStringLiteral("Sincronização automática ativada."));
    }
}

bool DashboardTab::_pause_for_manual_change() {
    const bool was_running = _window.sync_service != nullptr;
    ++_manual_changes;
    _stop_service();
    return was_running;
}

void DashboardTab::_resume_sync_service(bool was_running) {
    _manual_changes = std::max(0, _manual_changes - 1);
    if (!was_running || !_window.config->sync_enabled || !_token_file_exists()) return;
    QTimer::singleShot(250, this, [this] {
        if (_manual_changes == 0) _start_service();
    });
}

void DashboardTab::_open_local_folder() {
    const std::string& configured = _window.config->local_root;
    if (configured.empty()) return;
    const std::filesystem::path folder = expand_user(configured);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        QMessageBox::warning(this, QStringLiteral("Pasta local"), QString::fromStdString(ec.message()));
        return;
    }
    open_folder(QString::fromStdString(path_utf8(folder)));
}

void DashboardTab::_start_up() {
    _restore_cached_account();
    _refresh_connection_state();
    if (_token_file_exists()) {
        _show_status(QStringLiteral("Restaurando sessão salva…"));
        QTimer::singleShot(250, this, [this] { _connect_account(false, true); });
    }
}

void DashboardTab::_show_status(const QString& text) { sync_card->status_label->setText(text); }

}  // namespace pelk::gui
