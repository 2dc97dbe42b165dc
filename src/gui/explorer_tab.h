#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Arquivos locais" page: the explorer of the synchronised local folder.
class ExplorerTab : public QWidget {
    Q_OBJECT
public:
    explicit ExplorerTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
