/*
 * Shows the configured local root as a file tree and lets the user open, rename or delete its
 * items while the database follows the disk. Rename and delete share one path:
 * `_selection_or_notice` checks the selection and finds its path relative to the root,
 * `_change_under_pause_rule` decides whether Drive is changed first, and a `_finish_…` method then
 * changes the disk, the records and the activity log, in that order. The relative path is the key
 * for records and exclusions alike, so each step has to use the same form of it.
 */
#include "gui/explorer_tab.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "cloud/cloud_manager.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/system_text.h"
#include "core/text.h"
#include "database.h"
#include "gui/app_context.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/styles.h"
#include "gui/worker_signals.h"

namespace fs = std::filesystem;

namespace pelk::gui {

namespace {

const QString RENAME_TITLE = QStringLiteral("Renomear");
const QString DELETE_TITLE = QStringLiteral("Excluir");

QString qpath(const fs::path& path) { return QDir::toNativeSeparators(to_qstring(path_utf8(path))); }
// The text passes through UTF-8 explicitly, because a plain narrow string would be read in the
// system code page on Windows and break accented names.
fs::path fs_path(const QString& path) { return utf8_path(path.toStdString()); }

// A record alone is not enough: it may carry no Drive id, or an empty one, and the item then
// counts as local only.
bool is_on_drive(const std::optional<FileRecord>& record) {
    return record && record->drive_file_id && !record->drive_file_id->empty();
}

// Looks at the link itself, not its target, so a broken link still counts as an item that can be
// renamed, deleted or stand in the way of a new name. The error code overload keeps a failed
// look-up from throwing.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// The failure of a disk or database step in words for the user; the
// system's own (English) text goes to the log.
QString failure_text(const std::exception& error) {
    log_exception(*get_logger(WINDOW_LOGGER), "Falha na ação do explorador local");
    // A filesystem error carries a path and a code, from which the sentence is built; other
    // exceptions show their own text. The argument must stay a reference, as a copy to the base
    // class would lose the type tested here.
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
        return QStringLiteral("%1: %2.").arg(qpath(fs_error->path1()), to_qstring(system_error_text(fs_error->code())));
    }
    return QString::fromUtf8(error.what());
}

}  // namespace

ExplorerTab::ExplorerTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(10);

    auto* row = new QHBoxLayout();
    explorer_path_label = new QLabel(QStringLiteral("Pasta local não configurada"), this);
    explorer_path_label->setObjectName(QStringLiteral("Subtitle"));
    row->addWidget(explorer_path_label);
    row->addStretch(1);
    // The style word becomes the object name, by which a Qt style sheet can select the button. The
    // inner lambda drops the checked flag that `clicked` sends, since the actions take no
    // arguments. Buttons stand in the row in the order of these calls.
    auto button = [this, row](const QString& text, const char* style, void (ExplorerTab::*action)()) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QString::fromLatin1(style));
        connect(made, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
        row->addWidget(made);
        return made;
    };
    explorer_refresh_button = button(QStringLiteral("Atualizar"), "Secondary", &ExplorerTab::_refresh_explorer);
    open_selected_button =
        button(QStringLiteral("Abrir selecionado"), "Secondary", &ExplorerTab::_open_selected_explorer_item);
    rename_local_button = button(RENAME_TITLE, "Secondary", &ExplorerTab::_rename_selected_local);
    delete_local_button = button(DELETE_TITLE, "Danger", &ExplorerTab::_delete_selected_local);
    open_folder_button = button(QStringLiteral("Abrir no Explorer"), "Secondary", &ExplorerTab::_open_selected_parent);
    layout->addLayout(row);

    file_model = new QFileSystemModel(this);
    // Keeps the tree from renaming or moving files by itself, which would bypass the checks and
    // record updates made by the methods below.
    file_model->setReadOnly(true);
    file_model->setRootPath(QString());
    file_tree = new QTreeView(this);
    file_tree->setModel(file_model);
    file_tree->setRootIsDecorated(true);
    file_tree->setAlternatingRowColors(true);
    _apply_dark_item_view_palette(file_tree);
    file_tree->setSortingEnabled(true);
    file_tree->sortByColumn(0, Qt::AscendingOrder);
    QHeaderView* header = file_tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    // The file system model has four columns; the name takes the spare width and the other three
    // fit their contents.
    for (int column = 1; column < 4; ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    connect(file_tree, &QTreeView::doubleClicked, this, &ExplorerTab::_open_explorer_index);
    layout->addWidget(file_tree, 1);

    // Tells a cancelled dialog (no value) from a confirmed one, which may still hold an empty
    // string.
    dialogs.text = [this](const QString& title, const QString& label, const QString& text) -> std::optional<QString> {
        bool accepted = false;
        const QString answer = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &accepted);
        if (!accepted) return std::nullopt;
        return answer;
    };
    dialogs.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // The existence check, the clock and the trash moves are members, like the dialogs, so that
    // each can be substituted without changing the rename and delete code that calls them.
    item_exists = exists_here;
    clock = [] { return QDateTime::currentDateTime(); };
    trash_moves = system_trash_moves();

    // Start-up (the settings page announces the loaded configuration), every
    // save, and every pass.
    connect(&_context, &AppContext::configuration_changed, this, &ExplorerTab::_refresh_explorer);
    // Connected to finished passes only; a failed or cancelled pass does not refresh the tree from
    // here. The lambda drops the result, which the refresh does not need.
    connect(&_context.sync, &SyncController::pass_finished, this, [this] { _refresh_explorer(); });
}

