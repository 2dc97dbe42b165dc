#include "gui/main_window.h"

#include "core/constants.h"
#include "core/paths.h"
#include "gui/activity_tab.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_tab.h"
#include "gui/dashboard_tab.h"
#include "gui/explorer_tab.h"
#include "gui/format.h"
#include "core/logging.h"
#include "gui/settings_tab.h"
#include "gui/shared_tab.h"
#include "gui/transfers_tab.h"
#include "transfers/transfer_queue.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

namespace pelk::gui {

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      config(std::make_shared<AppConfig>(store.load())),
      database(std::make_shared<Database>(database_file())),
      account_cache(account_cache_file()) {
    // Jobs cut off by the end of the last run go back to the queue before
    // any worker starts.
    database->recover_interrupted_transfers();
    setWindowTitle(to_qstring(APP_NAME) + QLatin1Char(' ') + to_qstring(APP_VERSION));
    resize(1120, 760);
    setMinimumSize(900, 640);

    cloud_controller = new CloudController(*this, this);
    _build_ui();
    _build_tray();
    settings_tab->_load_config_into_ui();
    dashboard_tab->_start_up();
}

MainWindow::~MainWindow() {
    dashboard_tab->_detach_from_window();
    // A thread still running here would be destroyed under its task.
    _stop_service();
    _stop_workers();
}

void MainWindow::show_or_hide_on_start(bool force_minimized) {
    if (!(force_minimized || config->launch_minimized)) {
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
    connection_label = new QLabel(QStringLiteral("● Desconectado"), central);
    connection_label->setObjectName(QStringLiteral("StatusBad"));
    heading->addWidget(connection_label);
    root->addLayout(heading);

    tabs = new QTabWidget(central);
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

QWidget* MainWindow::_dashboard_tab() { return dashboard_tab = new DashboardTab(*this); }
QWidget* MainWindow::_explorer_tab() { return explorer_tab = new ExplorerTab(*this); }
QWidget* MainWindow::_cloud_tab() { return cloud_tab = new CloudTab(*this, *cloud_controller); }
QWidget* MainWindow::_transfers_tab() { return transfers_tab = new TransfersTab(*this); }
QWidget* MainWindow::_shared_tab() { return shared_tab = new SharedTab(*this); }
QWidget* MainWindow::_activity_tab() { return activity_tab = new ActivityTab(*this); }
QWidget* MainWindow::_settings_tab() { return settings_tab = new SettingsTab(*this); }

QString MainWindow::_format_bytes(qint64 bytes) { return gui::_format_bytes(bytes); }

// --- forwards to the cloud page ------------------------------------------------

void MainWindow::_refresh_cloud_root() { cloud_tab->_refresh_cloud_root(); }

QString MainWindow::_current_cloud_parent_id() const { return cloud_tab->_current_cloud_parent_id(); }

// --- uploads into the queue --------------------------------------------------------

void MainWindow::_enqueue_cloud_files() {
    const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("Escolha os arquivos para enviar"));
    if (files.isEmpty()) return;
    const int count = _enqueue_uploads(files, _current_cloud_parent_id());
    _transfer_queued(QStringLiteral("%1 upload(s) adicionado(s) à fila.").arg(count));
}

void MainWindow::_enqueue_cloud_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Escolha a pasta para enviar"));
    if (folder.isEmpty()) return;
    _enqueue_uploads({folder}, _current_cloud_parent_id());
    _transfer_queued(QStringLiteral("A pasta %1 foi adicionada à fila.").arg(QFileInfo(QDir::cleanPath(folder)).fileName()));
}

int MainWindow::_enqueue_uploads(const QStringList& paths, const QString& parent_id) {
    int count = 0;
    for (const QString& path : paths) {
        const QFileInfo info(QDir::cleanPath(path));
        if (!info.exists()) continue;
        TransferJob job;
        job.direction = std::string(to_text(TransferDirection::UPLOAD));
        job.source = path.toStdString();
        job.destination = parent_id.toStdString();
        job.parent_id = job.destination;
        job.display_name = info.fileName().toStdString();
        if (info.isFile()) job.total_bytes = info.size();
        else if (info.isDir()) job.total_bytes = TransferQueue::_tree_size(std::filesystem::path(path.toStdString()));
        database->enqueue_transfer(job);
        ++count;
    }
    return count;
}

void MainWindow::_transfer_queued(const QString& status_text) {
    tabs->setCurrentIndex(TRANSFERS_TAB);
    Q_EMIT transfer_queued(status_text);
}

// --- tray -----------------------------------------------------------------------

void MainWindow::_build_tray() {
    tray = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
    tray_menu = new QMenu(this);
    QAction* open_action = tray_menu->addAction(QStringLiteral("Abrir Pelk Drive"));
    connect(open_action, &QAction::triggered, this, &MainWindow::_show_window);
    tray_sync_action = tray_menu->addAction(QStringLiteral("Sincronizar agora"));
    tray_sync_action->setEnabled(false);  // until the dashboard's manual pass is connected
    tray_menu->addSeparator();
    QAction* quit_action = tray_menu->addAction(QStringLiteral("Sair"));
    connect(quit_action, &QAction::triggered, this, &MainWindow::_quit);
    tray->setContextMenu(tray_menu);
    tray->setToolTip(to_qstring(APP_NAME));
    connect(tray, &QSystemTrayIcon::activated, this, &MainWindow::_on_tray_activated);
    tray->show();
}

void MainWindow::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) _show_window();
}

