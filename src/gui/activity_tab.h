#pragma once
// The "Atividade" page: the newest entries of the activity history, read
// again at start-up, by its button, after every pass and whenever a page
// reports a change it wrote (AppContext::activity_was_added). An entry's
// local item opens on the desktop.
#include <QString>
#include <QWidget>

#include <functional>

class QPushButton;
class QTableWidget;

namespace pelk::gui {

class AppContext;

// How many entries the table shows.
inline constexpr int ACTIVITY_TABLE_LIMIT = 300;

class ActivityTab : public QWidget {
    Q_OBJECT
public:
    explicit ActivityTab(AppContext& context, QWidget* parent = nullptr);

    QPushButton* explore_button;
    QPushButton* refresh_button;
    QTableWidget* activity_table;

    // Reads the newest ACTIVITY_TABLE_LIMIT entries into the table.
    void _refresh_activity();
    // Opens the current entry's local item, or the nearest folder above it
    // that still exists; nothing without a current row or a local root.
    void _open_activity_item();

    // Opens a local file or folder on the desktop; tests replace it.
    std::function<void(const QString& path)> open_local_path;

private:
    AppContext& _context;
};

}  // namespace pelk::gui