// ---- the tree ---------------------------------------------------------------------------

std::optional<fs::path> ExplorerTab::_configured_root() const {
    // Trimming makes a setting of nothing but spaces count as not configured.
    const std::string configured = trim_whitespace(_context.config->local_root);
    if (configured.empty()) return std::nullopt;
    return expand_user(configured);
}

void ExplorerTab::_refresh_explorer() {
    const auto root = _configured_root();
    if (!root) {
        explorer_path_label->setText(QStringLiteral("Pasta local não configurada"));
        file_model->setRootPath(QString());
        file_tree->setRootIndex(file_model->index(QString()));
        return;
    }
    std::error_code ec;
    // The root is created when missing, as canonical fails on a path that does not exist. The
    // steps share one error code, and the second is skipped after a failure of the first so that
    // the original reason is the one shown.
    fs::create_directories(*root, ec);
    fs::path resolved;
    if (!ec) resolved = fs::canonical(*root, ec);
    if (ec) {
        // The tree keeps its previous root here, so a selection can belong to a folder that is no
        // longer configured; `_selection_or_notice` has to catch that.
        explorer_path_label->setText(
            QStringLiteral("Não foi possível acessar: %1").arg(to_qstring(system_error_text(ec))));
        return;
    }
    const QString shown = to_qstring(path_utf8(resolved));
    explorer_path_label->setText(QDir::toNativeSeparators(shown));
    file_model->setRootPath(shown);
    file_tree->setRootIndex(file_model->index(shown));
}

// Without a selection the root stands in for it. That suits the open actions, while rename and
// delete refuse the root further on.
std::optional<QString> ExplorerTab::_selected_explorer_path() const {
    const QModelIndex current = file_tree->currentIndex();
    if (current.isValid()) return file_model->filePath(current);
    if (const auto root = _configured_root()) return to_qstring(path_utf8(*root));
    return std::nullopt;
}

// ---- opening ---------------------------------------------------------------------------

void ExplorerTab::_open_url(const QString& path) {
    // The item may have vanished since the tree listed it; the request is then dropped without a
    // message.
    if (exists_here(fs_path(path))) dialogs.open_url(QUrl::fromLocalFile(path));
}

