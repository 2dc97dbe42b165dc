#include "gui/shared_tab.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "cloud/cloud_manager.h"
#include "gui/app_context.h"
#include "gui/cloud_items.h"
#include "gui/format.h"
#include "gui/main_window.h"
#include "gui/styles.h"
#include "gui/transfer_jobs.h"

namespace pelk::gui {

SharedTab::SharedTab(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PAGE_MARGINS);
    layout->setSpacing(10);

    refresh_button = styled_button(QStringLiteral("Atualizar"), "Secondary", this);
    view_button = styled_button(QStringLiteral("Ver"), "Secondary", this);
    download_button = styled_button(QStringLiteral("Baixar"), nullptr, this);
    layout->addLayout(
        heading_row(QStringLiteral("Compartilhados comigo"), {refresh_button, view_button, download_button}, this));

    shared_status_label = new QLabel(QStringLiteral("Arquivos que outras pessoas compartilharam com sua conta Google."), this);
    shared_status_label->setObjectName(QStringLiteral("Subtitle"));
    layout->addWidget(shared_status_label);

    shared_tree = new QTreeWidget(this);
    shared_tree->setColumnCount(4);
    shared_tree->setHeaderLabels(
        {QStringLiteral("Nome"), QStringLiteral("Tamanho"), QStringLiteral("Tipo"), QStringLiteral("Modificado")});
    shared_tree->setSelectionMode(QAbstractItemView::SingleSelection);
    shared_tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    shared_tree->setAlternatingRowColors(true);
    shared_tree->setRootIsDecorated(false);
    shared_tree->setItemsExpandable(false);
    shared_tree->setExpandsOnDoubleClick(false);
    _apply_dark_item_view_palette(shared_tree);
    QHeaderView* header = shared_tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < 4; ++column) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    layout->addWidget(shared_tree, 1);

    choose_directory = [this](const QString& title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, title, start);
    };
    open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    connect(refresh_button, &QPushButton::clicked, this, [this] { _refresh_shared(); });
    connect(view_button, &QPushButton::clicked, this, [this] { _view_selected_shared(); });
    connect(download_button, &QPushButton::clicked, this, [this] { _download_selected_shared(); });
    connect(shared_tree, &QTreeWidget::itemDoubleClicked, this, [this] { _view_selected_shared(); });
    // 300 ms after a connection, behind the cloud root's listing.
    connect(&context.account, &AccountController::connected, this,
            [this] { QTimer::singleShot(300, this, [this] { _refresh_shared(true); }); });
}

QTreeWidgetItem* SharedTab::_shared_item(const RemoteEntry& entry) {
    QTreeWidgetItem* item = _cloud_item(entry);
    // A shared folder is one row: its contents are not browsed here.
    qDeleteAll(item->takeChildren());
    item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
    return item;
}

std::optional<RemoteEntry> SharedTab::_selected_shared_entry() const {
    auto entry = cloud_item_entry(shared_tree->currentItem());
    if (entry) entry->shared = true;
    return entry;
}

std::optional<RemoteEntry> SharedTab::_selected_or_notice() {
    auto entry = _selected_shared_entry();
    if (!entry) QMessageBox::information(this, QStringLiteral("Compartilhados"), QStringLiteral("Selecione um item."));
    return entry;
}

void SharedTab::_refresh_shared(bool follow_up) {
    if (!_context.account.has_saved_sign_in()) {
        shared_tree->clear();
        shared_status_label->setText(QStringLiteral("Conecte sua conta Google."));
        return;
    }
    if (follow_up) {
        _context.cloud._run_follow_up([this] {
            // The sign-in may have gone while the listing waited.
            if (_context.account.has_saved_sign_in()) _start_shared_listing();
        });
        return;
    }
    _start_shared_listing();
}

void SharedTab::_start_shared_listing() {
    _context.cloud._run_cloud_task(
        [](GoogleDriveClient&, CloudManager& manager) { return QVariant::fromValue(manager.shared_with_me()); },
        [this](const QVariant& result) {
            const std::vector<RemoteEntry> entries = entries_from_result(result);
            shared_tree->clear();
            for (const RemoteEntry& entry : entries) shared_tree->addTopLevelItem(_shared_item(entry));
            shared_status_label->setText(
                QStringLiteral("%1 item(ns) compartilhado(s) com você.").arg(static_cast<qsizetype>(entries.size())));
            _context.cloud._hide_progress();
            _context.cloud._settle_status();
        },
        {}, QStringLiteral("Carregando compartilhados…"));
}

void SharedTab::_view_selected_shared() {
    const auto entry = _selected_or_notice();
    if (!entry) return;
    const QString name = to_qstring(entry->name);
    _context.cloud._run_cloud_task(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) {
            return QVariant(to_qstring(manager.view_link(item)));
        },
        [this, name](const QVariant& result) {
            // Only a web address goes to the desktop: a link of another
            // scheme could open a local program.
            const QUrl url(result.toString().trimmed());
            if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
                open_url(url);
            }
            shared_status_label->setText(QStringLiteral("Abrindo %1…").arg(name));
            _context.cloud._hide_progress();
        });
}

void SharedTab::_download_selected_shared() {
    const auto entry = _selected_or_notice();
    if (!entry) return;
    const QString directory = choose_directory(QStringLiteral("Escolha onde salvar"), downloads_folder());
    if (directory.isEmpty()) return;
    enqueue_download(*_context.database, *entry, directory);
    // No activity entry and no text of its own on the transfers page.
    _context.transfer_was_queued(QString());
}

}  // namespace pelk::gui
