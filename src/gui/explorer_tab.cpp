#include "gui/explorer_tab.h"

#include "gui/main_window.h"

#include <QVBoxLayout>

namespace pelk::gui {

ExplorerTab::ExplorerTab(MainWindow& window, QWidget* parent) : QWidget(parent), _window(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
}

}  // namespace pelk::gui
