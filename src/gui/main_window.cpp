/*
 * Builds the main window around one shared AppContext and routes events between the pages, the
 * controllers and the tray icon. Construction has a fixed order: the pages first, then the tray
 * menu, which copies the state of a dashboard button, then the signal connections, then the update
 * controller, which is handed widgets from both. Many of the slots only pass the call on to a
 * controller or page. Closing and quitting meet in _quitting: closeEvent either hides the window
 * or calls _quit, which stops background work before it ends the event loop.
 */
#include "gui/main_window.h"

#include "core/constants.h"
#include "core/logging.h"
#include "core/paths.h"
#include "database.h"
#include "gui/activity_tab.h"
#include "gui/app_context.h"
#include "gui/cloud_tab.h"
#include "gui/dashboard_tab.h"
#include "gui/explorer_tab.h"
#include "gui/format.h"
#include "gui/settings_tab.h"
#include "gui/shared_tab.h"
#include "gui/styles.h"
#include "gui/account_card.h"
#include "gui/sync_card.h"
#include "gui/transfers_tab.h"
#include "gui/update_controller.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace pelk::gui {

namespace {

std::unique_ptr<AppContext> open_context() {
    ConfigStore store;
    auto config = std::make_shared<AppConfig>(store.load());
    auto database = std::make_shared<Database>(database_file());
    return std::make_unique<AppContext>(std::move(config), std::move(database));
}

void set_object_name(QLabel* label, const char* name) {
    label->setObjectName(QString::fromLatin1(name));
    // The style sheet picks the new name up only after a re-polish.
    label->style()->unpolish(label);
    label->style()->polish(label);
}

}  // namespace

// open_context runs before the QMainWindow base is constructed, so an exception from loading the
// configuration or opening the database leaves no half-built window behind.
MainWindow::MainWindow(QWidget* parent) : MainWindow(open_context(), parent) {}

MainWindow::MainWindow(std::unique_ptr<AppContext> context, QWidget* parent)
    : QMainWindow(parent), _context(std::move(context)) {
    _build();
}

void MainWindow::_build() {
    // Jobs cut off by the end of the last run go back to the queue before
    // any worker starts.
    _context->database->recover_interrupted_transfers();
    setWindowTitle(to_qstring(APP_NAME) + QLatin1Char(' ') + to_qstring(APP_VERSION));
    resize(1120, 760);
    setMinimumSize(900, 640);

    // The pages must exist before the tray is built, because _build_tray reads
    // dashboard_tab->sync_card straight away.
    _build_ui();
    _build_tray();

    AppContext& c = *_context;
    // The index is used as it comes, so senders must count pages in the order in which _build_ui
    // adds them.
    connect(&c, &AppContext::tab_requested, this, [this](int index) { tabs->setCurrentIndex(index); });
    connect(&c.account, &AccountController::connection_state_changed, this, &MainWindow::_show_connection_state);
    connect(&c.sync, &SyncController::pass_finished, this, [this](const SyncResult& shown, bool notify) {
        if (notify) {
            _show_tray_message(to_qstring(APP_NAME), SyncController::finished_text(shown), QSystemTrayIcon::Information,
                               3500);
        }
    });
    // The automatic service's four window signals share the manual pass's slots.
    connect(this, &MainWindow::service_result, &c.sync, &SyncController::_on_sync_finished);
    // These are automatic connections: a signal emitted from another thread is queued and its slot
    // runs in the thread that c.sync lives in, so a worker can report without touching widgets
    // itself.
    connect(this, &MainWindow::service_error, &c.sync, &SyncController::_on_sync_error);
    connect(this, &MainWindow::service_status, &c.sync, &SyncController::_on_status);
    connect(this, &MainWindow::service_progress, &c.sync, &SyncController::_on_progress);

    // The widget pointers are copied into the controller here, so this has to follow _build_ui and
    // _build_tray; any earlier, dashboard_tab and tray_sync_action would still be null.
    update_controller = new UpdateController(
        c, *this,
        {dashboard_tab->account_card->update_label, dashboard_tab->account_card->update_button,
         dashboard_tab->sync_card->sync_button, dashboard_tab->sync_card->status_label, tray_sync_action});

    settings_tab->_load_config_into_ui();
    // Called after the connections above, so that a connection state signalled during start-up
    // already reaches the heading label.
    c.account.start_up();
    // The timer fires from the event loop, once the window has been built, and passing this as
    // context drops the call if the window is destroyed first.
    QTimer::singleShot(1200, this, &MainWindow::_check_updates);
}

