#pragma once
// The application's one top-level window and the controller of the desktop
// shell: it owns the live configuration, the state database and the workers,
// composes one class per tab, and keeps the tray icon.
#include "auth/secure_store.h"
#include "core/config.h"
#include "database.h"
#include "sync/sync_service.h"
#include "gui/worker.h"

#include <QMainWindow>
#include <QMargins>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariant>

#include <memory>

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QTabWidget;

namespace pelk::gui {

class ActivityTab;
class CloudController;
class CloudTab;
class DashboardTab;
class ExplorerTab;
class SettingsTab;
class SharedTab;
class TransfersTab;

// Every page's own layout starts 14 pixels below the tab bar.
inline constexpr QMargins PAGE_MARGINS{0, 14, 0, 0};

// Positions of the pages in `tabs`; other pages bring one to the front by it.
enum TabIndex : int {
    DASHBOARD_TAB = 0,
    EXPLORER_TAB = 1,
    CLOUD_TAB = 2,
    TRANSFERS_TAB = 3,
    SHARED_TAB = 4,
    ACTIVITY_TAB = 5,
    SETTINGS_TAB = 6,
};

// The kinds of background task; at most one task of each kind runs at a time.
enum class WorkerKind { SYNC, ACCOUNT, CLOUD, TRANSFER, UPDATE };

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Loads the configuration, opens the state database and returns
    // interrupted transfers to the queue; failures there are not caught and
    // end the start.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Hides the window when `force_minimized` or `launch_minimized` is set,
    // shows it otherwise.
    void show_or_hide_on_start(bool force_minimized = false);

    // --- shared state, reached by the tabs -------------------------------
    ConfigStore store;
    // The one live configuration. Workers and the automatic service share
    // this object (never a copy); only the settings page changes it, on the
    // window's thread.
    std::shared_ptr<AppConfig> config;
    // The state database, shared with every worker that needs it.
    std::shared_ptr<Database> database;
    // The last account shown, protected (account_cache.bin).
    SecureJsonStore account_cache;
    // The account currently shown; empty when none.
    std::map<std::string, std::string> account_info;
    // The automatic sync service while it exists.
    std::unique_ptr<SyncService> sync_service;
    // The cloud task runner and the pause rule, shared by the tabs that
    // reach Drive (cloud, shared, explorer).
    CloudController* cloud_controller = nullptr;

    // Worker fields, one pair per kind. A thread field is empty or holds the
    // kind's newest thread; a worker pointer is only valid while its thread
    // runs (the worker is deleted on its thread when it ends), so ask a task
    // to stop through its thread's `cancel`, never through the worker.
    QPointer<WorkerThread> sync_thread;
    Worker* worker = nullptr;
    QPointer<WorkerThread> account_thread;
    Worker* account_worker = nullptr;
    QPointer<WorkerThread> cloud_thread;
    Worker* cloud_worker = nullptr;
    QPointer<WorkerThread> transfer_thread;
    Worker* transfer_worker = nullptr;
    QPointer<WorkerThread> update_thread;
    Worker* update_worker = nullptr;

    // --- widgets -----------------------------------------------------------
    QLabel* connection_label = nullptr;
    QTabWidget* tabs = nullptr;
    DashboardTab* dashboard_tab = nullptr;
    ExplorerTab* explorer_tab = nullptr;
    CloudTab* cloud_tab = nullptr;
    TransfersTab* transfers_tab = nullptr;
    SharedTab* shared_tab = nullptr;
    ActivityTab* activity_tab = nullptr;
    SettingsTab* settings_tab = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QMenu* tray_menu = nullptr;
    // "Sincronizar agora" of the tray menu: the same manual pass as the
    // dashboard's button, connected by the dashboard.
    QAction* tray_sync_action = nullptr;

    // Longest time `_quit` waits for running worker threads, in total.
    int quit_wait_ms = 5000;

    // --- workers -----------------------------------------------------------
    // True while a task of the kind runs; a new request of the kind is then
    // refused (the kind's caller decides whether with a message).
    bool _worker_running(WorkerKind kind) const;
    // Starts `worker` on a new thread of the kind and stores both in the
    // kind's fields. Connect the worker's signals to the kind's slots before
    // calling. When a task of the kind still runs, deletes `worker` and
    // returns false.
    bool _start_worker(WorkerKind kind, Worker* worker);
    // How many worker threads are still running (after `_quit`: the ones
    // that did not stop within `quit_wait_ms`).
    int _running_worker_count() const;

    // A byte count for people (see format.h); kept here for the tabs.
    static QString _format_bytes(qint64 bytes);

    // --- forwards to the cloud page and its runner --------------------------
    // Lists the Drive root again (nothing while a cloud task runs).
    void _refresh_cloud_root();
    // The Drive folder new uploads go to (the cloud page's current folder).
    QString _current_cloud_parent_id() const;

    // --- the transfer queue, reached from other pages ----------------------
    // Asks for files (or one folder) and queues their upload into the cloud
    // page's current folder.
    void _enqueue_cloud_files();
    void _enqueue_cloud_folder();
    // Queues the upload of local files or folders into a Drive folder; a path
    // that no longer exists is left out. Returns how many were queued.
    int _enqueue_uploads(const QStringList& paths, const QString& parent_id);
    // A job was stored in the queue: brings "Transferências" to the front and
    // tells the transfers page (`transfer_queued`), which shows `status_text`,
    // refreshes its table and runs the queue.
    void _transfer_queued(const QString& status_text);

public Q_SLOTS:
    // Shows the window, raises it and activates it.
    void _show_window();
    // Stops the automatic service and every running task (each with a
    // bounded wait), then ends the event loop.
    void _quit();
    // Stops the automatic sync service, if any, and drops it.
    void _stop_service();

    // Clean-up slots, run when a kind's thread has ended: each empties the
    // kind's fields unless they already hold a newer thread.
    void _thread_cleared(QThread* ended);
    void _account_thread_cleared(QThread* ended);
    void _cloud_thread_cleared(QThread* ended);
    void _transfer_thread_cleared(QThread* ended);
    void _update_thread_cleared(QThread* ended);

    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

Q_SIGNALS:
    // How the automatic sync service, whose passes run on its own thread,
    // reaches the window's thread.
    void service_result(const QVariant& result);
    void service_error(const QString& message);
    void service_status(const QString& text);
    void service_progress(const QString& label, qint64 done, qint64 total);
    // See `_transfer_queued`.
    void transfer_queued(const QString& status_text);

public:
    // Whether the desktop has a system tray; without one a hidden window
    // could not be reached again.
    virtual bool _system_tray_available() const;
    // A tray notification.
    virtual void _show_tray_message(const QString& title, const QString& text,
                                    QSystemTrayIcon::MessageIcon icon, int msecs);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_ui();
    void _build_tray();
    QWidget* _dashboard_tab();
    QWidget* _explorer_tab();
    QWidget* _cloud_tab();
    QWidget* _transfers_tab();
    QWidget* _shared_tab();
    QWidget* _activity_tab();
    QWidget* _settings_tab();

    struct WorkerFields {
        QPointer<WorkerThread>& thread;
        Worker*& worker;
        void (MainWindow::*cleared)(QThread*);
    };
    WorkerFields _fields(WorkerKind kind);
    void _clear_worker_fields(WorkerKind kind, QThread* ended);
    void _stop_workers();
};

}  // namespace pelk::gui
