#include "gui/shared_tab.h"

#include "gui/app_context.h"
#include "gui/main_window.h"

#include <QVBoxLayout>

namespace pelk::gui {

SharedTab::SharedTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
}

}  // namespace pelk::gui
