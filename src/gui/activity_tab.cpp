/*
 * Shows the latest recorded operations in a read-only table and opens the place on disk that a row
 * refers to. The table is filled from the database at construction and again on the refresh
 * button, after a sync pass and when the context reports changed activity. Opening a row reads the
 * path back from the table's third cell, so the column order ties the two methods together.
 */
#include "gui/activity_tab.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <iterator>
#include <system_error>

#include "core/files.h"
#include "core/paths.h"
#include "database.h"
#include "gui/app_context.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/styles.h"

namespace pelk::gui {

ActivityTab::ActivityTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);

    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("Últimas operações"), this));
    row->addStretch(1);
    explore_button = styled_button(QStringLiteral("Explorar selecionado"), "Secondary", this);
    refresh_button = styled_button(QStringLiteral("Atualizar"), "Secondary", this);
    row->addWidget(explore_button);
    row->addWidget(refresh_button);
    layout->addLayout(row);

    activity_table = new QTableWidget(0, 4, this);
    activity_table->setHorizontalHeaderLabels(
        {QStringLiteral("Data"), QStringLiteral("Tipo"), QStringLiteral("Arquivo"), QStringLiteral("Mensagem")});
    activity_table->setAlternatingRowColors(true);
    activity_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    activity_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    activity_table->verticalHeader()->setVisible(false);
    _apply_dark_item_view_palette(activity_table);
    QHeaderView* header = activity_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    layout->addWidget(activity_table, 1);

    // `_open_activity_item` opens its result through this member instead of calling the desktop
    // services itself.
    open_local_path = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };

    connect(explore_button, &QPushButton::clicked, this, [this] { _open_activity_item(); });
    connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_activity(); });
    // The double-clicked cell's row and column are not used: the handler works on the table's
    // current row, as it does for the button.
    connect(activity_table, &QTableWidget::cellDoubleClicked, this, [this] { _open_activity_item(); });
    connect(&context.sync, &SyncController::pass_finished, this, [this] { _refresh_activity(); });
    connect(&context, &AppContext::activity_changed, this, [this] { _refresh_activity(); });

    _refresh_activity();
}

void ActivityTab::_refresh_activity() {
    const std::vector<ActivityRow> rows = _context.database->list_activities(ACTIVITY_TABLE_LIMIT);
    // Sets the size before the cells are filled; a shorter list drops the surplus rows. `setItem`
    // hands each new item to the table, which deletes the one it replaces.
    activity_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ActivityRow& entry = rows[static_cast<std::size_t>(r)];
        int column = 0;
        // The order must match the header labels, and the path must stay third, because
        // `_open_activity_item` reads column 2.
        for (const std::string* value : {&entry.created_at, &entry.kind, &entry.path, &entry.message}) {
            activity_table->setItem(r, column++, new QTableWidgetItem(to_qstring(*value)));
        }
    }
}

void ActivityTab::_open_activity_item() {
    const int row = activity_table->currentRow();
    // The current row is -1 when nothing is selected, and without a sync root there is no folder
    // to resolve the path against.
    if (row < 0 || _context.config->local_root.empty()) return;
    const QTableWidgetItem* cell = activity_table->item(row, 2);
    if (!cell) return;
    const QString text = cell->text().trimmed();
    if (text.isEmpty()) return;
    std::filesystem::path target = expand_user(_context.config->local_root);
    for (const QString& part : text.split(QLatin1Char('/'))) {
        // The text may come from a Drive item's name: a part that is not one
        // plain name ("..", a drive letter, a backslash path on Windows) ends
        // the walk, so nothing outside the sync root is reached through it.
        const std::filesystem::path name = utf8_path(part.toStdString());
        // An empty part has no components and stops the walk too, so "/a" stays at the sync root,
        // and "a/../b" stops at "a".
        if (std::distance(name.begin(), name.end()) != 1 || name.has_root_path() || name == "." || name == "..") break;
        target /= name;
    }
    // A deleted item, a Drive name or a rename's "old → new" opens the
    // nearest folder above it that exists, usually the sync root.
    std::error_code error;
    // For "a/b.txt → a/c.txt" the split gives "a", "b.txt → a" and "c.txt"; the last two do not
    // exist, so the climb ends at "a". The root checks end the loop when no folder on the way
    // exists, and the error code makes an unreadable path count as missing instead of throwing.
    while (!std::filesystem::exists(target, error) && target != target.root_path() && target.has_parent_path()) {
        target = target.parent_path();
    }
    // Still missing after the climb, for instance on a drive that is not present: nothing is
    // opened.
    if (!std::filesystem::exists(target, error)) return;
    open_local_path(to_qstring(path_utf8(target)));
}

}  // namespace pelk::gui
