/*
 * Builds the Drive page and turns its clicks, keys and drops into cloud tasks and queued uploads.
 * A listing or new folder runs as two closures given to the controller: one asks the manager and
 * returns a QVariant, the other puts the result into the tree. Folders are read on expansion, with
 * "loading" and "loaded" marks in the row's data map deciding whether a read is due. Uploads take
 * another path: they go into the database queue and the context is told. Since a new listing
 * deletes the rows, a pending folder read holds a persistent index instead of an item pointer.
 */
#include "gui/cloud_tab.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "cloud/cloud_manager.h"
#include "database.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_items.h"
#include "gui/flow_row.h"
#include "gui/app_context.h"
#include "gui/main_window.h"
#include "gui/transfer_jobs.h"
#include "gui/styles.h"

namespace pelk::gui {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Local files and folders among what is being dragged.
QStringList local_paths(const QMimeData* mime) {
    // Links that are not local files are skipped, so a drag of one file and one web link gives a
    // single path. Missing mime data, or data without URLs, gives an empty list, which the drag
    // handlers treat as a refusal.
    QStringList paths;
    if (!mime || !mime->hasUrls()) return paths;
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) paths << url.toLocalFile();
    }
    return paths;
}

// The tree of the page; it also takes files and folders dropped from the
// desktop and queues their upload into the folder under the pointer.
class CloudTree : public QTreeWidget {
public:
    CloudTree(CloudTab& tab, QWidget* parent) : QTreeWidget(parent), _tab(tab) {
        setAcceptDrops(true);
        // Drag events of a scroll area arrive through its viewport, so the viewport has to accept
        // drops as well as the tree.
        viewport()->setAcceptDrops(true);
        setDropIndicatorShown(true);
    }

protected:
    // The base handler is not called: an item view judges a drag by its model's mime types, while
    // here the presence of a local path decides.
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (local_paths(event->mimeData()).isEmpty()) return event->ignore();
        event->acceptProposedAction();
    }
    // Decided again for each move by the content alone; the row under the pointer matters only at
    // the drop.
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (local_paths(event->mimeData()).isEmpty()) return event->ignore();
        event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        const QStringList paths = local_paths(event->mimeData());
        if (paths.isEmpty()) return event->ignore();
        event->acceptProposedAction();
        // The event position is in viewport coordinates, which is what the tree's itemAt expects,
        // so it is passed on without mapping.
        _tab._enqueue_dropped_paths(paths, _tab._drop_parent_id(event->position().toPoint()));
    }

private:
    CloudTab& _tab;
};

}  // namespace

// The tree must be built before the shortcuts, because some of them have it as parent. The dialog
// functions are plain members that can be replaced after construction, and the actions look them
// up at the moment they ask.
CloudTab::CloudTab(AppContext& context, QWidget* parent)
    : QWidget(parent), _context(context), _controller(context.cloud) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(10);
    _build_toolbar(layout);
    _build_search_row(layout);

    cloud_status_label =
        new QLabel(QStringLiteral("Acesse seus arquivos do Google Drive sem precisar sincronizar a pasta inteira."), this);
    cloud_status_label->setObjectName(QStringLiteral("Subtitle"));
    layout->addWidget(cloud_status_label);

    cloud_progress = new QProgressBar(this);
    cloud_progress->setRange(0, 100);
    cloud_progress->setValue(0);
    cloud_progress->hide();
    layout->addWidget(cloud_progress);

    _build_tree(layout);
    _build_shortcuts();

    dialogs.text = [this](const QString& title, const QString& label, const QString& text) -> std::optional<QString> {
        // The ok flag separates a cancelled dialog, which gives none, from an accepted empty text,
        // which gives an empty string.
        bool ok = false;
        const QString answer = QInputDialog::getText(this, title, label, QLineEdit::Normal, text, &ok);
        if (!ok) return std::nullopt;
        return answer;
    };
    dialogs.choice = [this](const QString& title, const QString& label,
                            const QStringList& items) -> std::optional<QString> {
        bool ok = false;
        // Starts on the first item and is not editable, so an accepted answer is one of the
        // offered items.
        const QString answer = QInputDialog::getItem(this, title, label, items, 0, false, &ok);
        if (!ok) return std::nullopt;
        return answer;
    };
    dialogs.directory = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, title, start);
    };
    dialogs.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    // Controller messages go straight to the label and leave _resting_status alone. When the
    // controller settles, the tab's own last text comes back, for example "Meu Drive — 12
    // item(ns)" after a passing message.
    connect(&_controller, &CloudController::status_changed, cloud_status_label, &QLabel::setText);
    connect(&_controller, &CloudController::status_settled, this,
            [this] { cloud_status_label->setText(_resting_status); });
    connect(&_controller, &CloudController::progress_changed, this, &CloudTab::_show_progress);
    connect(&_controller, &CloudController::progress_hidden, this, &CloudTab::_hide_progress);

    // The root is read again 200 ms after the account connects and 250 ms
    // after a pass (unless a cloud task runs then).
    connect(&context.account, &AccountController::connected, this, [this] {
        // The timer has this tab as context, so a pending refresh is dropped if the tab is
        // destroyed. The sign-in is checked again inside _refresh_cloud_root, as it may have
        // changed during the wait.
        if (_context.account.has_saved_sign_in()) QTimer::singleShot(200, this, [this] { _refresh_cloud_root(); });
    });
    // Without a sign-in there is no Drive to show.
    connect(&context.account, &AccountController::signed_out, this, [this] { _refresh_cloud_root(); });
    // The running task is tested here and once more when the timer fires, because another task can
    // start within the 250 ms.
    connect(&context.sync, &SyncController::pass_finished, this, [this] {
        if (_context.account.has_saved_sign_in() && !_controller._cloud_task_running()) {
            QTimer::singleShot(250, this, [this] { _refresh_cloud_root(); });
        }
    });
}