void ExplorerTab::_open_explorer_index(const QModelIndex& index) {
    if (index.isValid()) _open_url(file_model->filePath(index));
}

void ExplorerTab::_open_selected_explorer_item() {
    if (const auto path = _selected_explorer_path()) _open_url(*path);
}

void ExplorerTab::_open_selected_parent() {
    const auto selected = _selected_explorer_path();
    if (!selected) return;
    const fs::path path = fs_path(*selected);
    std::error_code ec;
    // A folder opens itself and a file opens the folder holding it: "/r/docs/a.txt" opens
    // "/r/docs". A link to a folder counts as a folder, and a path whose type cannot be read is
    // treated as a file.
    _open_url(fs::is_directory(path, ec) ? *selected : to_qstring(path_utf8(path.parent_path())));
}

// ---- rename and delete ------------------------------------------------------------------

std::optional<ExplorerTab::Selection> ExplorerTab::_selection_or_notice(const QString& title) {
    const auto refuse = [this, &title]() -> std::optional<Selection> {
        QMessageBox::information(this, title, QStringLiteral("Selecione um arquivo ou pasta dentro da raiz."));
        return std::nullopt;
    };
    const auto configured = _configured_root();
    const auto selected = _selected_explorer_path();
    if (!configured || !selected) return refuse();
    std::error_code ec;
    // The root is resolved here and the parent of the item below, so that both are compared with
    // links already followed; otherwise an item reached through a linked root would seem to lie
    // outside it.
    const fs::path root = fs::canonical(*configured, ec);
    if (ec) return refuse();
    fs::path path = fs_path(*selected);
    // A trailing separator leaves the last component empty: "/r/docs/" becomes "/r/docs", whose
    // file name is "docs".
    if (!path.has_filename()) path = path.parent_path();
    if (!exists_here(path)) return refuse();
    // The item itself is not resolved: a link is renamed or deleted as a link.
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (ec) return refuse();
    path = parent / path.filename();
    // A comparison of text alone. With the root "/home/u/P", "/home/u/P/a/b.txt" gives "a/b.txt",
    // the root itself gives "." and "/home/u/x" gives "../x". Paths on different Windows drives
    // give an empty result. Testing the first component therefore also covers everything deeper
    // inside a refused folder.
    const fs::path relative = path.lexically_relative(root);
    // The root itself, anything outside it (a selection left from an earlier
    // root), and the program's own folder, which holds the trash.
    if (relative.empty() || relative == "." || *relative.begin() == ".." ||
        path_utf8(*relative.begin()) == PELK_FOLDER)
        return refuse();
    // The relative path is stored with forward slashes on every platform, which is the form used
    // for the database keys.
    return Selection{root, path, generic_path_utf8(relative)};
}