MainWindow::~MainWindow() {
    // Controllers stop their service and tasks before the tabs they report
    // to go away.
    _context->sync.shut_down();
    _context->workers.cancel_all();
    // _context is freed as soon as this body ends, so the wait has no limit: a task that outlived
    // it would work on freed memory. Tasks that _quit gave up waiting for are waited for here. The
    // pages are deleted later still, by the QWidget destructor, so their own destructors must not
    // use the context.
    _context->workers.wait_all(QDeadlineTimer(QDeadlineTimer::Forever));
}

void MainWindow::show_or_hide_on_start(bool force_minimized) {
    if (!(force_minimized || _context->config->launch_minimized)) {
        show();
        return;
    }
    if (_system_tray_available()) {
        hide();
    } else {
        // Without a tray a hidden window could not be reached again: start
        // minimised to the task bar instead.
        showMinimized();
    }
}

// --- frame --------------------------------------------------------------------

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(24, 22, 24, 22);
    root->setSpacing(18);

    auto* heading = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    auto* title = new QLabel(to_qstring(APP_NAME), central);
    title->setObjectName(QStringLiteral("Title"));
    auto* subtitle = new QLabel(QStringLiteral("Sincronize, navegue e baixe seus arquivos do Google Drive"), central);
    subtitle->setObjectName(QStringLiteral("Subtitle"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    heading->addLayout(titles);
    heading->addStretch(1);
    // Text and object name for the time until _show_connection_state is first called.
    connection_label = new QLabel(QStringLiteral("● Desconectado"), central);
    connection_label->setObjectName(QStringLiteral("StatusBad"));
    heading->addWidget(connection_label);
    root->addLayout(heading);

    tabs = new QTabWidget(central);
    // The order of these calls is the numbering in TabIndex. A page inserted or moved here needs
    // the same change in that enum, or requests for a page will open a different one.
    tabs->addTab(_dashboard_tab(), QStringLiteral("Visão geral"));
    tabs->addTab(_explorer_tab(), QStringLiteral("Arquivos locais"));
    tabs->addTab(_cloud_tab(), QStringLiteral("Nuvem"));
    tabs->addTab(_transfers_tab(), QStringLiteral("Transferências"));
    tabs->addTab(_shared_tab(), QStringLiteral("Compartilhados"));
    tabs->addTab(_activity_tab(), QStringLiteral("Atividade"));
    tabs->addTab(_settings_tab(), QStringLiteral("Configurações"));
    root->addWidget(tabs, 1);

    setCentralWidget(central);
}

// Each of these seven functions creates its page without a parent and keeps the pointer in a
// member for later access. addTab then makes the tab widget the owner, so the members must not be
// deleted.
QWidget* MainWindow::_dashboard_tab() { return dashboard_tab = new DashboardTab(*_context); }
QWidget* MainWindow::_explorer_tab() { return explorer_tab = new ExplorerTab(*_context); }
QWidget* MainWindow::_cloud_tab() { return cloud_tab = new CloudTab(*_context); }
QWidget* MainWindow::_transfers_tab() { return transfers_tab = new TransfersTab(*_context); }
QWidget* MainWindow::_shared_tab() { return shared_tab = new SharedTab(*_context); }
QWidget* MainWindow::_activity_tab() { return activity_tab = new ActivityTab(*_context); }
QWidget* MainWindow::_settings_tab() { return settings_tab = new SettingsTab(*_context); }

// The gui:: qualifier is needed: without it the name would find this member first, and the
// function would call itself without end.
QString MainWindow::_format_bytes(qint64 bytes) { return gui::_format_bytes(bytes); }

void MainWindow::_show_connection_state(ConnectionState state) {
    // There is no default branch, so a state added to the enum leaves the label as it was until it
    // gets a case of its own.
    switch (state) {
        case ConnectionState::DISCONNECTED:
            connection_label->setText(QStringLiteral("● Desconectado"));
            connection_label->setStyleSheet(QString::fromLatin1(DISCONNECTED_STYLE));
            return;
        case ConnectionState::SAVED_SESSION:
            connection_label->setText(QStringLiteral("● Sessão salva"));
            connection_label->setStyleSheet(QString::fromLatin1(CONNECTED_STYLE));
            return;
        case ConnectionState::CONNECTED:
            connection_label->setText(QStringLiteral("● Conectado"));
            set_object_name(connection_label, "StatusGood");
            connection_label->setStyleSheet(QString::fromLatin1(CONNECTED_STYLE));
            return;
        case ConnectionState::VALIDATION_PENDING:
            connection_label->setText(QStringLiteral("● Validação pendente"));
            connection_label->setStyleSheet(QString::fromLatin1(WARNING_STYLE));
            return;
    }
}

// --- forwards ---------------------------------------------------------------------

void MainWindow::_run_sync(bool force_auth) { dashboard_tab->_run_sync(force_auth); }
void MainWindow::_start_service() { _context->sync._start_service(); }
void MainWindow::_stop_service() { _context->sync._stop_service(); }
void MainWindow::_toggle_service() { _context->sync._toggle_service(); }
void MainWindow::_resume_sync_service(bool was_running) { _context->sync._resume_sync_service(was_running); }

void MainWindow::_manual_cloud_error(bool was_running, const QString& message) {
    // The service is resumed before the message box, because critical blocks until the user closes
    // it and the service would otherwise stay paused for all that time.
    _context->sync._resume_sync_service(was_running);
    QMessageBox::critical(this, QStringLiteral("Operação não concluída"), message);
}

// --- tray -----------------------------------------------------------------------

void MainWindow::_build_tray() {
    tray = new QSystemTrayIcon(application_icon(), this);
    tray_menu = new QMenu(this);
    QAction* open_action = tray_menu->addAction(QStringLiteral("Abrir Pelk Drive"));
    connect(open_action, &QAction::triggered, this, &MainWindow::_show_window);
    tray_sync_action = tray_menu->addAction(QStringLiteral("Sincronizar agora"));
    connect(tray_sync_action, &QAction::triggered, this, [this] { _run_sync(false); });
    // The menu entry follows the dashboard's button, whoever enables or
    // disables it (a pass, the mandatory update notice).
    QPushButton* button = dashboard_tab->sync_card->sync_button;
    // The event filter reports only later changes, so the button's present state is copied once by
    // hand. The action is created before the filter is installed, since eventFilter uses it
    // without a null check.
    tray_sync_action->setEnabled(button->isEnabled());
    button->installEventFilter(this);
    tray_menu->addSeparator();
    QAction* quit_action = tray_menu->addAction(QStringLiteral("Sair"));
    connect(quit_action, &QAction::triggered, this, &MainWindow::_quit);
    tray->setContextMenu(tray_menu);
    tray->setToolTip(to_qstring(APP_NAME));
    connect(tray, &QSystemTrayIcon::activated, this, &MainWindow::_on_tray_activated);
    tray->show();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends EnabledChange after the state has changed, so isEnabled already gives the new
    // value. The event is then passed to the base class rather than swallowed, and the button
    // still handles it itself.
    if (event->type() == QEvent::EnabledChange && watched == dashboard_tab->sync_card->sync_button) {
        tray_sync_action->setEnabled(dashboard_tab->sync_card->sync_button->isEnabled());
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) _show_window();
}

// This and the three slots below need update_controller, which is null until _build has created
// it.
void MainWindow::_check_updates() { update_controller->_check_updates(); }
void MainWindow::_update_check_finished(const QVariant& result) { update_controller->_update_check_finished(result); }
void MainWindow::_update_check_error(const QString& message) { update_controller->_update_check_error(message); }
void MainWindow::_download_current_update() { update_controller->_download_current_update(); }

bool MainWindow::_system_tray_available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void MainWindow::_show_tray_message(const QString& title, const QString& text,
                                    QSystemTrayIcon::MessageIcon icon, int msecs) {
    tray->showMessage(title, text, icon, msecs);
}

void MainWindow::_show_window() {
    // Only the minimised flag is cleared, so a window that was maximised comes back maximised.
    // Without this step show would leave a minimised window in the task bar.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// --- closing and quitting ---------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event) {
    // Hiding needs all three conditions. Once _quitting is set, a close request is accepted, so
    // this rule cannot hold up the end of the program.
    if (!_quitting && _context->config->minimize_to_tray && _system_tray_available()) {
        event->ignore();
        hide();
        _show_tray_message(to_qstring(APP_NAME), QStringLiteral("O aplicativo continua sincronizando na bandeja."),
                           QSystemTrayIcon::Information, 10000);
        return;
    }
    // Without a tray a hidden window could not be reached again: quit.
    event->accept();
    // When _quit is already running, accepting the event is enough.
    if (!_quitting) _quit();
}

void MainWindow::_quit() {
    // The flag makes a second call return at once, for example when a close event arrives while
    // the first call is still at work.
    if (_quitting) return;
    _quitting = true;
    _context->sync.shut_down();
    // Cancelling comes before waiting, otherwise the tasks would get no request to stop and could
    // use up the whole time limit.
    _context->workers.cancel_all();
    // Running out of time is only logged and the exit goes ahead; the destructor later waits for
    // whatever is left.
    if (!_context->workers.wait_all(QDeadlineTimer(quit_wait_ms))) {
        get_logger(WINDOW_LOGGER)->warn("Uma tarefa em segundo plano ainda está terminando ao sair.");
    }
    // exit, not quit: Qt's quit first asks every window to close, and the
    // close-to-tray rule would refuse it.
    QCoreApplication::exit(0);
}

}  // namespace pelk::gui
