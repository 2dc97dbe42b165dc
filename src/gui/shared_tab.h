#pragma once
#include <QWidget>

namespace pelk::gui {

class AppContext;

// The "Compartilhados" page: the items others share with the user.
class SharedTab : public QWidget {
    Q_OBJECT
public:
    explicit SharedTab(AppContext& context, QWidget* parent = nullptr);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
