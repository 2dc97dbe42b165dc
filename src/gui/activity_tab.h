#pragma once
#include <QWidget>

namespace pelk::gui {

class AppContext;

// The "Atividade" page: the history of changes.
class ActivityTab : public QWidget {
    Q_OBJECT
public:
    explicit ActivityTab(AppContext& context, QWidget* parent = nullptr);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