void CloudTab::_build_toolbar(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout();
    auto* title = new QLabel(QStringLiteral("Meu Drive"), this);
    title->setStyleSheet(QStringLiteral("font-size: 12pt; font-weight: 650;"));
    row->addWidget(title, 0, Qt::AlignTop);
    // Nine buttons do not fit beside the title in a narrow window: they wrap
    // to a second line rather than cut their texts.
    auto* buttons = new FlowRow(6);
    // The stretch of 1 gives the button area the width left by the title, and that width
    // determines where the buttons wrap.
    row->addLayout(buttons, 1);
    new_folder_button = styled_button(QStringLiteral("Nova pasta"), "Secondary", this);
    upload_files_button = styled_button(QStringLiteral("Enviar arquivos"), nullptr, this);
    upload_folder_button = styled_button(QStringLiteral("Enviar pasta"), nullptr, this);
    refresh_button = styled_button(QStringLiteral("Atualizar"), "Secondary", this);
    view_button = styled_button(QStringLiteral("Ver"), "Secondary", this);
    download_button = styled_button(QStringLiteral("Baixar"), nullptr, this);
    cloud_share_button = styled_button(QStringLiteral("Compartilhar"), "Secondary", this);
    rename_button = styled_button(QStringLiteral("Renomear"), "Secondary", this);
    delete_button = styled_button(QStringLiteral("Excluir"), "Danger", this);
    for (QPushButton* button : {new_folder_button, upload_files_button, upload_folder_button, refresh_button,
                                view_button, download_button, cloud_share_button, rename_button, delete_button}) {
        buttons->addWidget(button);
    }
    // As tall as a button, so the title sits level with the first line.
    title->setMinimumHeight(new_folder_button->sizeHint().height());
    layout->addLayout(row);

    // The menu belongs to the share button, since setMenu does not take ownership. A button with a
    // menu opens it when pressed, which is why cloud_share_button has no clicked connection below.
    share_menu = new QMenu(cloud_share_button);
    // Qt menus do not show action tooltips unless this is switched on; without it the hint on the
    // copy action would stay hidden.
    share_menu->setToolTipsVisible(true);
    QAction* copy_link = share_menu->addAction(QStringLiteral("Copiar link do Drive"));
    copy_link->setToolTip(QStringLiteral("Copia o link sem alterar quem pode acessar."));
    connect(copy_link, &QAction::triggered, this, [this] { _copy_private_cloud_link(); });
    connect(share_menu->addAction(QStringLiteral("Criar link público (somente leitura)")), &QAction::triggered, this,
            [this] { _create_public_cloud_link(); });
    connect(share_menu->addAction(QStringLiteral("Compartilhar com e-mail…")), &QAction::triggered, this,
            [this] { _share_selected_cloud_email(); });
    share_menu->addSeparator();
    connect(share_menu->addAction(QStringLiteral("Desativar link público")), &QAction::triggered, this,
            [this] { _remove_public_cloud_link(); });
    cloud_share_button->setMenu(share_menu);

    connect(new_folder_button, &QPushButton::clicked, this, [this] { _create_cloud_folder(); });
    connect(upload_files_button, &QPushButton::clicked, this, [this] { _enqueue_cloud_files(); });
    connect(upload_folder_button, &QPushButton::clicked, this, [this] { _enqueue_cloud_folder(); });
    connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_cloud_root(); });
    connect(view_button, &QPushButton::clicked, this, [this] { _view_selected_cloud(); });
    connect(download_button, &QPushButton::clicked, this, [this] { _download_selected_cloud(); });
    connect(rename_button, &QPushButton::clicked, this, [this] { _rename_selected_cloud(); });
    connect(delete_button, &QPushButton::clicked, this, [this] { _delete_selected_cloud(); });
}

