#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Compartilhados" page: the items others share with the user.
class SharedTab : public QWidget {
    Q_OBJECT
public:
    explicit SharedTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