void ExplorerTab::_rename_selected_local() {
    const auto item = _selection_or_notice(RENAME_TITLE);
    if (!item) return;
    const QString current_name = to_qstring(path_utf8(item->path.filename()));
    const auto typed = dialogs.text(RENAME_TITLE, QStringLiteral("Novo nome:"), current_name);
    if (!typed) return;
    const QString new_name = typed->trimmed();
    // A blank or unchanged name counts as no request and ends without a message.
    if (new_name.isEmpty() || new_name == current_name) return;
    // Both slashes are refused on every platform, since a separator would turn the rename into a
    // move to another folder.
    if (new_name.contains(QLatin1Char('/')) || new_name.contains(QLatin1Char('\\'))) {
        QMessageBox::warning(this, QStringLiteral("Nome inválido"), to_qstring(MSG_NAME_SLASHES));
        return;
    }
    const fs::path destination = item->path.parent_path() / fs_path(new_name);
    const std::string parent = generic_path_utf8(utf8_path(item->relative).parent_path());
    // The empty parent is handled apart so that an item directly in the root gets no leading
    // slash: "a.txt" becomes "b.txt", while "docs/a.txt" becomes "docs/b.txt".
    const std::string new_relative = (parent.empty() ? "" : parent + "/") + new_name.toStdString();
    Database& database = *_context.database;
    // A record at the new name stands for an item kept on Drive only (removed
    // from this computer alone): taking its name would make the next pass
    // read this item as that one.
    if (item_exists(destination) || database.get_record(new_relative)) {
        QMessageBox::warning(this, RENAME_TITLE, QStringLiteral("Já existe um item com esse nome."));
        return;
    }
    const auto record = database.get_record(item->relative);
    // The closures hold copies of the selection and names because they may run after this method
    // has returned. Without a record an empty one is passed, whose id is not read, as
    // `is_on_drive` is then false.
    _change_under_pause_rule(
        record.value_or(FileRecord{}), is_on_drive(record),
        [to = new_name.toStdString()](CloudManager& manager, const RemoteEntry& entry) { manager.rename(entry, to); },
        [this, item = *item, destination, new_relative, had_record = record.has_value()] {
            _finish_local_rename(item, destination, new_relative, had_record);
        },
        QStringLiteral("Conecte a conta para renomear um item que já está sincronizado."),
        QStringLiteral("Renomeando %1…").arg(to_qstring(item->relative)), item->path);
}

// Chooses between two routes. An item with nothing to change on Drive is handled at once, with the
// service paused around the local step. Otherwise the Drive step goes first, as a cloud task, and
// the local step is handed over as the handler of its result. The caller decides `on_drive`, so a
// delete that keeps the cloud copy takes the local route even for a synced item.
void ExplorerTab::_change_under_pause_rule(const FileRecord& record, bool on_drive, DriveStep drive_step,
                                           std::function<void()> local_step, const QString& disconnected_text,
                                           const QString& start_message, const fs::path& path) {
    if (!on_drive) {
        // The returned flag goes back to the resume call, which needs to know whether the service
        // was running before. Both local steps catch standard exceptions themselves, so a failed
        // rename or move still reaches the resume.
        const bool was_running = _context.sync._pause_for_manual_change();
        local_step();
        _context.sync._resume_sync_service(was_running);
        return;
    }
    // Checked before anything is touched: without a sign-in the local item stays as it is too,
    // instead of drifting apart from its Drive copy.
    if (!_context.account.has_saved_sign_in()) {
        QMessageBox::warning(this, QStringLiteral("Conta desconectada"), disconnected_text);
        return;
    }
    // Only the id, the name and the folder flag are filled in; a Drive step that needs more of the
    // entry must have it set here. The name is the one before the change.
    RemoteEntry entry;
    entry.file_id = record.drive_file_id.value_or("");
    entry.name = path_utf8(path.filename());
    entry.is_folder = record.is_folder;
    // A cloud task runs off the window's thread, so the first function works on captured copies
    // and touches no widgets. Widget, disk and record work belongs to the second one.
    _context.cloud._run_manual_change(
        [entry, drive_step = std::move(drive_step)](GoogleDriveClient&, CloudManager& manager) {
            drive_step(manager, entry);
            return QVariant();
        },
        [this, local_step = std::move(local_step)](const QVariant&) {
            _context.cloud._hide_progress();
            local_step();
        },
        start_message);
}

void ExplorerTab::_finish_local_rename(const Selection& item, const fs::path& destination,
                                       const std::string& new_relative, bool had_record) {
    try {
        std::error_code ec;
        // The disk changes before the records, so a refused rename leaves the database describing
        // what is really there. Turning the error code into an exception sends it through the same
        // handler as a database failure.
        if (!rename_no_replace(item.path, destination, ec)) throw fs::filesystem_error("rename", item.path, ec);
        Database& database = *_context.database;
        // Works on a prefix because the records of a folder's contents carry its path too:
        // renaming "docs" to "papers" has to take "docs/a.txt" along.
        if (had_record) database.rename_record_prefix(item.relative, new_relative);
        // An exclusion is keyed by path, and the old path no longer names this item.
        database.remove_local_exclusion(item.relative);
        const std::string message = "Renomeado pelo Pelk Drive";
        database.add_activity(ActivityKind::RENAME, item.relative + " → " + new_relative, message);
        _context.cloud._show_status(to_qstring(message));
        _refresh_explorer();
        _context.activity_was_added();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, RENAME_TITLE, failure_text(e));
    }
}

