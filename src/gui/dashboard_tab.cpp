#include "gui/dashboard_tab.h"

#include "gui/main_window.h"

#include <QVBoxLayout>

namespace pelk::gui {

DashboardTab::DashboardTab(MainWindow& window, QWidget* parent) : QWidget(parent), _window(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
}

}  // namespace pelk::gui
