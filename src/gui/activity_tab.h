#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Atividade" page: the history of changes.
class ActivityTab : public QWidget {
    Q_OBJECT
public:
    explicit ActivityTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