// Enter in the field and the search button lead to the same _search_cloud, so both treat an empty
// text alike.
void CloudTab::_build_search_row(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout();
    cloud_search_input = new QLineEdit(this);
    cloud_search_input->setPlaceholderText(QStringLiteral("Pesquisar no Meu Drive…"));
    search_button = styled_button(QStringLiteral("Pesquisar"), "Secondary", this);
    clear_search_button = styled_button(QStringLiteral("Limpar"), "Secondary", this);
    trash_button = styled_button(QStringLiteral("Lixeira"), "Secondary", this);
    row->addWidget(cloud_search_input, 1);
    row->addWidget(search_button);
    row->addWidget(clear_search_button);
    row->addWidget(trash_button);
    layout->addLayout(row);
    connect(cloud_search_input, &QLineEdit::returnPressed, this, [this] { _search_cloud(); });
    connect(search_button, &QPushButton::clicked, this, [this] { _search_cloud(); });
    connect(clear_search_button, &QPushButton::clicked, this, [this] { _clear_cloud_search(); });
    connect(trash_button, &QPushButton::clicked, this, [this] { _show_cloud_trash(); });
}

void CloudTab::_build_tree(QVBoxLayout* layout) {
    cloud_tree = new CloudTree(*this, this);
    cloud_tree->setColumnCount(4);
    cloud_tree->setHeaderLabels(
        {QStringLiteral("Nome"), QStringLiteral("Tamanho"), QStringLiteral("Tipo"), QStringLiteral("Modificado")});
    cloud_tree->setAlternatingRowColors(true);
    _apply_dark_item_view_palette(cloud_tree);
    cloud_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    cloud_tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The double-click rule decides; the view must not toggle a folder as well.
    cloud_tree->setExpandsOnDoubleClick(false);
    // With this policy the view emits customContextMenuRequested, which is connected below; under
    // the default policy the signal would not come.
    cloud_tree->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView* header = cloud_tree->header();
    // The name column takes the spare width. Stretching the last section too would widen the date
    // column beyond its contents.
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 4; ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    layout->addWidget(cloud_tree, 1);

    // The signal also follows setExpanded, so the arrow, the double click and the Enter key reach
    // the same loading code without calling it themselves.
    connect(cloud_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { _load_cloud_children(item); });
    connect(cloud_tree, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { _cloud_item_double_clicked(item); });
    connect(cloud_tree, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& position) { _show_cloud_context_menu(position); });
}

void CloudTab::_build_shortcuts() {
    // These keys work while the focus is on the tab or one of its children, so F5 also refreshes
    // from the search field.
    auto on_tab = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    on_tab(QKeySequence(Qt::Key_F5), [this] { _refresh_cloud_root(); });
    on_tab(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
        cloud_search_input->setFocus(Qt::ShortcutFocusReason);
        cloud_search_input->selectAll();
    });
    // Keys that act on the current item belong to the tree alone: in the
    // search field, Delete edits the text and Enter searches.
    auto on_tree = [this](const QKeySequence& keys, auto slot) {
        auto* shortcut = new QShortcut(keys, cloud_tree);
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
    };
    on_tree(QKeySequence(Qt::Key_F2), [this] { _rename_selected_cloud(); });
    on_tree(QKeySequence(QKeySequence::Delete), [this] { _delete_selected_cloud(); });
    // The item is used only after an entry was found for that same current row. Enter opens a
    // folder but does not close it, unlike a double click, which toggles. Anything else goes to
    // the download action.
    auto open_current = [this] {
        QTreeWidgetItem* item = cloud_tree->currentItem();
        const auto entry = _selected_cloud_entry();
        if (entry && entry->is_folder) {
            item->setExpanded(true);
            return;
        }
        _download_selected_cloud();
    };
    // Qt reports the main Return key and the keypad Enter as different keys, so both are bound.
    on_tree(QKeySequence(Qt::Key_Return), open_current);
    on_tree(QKeySequence(Qt::Key_Enter), open_current);
}

