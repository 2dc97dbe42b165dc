#pragma once
#include <QWidget>

namespace pelk::gui {

class AppContext;

// The "Transferências" page: the persistent queue of manual transfers.
class TransfersTab : public QWidget {
    Q_OBJECT
public:
    explicit TransfersTab(AppContext& context, QWidget* parent = nullptr);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
