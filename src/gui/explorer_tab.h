#pragma once
#include <QWidget>

namespace pelk::gui {

class AppContext;

// The "Arquivos locais" page: the explorer of the synchronised local folder.
class ExplorerTab : public QWidget {
    Q_OBJECT
public:
    explicit ExplorerTab(AppContext& context, QWidget* parent = nullptr);

private:
    AppContext& _context;
};

}  // namespace pelk::gui