// ---- status line and bar -------------------------------------------------------------

void CloudTab::_show_status(const QString& text) {
    // Remembered so that the text can be put back once a controller message has had its time on
    // the label.
    _resting_status = text;
    cloud_status_label->setText(text);
}

void CloudTab::_hide_progress() { cloud_progress->hide(); }

void CloudTab::_show_progress(int maximum, int value) {
    // The range goes first because a progress bar ignores a value outside its range: going from
    // 0–100 to a maximum of 500, a value of 300 set earlier would be lost. A maximum of 0 makes
    // the range 0 to 0, which Qt draws as a busy bar.
    cloud_progress->setRange(0, maximum);
    cloud_progress->setValue(value);
    cloud_progress->show();
}

// ---- listings ----------------------------------------------------------------------------

void CloudTab::_refresh_cloud_root() {
    // Without a saved sign-in the old rows are removed at once and no task is started; the
    // signed_out connection relies on this branch.
    if (!_context.account.has_saved_sign_in()) {
        cloud_tree->clear();
        _show_status(QStringLiteral("Conecte sua conta Google para acessar a nuvem."));
        _hide_progress();
        return;
    }
    // A refresh during another task is dropped, not queued: the tree and the status stay as they
    // are.
    if (_controller._cloud_task_running()) return;
    _controller._run_cloud_task(
        [](GoogleDriveClient&, CloudManager& manager) { return QVariant::fromValue(manager.list_children("root")); },
        [this](const QVariant& result) { _populate_cloud_tree(result, QStringLiteral("Meu Drive")); }, {},
        QStringLiteral("Carregando Meu Drive…"));
}

// Shared by the root, search and trash listings; the label names which one is shown. Clearing
// deletes the existing rows, so item pointers kept from before are dead and their persistent
// indexes become invalid. An empty result still gets a status, such as "Lixeira — 0 item(ns)".
void CloudTab::_populate_cloud_tree(const QVariant& entries, const QString& label) {
    cloud_tree->clear();
    const std::vector<RemoteEntry> list = entries_from_result(entries);
    for (const RemoteEntry& entry : list) cloud_tree->addTopLevelItem(_cloud_item(entry));
    _show_status(QStringLiteral("%1 — %2 item(ns)").arg(label).arg(list.size()));
    _hide_progress();
}

// Gives null once the row is gone, so a late result can tell that its folder was removed from the
// tree.
QTreeWidgetItem* CloudTab::_item_at(const QPersistentModelIndex& index) const {
    return index.isValid() ? cloud_tree->itemFromIndex(index) : nullptr;
}

// The map read here is a copy. Changing it has no effect on the row until setData stores it again
// under the same role and column.
void CloudTab::_set_loading_mark(QTreeWidgetItem* item, const char* key, bool value) {
    QVariantMap data = cloud_item_data(item);
    data.insert(QString::fromLatin1(key), value);
    item->setData(0, CLOUD_DATA_ROLE, data);
}

