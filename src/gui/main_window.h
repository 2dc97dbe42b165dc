#pragma once
// The application's one top-level window: it composes the tabs and the two
// controllers of the shared state (see app_context.h), and keeps the tray
// icon. The slot and signal names the product prescribes stay here as thin
// forwards to the controller or tab that does the work.
#include <QMainWindow>
#include <QMargins>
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
class AppContext;
class CloudTab;
class DashboardTab;
class ExplorerTab;
class SettingsTab;
class SharedTab;
class TransfersTab;
class UpdateController;
enum class ConnectionState;

// Every page's own layout starts 14 pixels below the tab bar.
inline constexpr QMargins PAGE_MARGINS{0, 14, 0, 0};

// Positions of the pages in `tabs`; a page is brought to the front by it.
enum TabIndex : int {
    DASHBOARD_TAB = 0,
    EXPLORER_TAB = 1,
    CLOUD_TAB = 2,
    TRANSFERS_TAB = 3,
    SHARED_TAB = 4,
    ACTIVITY_TAB = 5,
    SETTINGS_TAB = 6,
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Loads the configuration and opens the state database itself (a
    // failure there is thrown to the caller), then builds everything.
    explicit MainWindow(QWidget* parent = nullptr);
    // With the configuration and database already open (the program's start,
    // which reports a database it cannot open before any window exists).
    explicit MainWindow(std::unique_ptr<AppContext> context, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Hides the window when `force_minimized` or `launch_minimized` is set,
    // shows it otherwise.
    void show_or_hide_on_start(bool force_minimized = false);

    AppContext& context() const { return *_context; }

    // The heading's connection line, the pages and the tray.
    QLabel* connection_label = nullptr;
    QTabWidget* tabs = nullptr;
    DashboardTab* dashboard_tab = nullptr;
    ExplorerTab* explorer_tab = nullptr;
    CloudTab* cloud_tab = nullptr;
    TransfersTab* transfers_tab = nullptr;
    SharedTab* shared_tab = nullptr;
    ActivityTab* activity_tab = nullptr;
    SettingsTab* settings_tab = nullptr;
    // The update check, its notice and the installer's download.
    UpdateController* update_controller = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QMenu* tray_menu = nullptr;
    // "Sincronizar agora" of the tray menu: the dashboard's manual pass,
    // enabled exactly when the dashboard's button is.
    QAction* tray_sync_action = nullptr;

    // Longest time `_quit` waits for running worker threads before the event
    // loop ends; the start then waits for the rest before anything is freed.
    int quit_wait_ms = 5000;

    // A byte count for people (see format.h); kept here for the tabs.
    static QString _format_bytes(qint64 bytes);

public Q_SLOTS:
    // Shows the window, raises it and activates it.
    void _show_window();
    // Stops the automatic service and every running task (each with a
    // bounded wait), then ends the event loop, whatever the closing rules.
    void _quit();

    // Forwards kept under the product's names.
    void _run_sync(bool force_auth = false);
    void _start_service();
    void _stop_service();
    void _toggle_service();
    void _resume_sync_service(bool was_running);
    // The pause rule's failure path: resumes the service as noted, then
    // shows "Operação não concluída" with the message.
    void _manual_cloud_error(bool was_running, const QString& message);

    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

    // The update controller's slots, under the window's names.
    void _check_updates();
    void _update_check_finished(const QVariant& result);
    void _update_check_error(const QString& message);
    void _download_current_update();

Q_SIGNALS:
    // How the automatic sync service reaches the window's thread; each
    // serves the same slot as the manual pass.
    void service_result(const QVariant& result);
    void service_error(const QString& message);
    void service_status(const QString& text);
    void service_progress(const QString& label, qint64 done, qint64 total);

public:
    // Whether the desktop has a system tray; without one a hidden window
    // could not be reached again.
    virtual bool _system_tray_available() const;
    // A tray notification.
    virtual void _show_tray_message(const QString& title, const QString& text,
                                    QSystemTrayIcon::MessageIcon icon, int msecs);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build();
    void _build_ui();
    void _build_tray();
    void _show_connection_state(ConnectionState state);
    QWidget* _dashboard_tab();
    QWidget* _explorer_tab();
    QWidget* _cloud_tab();
    QWidget* _transfers_tab();
    QWidget* _shared_tab();
    QWidget* _activity_tab();
    QWidget* _settings_tab();

    std::unique_ptr<AppContext> _context;
    bool _quitting = false;
};

}  // namespace pelk::gui
