#pragma once
// The "Arquivos locais" page: the synchronised local folder as a file tree,
// opened with the desktop, and a rename and delete that the synchronisation
// understands. An item already on Drive is renamed (or trashed) there first,
// through the cloud runner under the pause rule, then on the disk; the
// records follow the new path, and an item removed from this computer only
// is kept out of the passes by a local exclusion instead of being
// downloaded again. A deleted item goes to the local trash (manual_trash.h).
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "models.h"
#include "sync/manual_trash.h"

class QFileSystemModel;
class QLabel;
class QModelIndex;
class QPushButton;
class QTreeView;

namespace pelk {
class CloudManager;
}  // namespace pelk

namespace pelk::gui {

class AppContext;

class ExplorerTab : public QWidget {
    Q_OBJECT
public:
    explicit ExplorerTab(AppContext& context, QWidget* parent = nullptr);

    QLabel* explorer_path_label;
    QPushButton* explorer_refresh_button;
    QPushButton* open_selected_button;
    QPushButton* rename_local_button;
    QPushButton* delete_local_button;
    QPushButton* open_folder_button;
    QFileSystemModel* file_model;
    QTreeView* file_tree;

    // Shows the configured root (created when missing) on the line and in
    // the tree, or why it cannot.
    void _refresh_explorer();
    // The current entry's path; else the configured root (expanded, not
    // resolved); else none.
    std::optional<QString> _selected_explorer_path() const;
    void _open_explorer_index(const QModelIndex& index);
    void _open_selected_explorer_item();
    void _open_selected_parent();
    void _rename_selected_local();
    void _delete_selected_local();

    // What the actions ask and do outside the window; tests replace them.
    struct Dialogs {
        // The rename's text dialog: none when cancelled.
        std::function<std::optional<QString>(const QString& title, const QString& label, const QString& text)> text;
        // Opens a local file or folder with the desktop; false when that failed.
        std::function<bool(const QUrl& url)> open_url;
    };
    Dialogs dialogs;
    // Whether something stands at a path, by the file system's own
    // comparison of names (letter case ignored on Windows).
    std::function<bool(const std::filesystem::path&)> item_exists;
    // The moment that names a deletion's stamp folder.
    std::function<QDateTime()> clock;
    // The file-system steps of a move into the local trash.
    TrashMoves trash_moves;

private:
    // The resolved root, the selected path inside it and its relative path;
    // none (after the selection dialog titled `title`) when the selection is
    // not an item inside the root.
    struct Selection {
        std::filesystem::path root;
        std::filesystem::path path;
        std::string relative;
    };
    std::optional<Selection> _selection_or_notice(const QString& title);
    // A change under the pause rule. Not on Drive: `local_step` at once.
    // On Drive: with a saved sign-in (else the warning "Conta desconectada"
    // with `disconnected_text`), `drive_step` on the cloud runner for the
    // record's Drive item (named as the item at `path`), then `local_step`.
    using DriveStep = std::function<void(CloudManager&, const RemoteEntry&)>;
    void _change_under_pause_rule(const FileRecord& record, bool on_drive, DriveStep drive_step,
                                  std::function<void()> local_step, const QString& disconnected_text,
                                  const QString& start_message, const std::filesystem::path& path);
    // The disk step of a rename, after Drive (when the item is there) took
    // the new name.
    void _finish_local_rename(const Selection& item, const std::filesystem::path& destination,
                              const std::string& new_relative, bool had_record);
    // The disk step of a delete. `everywhere`: the box "Apagar também na
    // nuvem" was ticked (and Drive's copy, when there is one, was trashed).
    void _finish_local_delete(const Selection& item, bool everywhere, bool was_on_drive);
    std::optional<std::filesystem::path> _configured_root() const;
    void _open_url(const QString& path);

    AppContext& _context;
};

}  // namespace pelk::gui