void CloudTab::_load_cloud_children(QTreeWidgetItem* item) {
    // A row without a data map has no folder id to read, so it is left out before the map is
    // consulted.
    if (!item || item->data(0, CLOUD_DATA_ROLE).typeId() != QMetaType::QVariantMap) return;
    const QVariantMap data = cloud_item_data(item);
    // "loaded" keeps a second expansion from reading the folder again, and "loading" keeps one
    // from starting a second read while the first is under way. Only a folder with both marks
    // false gets past this point.
    if (data.value(QStringLiteral("placeholder")).toBool() || !data.value(QStringLiteral("is_folder")).toBool() ||
        data.value(QStringLiteral("loaded")).toBool() || data.value(QStringLiteral("loading")).toBool()) {
        return;
    }
    // Set before the task starts, so an expansion arriving in between is already turned away by
    // the test above.
    _set_loading_mark(item, "loading", true);
    // The row may be deleted before the result arrives. A persistent index follows the row through
    // changes to the model and turns invalid with it, where a raw pointer would dangle. Name and
    // id are copied for the same reason.
    const QPersistentModelIndex index(cloud_tree->indexFromItem(item));
    const QString name = item->text(0);
    const std::string folder_id = data.value(QStringLiteral("file_id")).toString().toStdString();
    // Back to unloaded: the folder can be expanded, and read, again.
    auto unload = [this, index] {
        if (QTreeWidgetItem* folder = _item_at(index)) {
            _set_loading_mark(folder, "loading", false);
            cloud_tree->collapseItem(folder);
        }
    };
    const bool started = _controller._run_cloud_task(
        [folder_id](GoogleDriveClient&, CloudManager& manager) {
            return QVariant::fromValue(manager.list_children(folder_id));
        },
        [this, index, name](const QVariant& result) {
            _hide_progress();
            QTreeWidgetItem* folder = _item_at(index);
            if (!folder) return;  // the tree was rebuilt meanwhile
            // takeChildren detaches the rows without deleting them, so they are freed here. This
            // removes the placeholder before the real entries are added.
            qDeleteAll(folder->takeChildren());
            const std::vector<RemoteEntry> entries = entries_from_result(result);
            for (const RemoteEntry& entry : entries) folder->addChild(_cloud_item(entry));
            // Both marks change in one write of the map. An empty folder also becomes "loaded", so
            // it is not asked for again until the tree is rebuilt.
            QVariantMap marks = cloud_item_data(folder);
            marks.insert(QStringLiteral("loaded"), true);
            marks.insert(QStringLiteral("loading"), false);
            folder->setData(0, CLOUD_DATA_ROLE, marks);
            _show_status(QStringLiteral("%1 — %2 item(ns)").arg(name).arg(entries.size()));
        },
        [unload](const QString&) { unload(); }, QStringLiteral("Abrindo %1…").arg(name));
    // When the controller refuses the task, the mark must be undone here. Left at true, "loading"
    // would make every later expansion of this row return early.
    if (!started) unload();
}

void CloudTab::_cloud_item_double_clicked(QTreeWidgetItem* item) {
    if (!item) return;
    if (cloud_item_data(item).value(QStringLiteral("is_folder")).toBool()) {
        // Opening a folder this way emits itemExpanded, which starts the read if the folder has
        // not been loaded.
        item->setExpanded(!item->isExpanded());
        return;
    }
    // The download works on the current row, not on the item passed in; a double click has already
    // made that row current.
    _download_selected_cloud();
}

void CloudTab::_search_cloud() {
    // Spaces around the text do not count, so a field holding only spaces shows the root again
    // instead of searching.
    const QString text = cloud_search_input->text().trimmed();
    if (text.isEmpty()) {
        _refresh_cloud_root();
        return;
    }
    const std::string query = text.toStdString();
    _controller._run_cloud_task(
        [query](GoogleDriveClient&, CloudManager& manager) { return QVariant::fromValue(manager.search(query)); },
        [this, text](const QVariant& result) {
            // Results replace the whole tree as top-level rows, and the text in the label is the
            // one searched for, even if the field has been edited since.
            _populate_cloud_tree(result, QStringLiteral("Resultados para “%1”").arg(text));
        },
        {}, QStringLiteral("Pesquisando por %1…").arg(text));
}

void CloudTab::_clear_cloud_search() {
    // Clearing in code does not emit returnPressed, so the root has to be asked for explicitly.
    cloud_search_input->clear();
    _refresh_cloud_root();
}

void CloudTab::_show_cloud_trash() {
    _controller._run_cloud_task(
        [](GoogleDriveClient&, CloudManager& manager) { return QVariant::fromValue(manager.trashed()); },
        [this](const QVariant& result) { _populate_cloud_tree(result, QStringLiteral("Lixeira")); }, {},
        QStringLiteral("Carregando lixeira…"));
}

