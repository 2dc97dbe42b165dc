#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Transferências" page: the persistent queue of manual transfers.
class TransfersTab : public QWidget {
    Q_OBJECT
public:
    explicit TransfersTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
