#pragma once
#include <QWidget>

namespace pelk::gui {

class AppContext;

// The "Nuvem" page: the Drive browser.
class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(AppContext& context, QWidget* parent = nullptr);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
