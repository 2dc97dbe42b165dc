#pragma once
// The "Nuvem" page: "Meu Drive" as a tree read folder by folder on demand,
// search, the Drive trash, new folders, and the item actions (view, links,
// sharing, download, restore, rename, delete) from the toolbar, the share
// menu, the context menu and the keyboard. Every Drive operation goes through
// the window's CloudController; this page shows its status and progress.
#include <QPersistentModelIndex>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "models.h"

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace pelk::gui {

class AppContext;
class CloudController;

class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(AppContext& context, QWidget* parent = nullptr);

    QPushButton* new_folder_button;
    QPushButton* upload_files_button;
    QPushButton* upload_folder_button;
    QPushButton* refresh_button;
    QPushButton* view_button;
    QPushButton* download_button;
    QPushButton* cloud_share_button;
    QPushButton* rename_button;
    QPushButton* delete_button;
    QLineEdit* cloud_search_input;
    QPushButton* search_button;
    QPushButton* clear_search_button;
    QPushButton* trash_button;
    QLabel* cloud_status_label;
    QProgressBar* cloud_progress;
    QTreeWidget* cloud_tree;
    QMenu* share_menu;

    // Listings.
    void _refresh_cloud_root();
    void _populate_cloud_tree(const QVariant& entries, const QString& label);
    void _load_cloud_children(QTreeWidgetItem* item);
    void _cloud_item_double_clicked(QTreeWidgetItem* item);
    void _search_cloud();
    void _clear_cloud_search();
    void _show_cloud_trash();
    void _create_cloud_folder();

    // The Drive folder new items go to: the current folder, the current
    // file's first parent, or "root".
    QString _current_cloud_parent_id() const;
    // The current row's Drive item; none for no row or the placeholder.
    std::optional<RemoteEntry> _selected_cloud_entry() const;

    // Item actions.
    void _view_selected_cloud();
    void _copy_private_cloud_link();
    void _create_public_cloud_link();
    void _share_selected_cloud_email();
    void _remove_public_cloud_link();
    void _download_selected_cloud();
    void _restore_selected_cloud();
    void _rename_selected_cloud();
    void _delete_selected_cloud();

    // The context menu for a row (none for the placeholder); the caller owns it.
    QMenu* _cloud_context_menu(QTreeWidgetItem* item);
    void _show_cloud_context_menu(const QPoint& position);

    // The upload buttons: ask for files (or one folder) and queue their
    // upload into the current parent.
    void _enqueue_cloud_files();
    void _enqueue_cloud_folder();
    // Queues the upload of local files or folders into `parent_id`, as the
    // upload buttons do (dropped from the desktop onto the tree).
    void _enqueue_dropped_paths(const QStringList& paths, const QString& parent_id);
    // The folder a drop at `position` (tree viewport coordinates) goes to.
    QString _drop_parent_id(const QPoint& position) const;

    // The dialogs the actions ask through; tests replace them. Each returns
    // none (or an empty text) when the user cancels.
    struct Dialogs {
        std::function<std::optional<QString>(const QString& title, const QString& label, const QString& text)> text;
        std::function<std::optional<QString>(const QString& title, const QString& label, const QStringList& items)>
            choice;
        std::function<QString(const QString& title, const QString& start)> directory;
        // Opens a link in the default browser; false when that failed.
        std::function<bool(const QUrl& url)> open_url;
    };
    Dialogs dialogs;

private:
    void _build_toolbar(QVBoxLayout* layout);
    void _build_search_row(QVBoxLayout* layout);
    void _build_tree(QVBoxLayout* layout);
    void _build_shortcuts();
    // The selected entry, or the "select something" box with its title and text.
    std::optional<RemoteEntry> _entry_or_notice(const QString& title = QStringLiteral("Nuvem"),
                                                const QString& text = QStringLiteral("Selecione um arquivo ou pasta."));
    // The selected entry once the user answered Yes to `question` (its "%1"
    // is the item's name); none after the notice or any other answer.
    std::optional<RemoteEntry> _confirmed_entry(const QString& title, const QString& question);
    // Reads the current item's Drive link (`start_message`'s "%1" is its
    // name) and gives it, trimmed, to `use`; an empty link is a warning
    // titled `title`.
    void _with_view_link(const QString& title, const QString& start_message,
                         std::function<void(const QString& name, const QString& link)> use);
    void _set_loading_mark(QTreeWidgetItem* item, const char* key, bool value);
    QTreeWidgetItem* _item_at(const QPersistentModelIndex& index) const;
    void _add_activity(ActivityKind kind, const QString& path, const QString& message);
    void _copy_to_clipboard(const QString& text);
    void _show_status(const QString& text);
    // What this tab itself last wrote on its status line.
    QString _resting_status;
    void _hide_progress();
    void _show_progress(int maximum, int value);

    AppContext& _context;
    CloudController& _controller;
};

}  // namespace pelk::gui
