#pragma once
// The "Compartilhados" page: the Drive items other people share with the
// user, newest first, opened in the browser or downloaded through the
// transfer queue. Its Drive tasks run on the window's cloud task runner, so
// their progress and failures show on the "Nuvem" page's status line.
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "models.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace pelk::gui {

class AppContext;

class SharedTab : public QWidget {
    Q_OBJECT
public:
    explicit SharedTab(AppContext& context, QWidget* parent = nullptr);

    QPushButton* refresh_button;
    QPushButton* view_button;
    QPushButton* download_button;
    QLabel* shared_status_label;
    QTreeWidget* shared_tree;

    // Lists the shared items again. Asked for by the user, a busy runner
    // answers with its dialog; asked for after a connection (`follow_up`),
    // the listing waits for the runner instead.
    void _refresh_shared(bool follow_up = false);
    void _view_selected_shared();
    void _download_selected_shared();
    // A row of the list: the cloud tree's columns and data, never expandable.
    static QTreeWidgetItem* _shared_item(const RemoteEntry& entry);
    // The current row's item, marked shared; none without a current row.
    std::optional<RemoteEntry> _selected_shared_entry() const;

    // The dialogs and the browser the actions go through; tests replace them.
    std::function<QString(const QString& title, const QString& start)> choose_directory;
    std::function<bool(const QUrl& url)> open_url;

private:
    void _start_shared_listing();
    std::optional<RemoteEntry> _selected_or_notice();

    AppContext& _context;
};

}  // namespace pelk::gui
