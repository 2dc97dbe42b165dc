#pragma once
// The window side of signed updates: the check after start and after each
// account connection, the notice on the dashboard, and the download of the
// installer, verified before the desktop opens it. The check and the
// download run on the window's update worker, one at a time.
#include "updates/updates.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QPushButton;
class QWidget;

Q_DECLARE_METATYPE(pelk::UpdateInfo)

namespace pelk::gui {

class AppContext;

class UpdateController : public QObject {
    Q_OBJECT
public:
    // The dashboard's widgets the notice and the download use, and the
    // tray's sync action, which a mandatory update leaves available.
    struct Widgets {
        QLabel* update_label;
        QPushButton* update_button;
        QPushButton* sync_button;
        QLabel* status_label;
        QAction* tray_sync_action;
    };
    // Checks again 450 ms after each connection of the account while a
    // sign-in is saved. `dialog_parent` owns this controller and its boxes.
    UpdateController(AppContext& context, QWidget& dialog_parent, Widgets widgets);

    // The key, the running version and the trusted authorities of the check
    // and the download: the build's.
    UpdateSettings settings = UpdateSettings::from_build();
    // The last check's result; none before the first check ends.
    std::optional<UpdateInfo> current_update;
    // Hands the verified installer to the desktop's handler for it.
    std::function<void(const QString& path)> open_file;

public Q_SLOTS:
    // Starts a check unless the build names no service or an update task runs.
    void _check_updates();
    void _update_check_finished(const QVariant& result);
    // A failed check is only logged; the dashboard keeps what it showed.
    void _update_check_error(const QString& message);
    // The action of update_button.
    void _download_current_update();

private:
    void _update_download_finished(const QVariant& result);
    void _update_download_error(const QString& message);

    AppContext& _context;
    QWidget& _parent;
    Widgets _widgets;
};

}  // namespace pelk::gui
