#include "gui/dashboard_tab.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "gui/account_card.h"
#include "gui/main_window.h"
#include "gui/sync_card.h"
#include "gui/sync_types.h"

namespace pelk::gui {

namespace {
const QString APP_TITLE = QStringLiteral("Pelk Drive");
}

DashboardTab::DashboardTab(MainWindow& window, QWidget* parent) : QWidget(parent), _window(window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(14);
    account_card = new AccountCard(this);
    sync_card = new SyncCard(this);
    layout->addWidget(account_card);
    layout->addWidget(sync_card);
    layout->addStretch(1);

    // The automatic service's passes arrive through the window's signals and
    // share the manual pass's slots.
    connect(&window, &MainWindow::service_result, this, &DashboardTab::_on_sync_finished);
    connect(&window, &MainWindow::service_error, this, &DashboardTab::_on_sync_error);
    connect(&window, &MainWindow::service_status, sync_card->status_label, &QLabel::setText);
    connect(&window, &MainWindow::service_progress, this, &DashboardTab::_on_progress);
}

void DashboardTab::_on_progress(const QString& label, qint64 done, qint64 total) {
    QProgressBar* bar = sync_card->progress;
    bar->setRange(0, 100);
    const double ratio = static_cast<double>(done) / static_cast<double>(std::max<qint64>(total, 1));
    const int percent = static_cast<int>(std::clamp(ratio * 100.0, 0.0, 100.0));
    bar->setValue(percent);
    sync_card->progress_label->setText(QStringLiteral("%1 — %2%").arg(label).arg(percent));
}

void DashboardTab::_on_sync_finished(const QVariant& value) {
    const SyncResult result = value.value<SyncResult>();
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(100);
    sync_card->progress_label->setText(QStringLiteral("↑ %1  ↓ %2  ↻ %3  ✎ %4  ⚠ %5")
                                           .arg(result.uploaded)
                                           .arg(result.downloaded)
                                           .arg(result.updated)
                                           .arg(result.renamed)
                                           .arg(result.conflicts));
    _show_status(QStringLiteral("Sincronização concluída com %1 alteração(ões) e %2 erro(s).")
                     .arg(result.total_changes())
                     .arg(result.errors));
    _window._show_tray_message(APP_TITLE, sync_card->status_label->text(), QSystemTrayIcon::Information, 3500);
}

void DashboardTab::_on_sync_error(const QString& message) {
    sync_card->sync_button->setEnabled(true);
    account_card->connect_button->setEnabled(true);
    sync_card->progress->setRange(0, 100);
    sync_card->progress->setValue(0);
    _show_status(QStringLiteral("Falha na sincronização"));
    sync_card->progress_label->setText(message);
    QMessageBox::critical(this, QStringLiteral("Erro no Pelk Drive"), message);
}

void DashboardTab::_show_status(const QString& text) { sync_card->status_label->setText(text); }

}  // namespace pelk::gui