void CloudTab::_create_cloud_folder() {
    const auto answer = dialogs.text(QStringLiteral("Nova pasta"), QStringLiteral("Nome da pasta:"), QString());
    if (!answer) return;
    const QString name = answer->trimmed();
    if (name.isEmpty()) return;
    // The parent is fixed before the task starts and captured by value. Selecting another row
    // while the folder is being created does not change where it goes.
    const std::string parent_id = _current_cloud_parent_id().toStdString();
    const std::string folder_name = name.toStdString();
    _controller._run_cloud_task(
        [folder_name, parent_id](GoogleDriveClient&, CloudManager& manager) {
            manager.create_folder(folder_name, parent_id);
            return QVariant();
        },
        [this, name](const QVariant&) {
            _hide_progress();
            _show_status(QStringLiteral("Pasta %1 criada.").arg(name));
            _add_activity(ActivityKind::INFO, name, QStringLiteral("Pasta criada na nuvem"));
            // _refresh_cloud_root gives up while a cloud task is running, so it is handed to the
            // controller as a follow-up instead of being called directly.
            _controller._run_follow_up([this] { _refresh_cloud_root(); });
        },
        {}, QStringLiteral("Criando pasta %1…").arg(name));
}

QString CloudTab::_current_cloud_parent_id() const {
    const auto entry = _selected_cloud_entry();
    // Falls back to "root", both with no usable row and for a file that lists no parents. For a
    // file with parents "A" and "B" the answer is "A".
    if (!entry) return QStringLiteral("root");
    if (entry->is_folder) return qtext(entry->file_id);
    return entry->parents.empty() ? QStringLiteral("root") : qtext(entry->parents.front());
}

std::optional<RemoteEntry> CloudTab::_selected_cloud_entry() const {
    return cloud_item_entry(cloud_tree->currentItem());
}

// ---- drops from the desktop ------------------------------------------------------------

QString CloudTab::_drop_parent_id(const QPoint& position) const {
    const auto entry = cloud_item_entry(cloud_tree->itemAt(position));
    // A drop on empty space or on the placeholder has no entry of its own, so it goes where the
    // upload buttons would send it: by the current row, or to the root when there is none.
    if (!entry) return _current_cloud_parent_id();
    if (entry->is_folder) return qtext(entry->file_id);
    return entry->parents.empty() ? QStringLiteral("root") : qtext(entry->parents.front());
}

void CloudTab::_enqueue_cloud_files() {
    const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("Escolha os arquivos para enviar"));
    if (files.isEmpty()) return;
    // The parent is read after the file dialog closes, then the files take the same path as a
    // drop.
    _enqueue_dropped_paths(files, _current_cloud_parent_id());
}

void CloudTab::_enqueue_cloud_folder() {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Escolha a pasta para enviar"));
    if (folder.isEmpty()) return;
    _enqueue_dropped_paths({folder}, _current_cloud_parent_id());
}

void CloudTab::_enqueue_dropped_paths(const QStringList& paths, const QString& parent_id) {
    const int count = enqueue_uploads(*_context.database, paths, parent_id);
    // Nothing was queued, so nothing is announced and the context is not notified.
    if (count == 0) return;
    // A trailing slash would leave fileName empty; cleanPath turns "/home/docs/" into
    // "/home/docs", which gives "docs". The folder message is used for a single directory; other
    // cases report the count that enqueue_uploads returned, which need not equal the number of
    // paths.
    const QFileInfo first(QDir::cleanPath(paths.front()));
    _context.transfer_was_queued(paths.size() == 1 && first.isDir()
                                     ? QStringLiteral("A pasta %1 foi adicionada à fila.").arg(first.fileName())
                                     : QStringLiteral("%1 upload(s) adicionado(s) à fila.").arg(count));
}

// ---- helpers of the actions ----------------------------------------------------------

std::optional<RemoteEntry> CloudTab::_entry_or_notice(const QString& title, const QString& text) {
    // The caller gets none after the notice has been closed, so it only has to return.
    auto entry = _selected_cloud_entry();
    if (!entry) QMessageBox::information(this, title, text);
    return entry;
}

std::optional<RemoteEntry> CloudTab::_confirmed_entry(const QString& title, const QString& question) {
    // The entry is copied before the question opens, so the caller acts on the item named in the
    // question even if the current row changes meanwhile.
    const auto entry = _entry_or_notice();
    if (!entry) return std::nullopt;
    const QString text = question.arg(QString::fromStdString(entry->name));
    const auto answer =
        QMessageBox::warning(this, title, text, QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes) return std::nullopt;
    return entry;
}

void CloudTab::_add_activity(ActivityKind kind, const QString& path, const QString& message) {
    // toStdString encodes as UTF-8, so accented names and messages keep their characters in the
    // activity record.
    _context.database->add_activity(kind, path.toStdString(), message.toStdString());
}

void CloudTab::_copy_to_clipboard(const QString& text) { QApplication::clipboard()->setText(text); }

}  // namespace pelk::gui
