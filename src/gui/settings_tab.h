#pragma once
#include <QWidget>

namespace pelk::gui {

class MainWindow;

// The "Configurações" page: the settings form.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(MainWindow& window, QWidget* parent = nullptr);

private:
    MainWindow& _window;
};

}  // namespace pelk::gui
