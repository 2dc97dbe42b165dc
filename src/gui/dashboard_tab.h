#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Visão geral" page: the account, the sync status and its controls.
class DashboardTab : public QWidget {
    Q_OBJECT
public:
    explicit DashboardTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
