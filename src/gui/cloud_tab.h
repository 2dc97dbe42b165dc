#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Nuvem" page: the Drive browser.
class CloudTab : public QWidget {
    Q_OBJECT
public:
    explicit CloudTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
