#pragma once
// The dashboard's sync card: status line, path line, progress text and bar,
// and the sync / pause / open-folder buttons.
#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;

namespace pelk::gui {

class SyncCard : public QFrame {
    Q_OBJECT
public:
    explicit SyncCard(QWidget* parent = nullptr);

    // The pause button's two captions.
    static QString pause_text();
    static QString resume_text();

    QLabel* status_label;
    QLabel* path_label;
    QLabel* progress_label;
    QProgressBar* progress;
    QPushButton* sync_button;
    QPushButton* pause_button;
    QPushButton* open_folder_button;
};

}  // namespace pelk::gui
