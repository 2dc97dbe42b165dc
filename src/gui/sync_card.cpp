#include "gui/sync_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pelk::gui {

QString SyncCard::pause_text() { return QStringLiteral("Pausar automático"); }
QString SyncCard::resume_text() { return QStringLiteral("Ativar automático"); }

SyncCard::SyncCard(QWidget* parent) : QFrame(parent) {
    setObjectName("Card");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);

    status_label = new QLabel(QStringLiteral("Configure uma pasta local para começar."), this);
    status_label->setStyleSheet("font-size: 12pt; font-weight: 600;");
    status_label->setWordWrap(true);
    path_label = new QLabel(this);
    path_label->setObjectName("Subtitle");
    path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    progress_label = new QLabel(this);
    progress_label->setObjectName("Subtitle");
    progress_label->setWordWrap(true);
    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->setValue(0);

    auto* buttons = new QHBoxLayout();
    sync_button = new QPushButton(QStringLiteral("Sincronizar agora"), this);
    pause_button = new QPushButton(pause_text(), this);
    pause_button->setObjectName("Secondary");
    open_folder_button = new QPushButton(QStringLiteral("Abrir pasta"), this);
    open_folder_button->setObjectName("Secondary");
    // The pause button keeps one width whichever caption it shows, so the
    // row does not jump when the service starts or stops.
    pause_button->ensurePolished();
    int widest = 0;
    for (const QString& caption : {resume_text(), pause_text()}) {
        pause_button->setText(caption);
        widest = std::max(widest, pause_button->sizeHint().width());
    }
    pause_button->setMinimumWidth(widest);
    buttons->addWidget(sync_button);
    buttons->addWidget(pause_button);
    buttons->addWidget(open_folder_button);
    buttons->addStretch(1);

    layout->addWidget(status_label);
    layout->addWidget(path_label);
    layout->addWidget(progress_label);
    layout->addWidget(progress);
    layout->addLayout(buttons);
}

}  // namespace pelk::gui
