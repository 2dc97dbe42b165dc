#pragma once
// The "Visão geral" page and the window's account and sync control: the
// account card, the sync card, and the slots that show the progress and the
// results of manual and automatic passes.
#include <QString>
#include <QVariant>
#include <QWidget>

namespace pelk::gui {

class AccountCard;
class MainWindow;
class SyncCard;

class DashboardTab : public QWidget {
    Q_OBJECT
public:
    explicit DashboardTab(MainWindow& window, QWidget* parent = nullptr);

    AccountCard* account_card;
    SyncCard* sync_card;

    // Progress and results of manual and automatic passes alike.
    void _on_progress(const QString& label, qint64 done, qint64 total);
    void _on_sync_finished(const QVariant& result);
    void _on_sync_error(const QString& message);

private:
    void _show_status(const QString& text);

    MainWindow& _window;
};

}  // namespace pelk::gui