void ExplorerTab::_delete_selected_local() {
    const auto item = _selection_or_notice(DELETE_TITLE);
    if (!item) return;
    const auto record = _context.database->get_record(item->relative);

    QMessageBox question(QMessageBox::Warning, QStringLiteral("Excluir pelo Pelk Drive"),
                         QStringLiteral("Excluir '%1' da pasta local?").arg(to_qstring(item->relative)),
                         QMessageBox::Ok | QMessageBox::Cancel, this);
    question.setInformativeText(
        QStringLiteral("Sem marcar a opção abaixo, o arquivo continuará guardado no Google Drive."));
    auto* everywhere_box = new QCheckBox(QStringLiteral("Apagar também na nuvem"), &question);
    everywhere_box->setStyleSheet(QString::fromLatin1(CHECK_BOX_STYLE));
    question.setCheckBox(everywhere_box);
    question.button(QMessageBox::Ok)->setText(QStringLiteral("Continuar"));
    question.button(QMessageBox::Cancel)->setText(QStringLiteral("Cancelar"));
    // Pressing Enter straight away cancels, so deleting takes a deliberate choice.
    question.setDefaultButton(QMessageBox::Cancel);
    if (question.exec() != QMessageBox::Ok) return;
    const bool everywhere = everywhere_box->isChecked();
    // Drive is involved only when the box is ticked and the item has a Drive id. Unticked, or
    // ticked for a local-only item, the delete needs no sign-in.
    const bool on_drive = everywhere && is_on_drive(record);
    _change_under_pause_rule(
        record.value_or(FileRecord{}), on_drive,
        [](CloudManager& manager, const RemoteEntry& entry) { manager.trash(entry); },
        [this, item = *item, everywhere, on_drive] { _finish_local_delete(item, everywhere, on_drive); },
        QStringLiteral("Conecte a conta para apagar o arquivo também na nuvem."),
        QStringLiteral("Excluindo %1 da nuvem…").arg(to_qstring(item->relative)), item->path);
}

void ExplorerTab::_finish_local_delete(const Selection& item, bool everywhere, bool was_on_drive) {
    try {
        // The fields run from year to seconds, so stamps sort by time when sorted as text.
        const std::string stamp = clock().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
        // Comes before any record change: if the move throws, the records and exclusions stay as
        // they were and the handler below reports it.
        move_to_manual_trash(item.root, item.relative, stamp, trash_moves);
        Database& database = *_context.database;
        std::string message;
        if (everywhere) {
            // Removes the records of a folder's contents along with its own, and the exclusion
            // goes too, as neither copy is meant to remain.
            database.delete_record_prefix(item.relative);
            database.remove_local_exclusion(item.relative);
            message = was_on_drive ? "Movido para a lixeira local e para a lixeira da nuvem"
                                   : "Movido para a lixeira local; não havia cópia na nuvem";
        } else {
            // Keeps the next passes from downloading the item again and from
            // deleting it on Drive.
            database.add_local_exclusion(item.relative);
            message = "Removido apenas do computador; mantido na nuvem";
        }
        database.add_activity(ActivityKind::DELETE, item.relative, message);
        // A delete that did not involve Drive leaves the cloud status line alone; its message
        // still reaches the activity log.
        if (was_on_drive) _context.cloud._show_status(to_qstring(message));
        _refresh_explorer();
        _context.activity_was_added();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, DELETE_TITLE, failure_text(e));
    }
}

}  // namespace pelk::gui