bool MainWindow::_system_tray_available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void MainWindow::_show_tray_message(const QString& title, const QString& text,
                                    QSystemTrayIcon::MessageIcon icon, int msecs) {
    tray->showMessage(title, text, icon, msecs);
}

void MainWindow::_show_window() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// --- closing and quitting ---------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event) {
    if (config->minimize_to_tray && _system_tray_available()) {
        event->ignore();
        hide();
        _show_tray_message(to_qstring(APP_NAME), QStringLiteral("O aplicativo continua sincronizando na bandeja."),
                           QSystemTrayIcon::Information, 10000);
        return;
    }
    // Without a tray a hidden window could not be reached again: quit.
    event->accept();
    _quit();
}

void MainWindow::_quit() {
    _stop_service();
    _stop_workers();
    QCoreApplication::quit();
}

void MainWindow::_stop_service() {
    if (!sync_service) return;
    sync_service->stop();
    sync_service.reset();
}

void MainWindow::_stop_workers() {
    const WorkerKind kinds[] = {WorkerKind::SYNC, WorkerKind::ACCOUNT, WorkerKind::CLOUD,
                                WorkerKind::TRANSFER, WorkerKind::UPDATE};
    for (WorkerKind kind : kinds) {
        if (WorkerThread* thread = _fields(kind).thread) thread->cancel();
    }
    QDeadlineTimer deadline(quit_wait_ms);
    for (WorkerKind kind : kinds) {
        WorkerThread* thread = _fields(kind).thread;
        if (!thread) continue;
        if (!thread->wait(deadline)) {
            // Never destroy a running thread: let it go with the process.
            get_logger(WINDOW_LOGGER)->warn("Uma tarefa em segundo plano não terminou a tempo ao sair.");
            thread->setParent(nullptr);
        }
    }
}

// --- workers -------------------------------------------------------------------------

MainWindow::WorkerFields MainWindow::_fields(WorkerKind kind) {
    switch (kind) {
        case WorkerKind::SYNC: return {sync_thread, worker, &MainWindow::_thread_cleared};
        case WorkerKind::ACCOUNT: return {account_thread, account_worker, &MainWindow::_account_thread_cleared};
        case WorkerKind::CLOUD: return {cloud_thread, cloud_worker, &MainWindow::_cloud_thread_cleared};
        case WorkerKind::TRANSFER: return {transfer_thread, transfer_worker, &MainWindow::_transfer_thread_cleared};
        case WorkerKind::UPDATE: break;
    }
    return {update_thread, update_worker, &MainWindow::_update_thread_cleared};
}

bool MainWindow::_worker_running(WorkerKind kind) const {
    const WorkerThread* thread = const_cast<MainWindow*>(this)->_fields(kind).thread;
    return thread && thread->isRunning();
}

int MainWindow::_running_worker_count() const {
    int count = 0;
    for (WorkerKind kind : {WorkerKind::SYNC, WorkerKind::ACCOUNT, WorkerKind::CLOUD,
                            WorkerKind::TRANSFER, WorkerKind::UPDATE}) {
        if (_worker_running(kind)) ++count;
    }
    return count;
}

bool MainWindow::_start_worker(WorkerKind kind, Worker* new_worker) {
    if (_worker_running(kind)) {
        delete new_worker;
        return false;
    }
    WorkerFields fields = _fields(kind);
    auto* thread = new WorkerThread(new_worker->cancel_token(), this);
    new_worker->moveToThread(thread);
    fields.thread = thread;
    fields.worker = new_worker;

    connect(thread, &QThread::started, new_worker, &Worker::run);
    // Direct: the thread must end even while the window's thread is busy
    // waiting for it (at quit). QThread::quit is safe from any thread.
    connect(new_worker->signals, &WorkerSignals::finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(new_worker->signals, &WorkerSignals::error, thread, &QThread::quit, Qt::DirectConnection);
    connect(thread, &QThread::finished, new_worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The thread is passed along so that the clean-up can tell it from a
    // newer thread of the same kind started before this slot ran.
    auto cleared = fields.cleared;
    connect(thread, &QThread::finished, this, [this, thread, cleared] { (this->*cleared)(thread); });
    thread->start();
    return true;
}

void MainWindow::_clear_worker_fields(WorkerKind kind, QThread* ended) {
    WorkerFields fields = _fields(kind);
    // An emptied QPointer (the thread already deleted) is an older one too.
    if (fields.thread && fields.thread != ended) return;
    fields.thread = nullptr;
    fields.worker = nullptr;
}

void MainWindow::_thread_cleared(QThread* ended) { _clear_worker_fields(WorkerKind::SYNC, ended); }
void MainWindow::_account_thread_cleared(QThread* ended) { _clear_worker_fields(WorkerKind::ACCOUNT, ended); }
void MainWindow::_cloud_thread_cleared(QThread* ended) { _clear_worker_fields(WorkerKind::CLOUD, ended); }
void MainWindow::_transfer_thread_cleared(QThread* ended) { _clear_worker_fields(WorkerKind::TRANSFER, ended); }
void MainWindow::_update_thread_cleared(QThread* ended) { _clear_worker_fields(WorkerKind::UPDATE, ended); }

}  // namespace pelk::gui
