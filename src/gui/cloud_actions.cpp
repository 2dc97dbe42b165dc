// The item actions of the "Nuvem" page: view, links, sharing, download,
// restore, rename and delete, with the context menu that offers them.
#include <QMenu>
#include <QMessageBox>
#include <QStringList>
#include <QTreeWidget>

#include "cloud/cloud_manager.h"
#include "database.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_items.h"
#include "gui/cloud_tab.h"
#include "gui/app_context.h"
#include "gui/main_window.h"
#include "gui/transfer_jobs.h"

namespace pelk::gui {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// Only web links go to the browser: whatever Drive answers must not make the
// desktop open a local file or start a program.
bool is_web_link(const QUrl& url) {
    // QUrl stores the scheme in lower case, so comparing with the two lower-case names is enough.
    // Text without a scheme, such as "folder/page", may parse as a valid relative URL, but its
    // scheme is empty and it is refused too.
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace

// Builds the menu without showing it; a null item or a "Carregando…" row gives a null result. The
// null test has to stand on its own, because is_cloud_placeholder answers false for null. The
// entries call member functions that take no item, so the item passed here must already be the
// tree's current one when an entry is chosen.
QMenu* CloudTab::_cloud_context_menu(QTreeWidgetItem* item) {
    if (!item || is_cloud_placeholder(item)) return nullptr;
    auto* menu = new QMenu(this);
    auto add = [this, menu](const QString& text, void (CloudTab::*action)()) {
        QAction* entry = menu->addAction(text);
        // The slot captures the member pointer by value, since `add` and its parameters are gone
        // long before the user picks an entry. Passing `this` as the receiver ends the connection
        // if the tab is destroyed first.
        connect(entry, &QAction::triggered, this, [this, action] { (this->*action)(); });
    };
    add(QStringLiteral("Ver no Google Drive"), &CloudTab::_view_selected_cloud);
    add(QStringLiteral("Baixar"), &CloudTab::_download_selected_cloud);
    if (cloud_item_data(item).value(QStringLiteral("trashed")).toBool()) {
        add(QStringLiteral("Restaurar da lixeira"), &CloudTab::_restore_selected_cloud);
    }
    menu->addSeparator();
    add(QStringLiteral("Copiar link do Drive"), &CloudTab::_copy_private_cloud_link);
    add(QStringLiteral("Criar link público (somente leitura)"), &CloudTab::_create_public_cloud_link);
    add(QStringLiteral("Compartilhar com e-mail…"), &CloudTab::_share_selected_cloud_email);
    add(QStringLiteral("Desativar link público"), &CloudTab::_remove_public_cloud_link);
    menu->addSeparator();
    add(QStringLiteral("Renomear"), &CloudTab::_rename_selected_cloud);
    add(QStringLiteral("Excluir da nuvem"), &CloudTab::_delete_selected_cloud);
    return menu;
}

void CloudTab::_show_cloud_context_menu(const QPoint& position) {
    QTreeWidgetItem* item = cloud_tree->itemAt(position);
    if (!item) return;
    // Selecting the row comes before the menu because the chosen action works on the selection:
    // rename and delete, for instance, read currentItem(). Without this, a right click on one row
    // could act on another.
    cloud_tree->setCurrentItem(item);
    QMenu* menu = _cloud_context_menu(item);
    if (!menu) return;
    // popup() returns at once, so the menu cannot be deleted here. Its parent is the tab, and
    // without this attribute every right click would leave one more menu alive until the tab goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The position is in viewport coordinates, the same ones itemAt() takes. Mapping it through
    // the tree itself instead of its viewport would shift the menu by the header and the frame.
    menu->popup(cloud_tree->viewport()->mapToGlobal(position));
}

// ---- links ------------------------------------------------------------------------------

void CloudTab::_with_view_link(const QString& title, const QString& start_message,
                              std::function<void(const QString& name, const QString& link)> use) {
    const auto entry = _entry_or_notice();
    if (!entry) return;
    const QString name = qtext(entry->name);
    // The task lambda keeps its own copy of the entry because it runs after this method has
    // returned and its locals are gone. The link travels back as a QString inside the QVariant,
    // and `use` is called with it only when it is not blank. The empty error handler leaves
    // failures to the runner's own dialog.
    _controller._run_cloud_task(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) { return QVariant(qtext(manager.view_link(item))); },
        [this, name, title, use = std::move(use)](const QVariant& result) {
            // The runner leaves the bar standing at 100 of 100 after a success, so it is hidden
            // first, before a message box can hold up the rest of the handler.
            _hide_progress();
            const QString link = result.toString().trimmed();
            if (link.isEmpty()) {
                QMessageBox::warning(this, title, QStringLiteral("O Google Drive não retornou um link."));
                return;
            }
            use(name, link);
        },
        {}, start_message.arg(name));
}

void CloudTab::_view_selected_cloud() {
    _with_view_link(QStringLiteral("Visualizar"), QStringLiteral("Preparando visualização de %1…"),
                    [this](const QString& name, const QString& link) {
                        const QUrl url(link);
                        // The order of the tests matters: a link that is not http or https stops
                        // the expression before open_url is reached. A refused link and a browser
                        // that did not open take the same way out, which leaves the link on the
                        // clipboard for the user to paste.
                        if (!is_web_link(url) || !dialogs.open_url(url)) {
                            _copy_to_clipboard(link);
                            QMessageBox::information(
                                this, QStringLiteral("Link copiado"),
                                QStringLiteral("Não foi possível abrir o navegador. O link foi copiado."));
                        }
                        _show_status(QStringLiteral("Abrindo %1 no Google Drive…").arg(name));
                    });
}

void CloudTab::_copy_private_cloud_link() {
    _with_view_link(QStringLiteral("Compartilhar"), QStringLiteral("Obtendo link de %1…"),
                    [this](const QString& name, const QString& link) {
                        // The copy comes before the message box, which blocks this handler until
                        // it is closed; the link can thus be pasted while the box is still open.
                        _copy_to_clipboard(link);
                        _show_status(QStringLiteral("Link de %1 copiado.").arg(name));
                        QMessageBox::information(this, QStringLiteral("Link copiado"),
                                                 QStringLiteral("O link foi copiado sem alterar as permissões. "
                                                                "Somente pessoas que já têm acesso poderão abrir."));
                    });
}

void CloudTab::_create_public_cloud_link() {
    // The confirmation is asked before anything is sent. Without an entry the method ends here,
    // and neither Drive nor the clipboard is touched.
    const auto entry = _confirmed_entry(QStringLiteral("Criar link público"),
                                        QStringLiteral("Qualquer pessoa que receber o link poderá visualizar '%1'.\n\n"
                                                       "O acesso será somente para leitura. Deseja continuar?"));
    if (!entry) return;
    const QString name = qtext(entry->name);
    _controller._run_cloud_task(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) {
            // ShareLink is not a type QVariant can be built from directly, so it is wrapped with
            // fromValue and read back below with value<ShareLink>().
            return QVariant::fromValue(manager.create_public_link(item));
        },
        [this, name](const QVariant& result) {
            _hide_progress();
            // On a type mismatch value<ShareLink>() would quietly return a default-made ShareLink,
            // and its url would then replace what the user has on the clipboard. The exact type is
            // therefore checked first.
            if (result.metaType() != QMetaType::fromType<ShareLink>()) {
                QMessageBox::warning(this, QStringLiteral("Compartilhar"),
                                     QStringLiteral("Resposta inválida ao criar o link."));
                return;
            }
            const ShareLink link = result.value<ShareLink>();
            _copy_to_clipboard(qtext(link.url));
            // `created` separates a new link from one the item already had. Both are copied, but
            // the status and the activity entry must not report a new permission when none was
            // made.
            const QString message = link.created
                                        ? QStringLiteral("Link público criado e copiado.")
                                        : QStringLiteral("Este item já possuía um link público. O link foi copiado.");
            _show_status(message);
            _add_activity(ActivityKind::INFO, name,
                          link.created ? QStringLiteral("Link público somente leitura criado")
                                       : QStringLiteral("Link público copiado"));
            QMessageBox::information(this, QStringLiteral("Compartilhar"), message);
        },
        {}, QStringLiteral("Criando link público para %1…").arg(name));
}

void CloudTab::_share_selected_cloud_email() {
    const auto entry = _entry_or_notice();
    if (!entry) return;
    const QString name = qtext(entry->name);
    // Cancelling gives no value, while confirming an empty field gives an empty string; both end
    // the method before a task starts. Beyond trimming and the test for empty text, the address is
    // passed on as typed.
    const auto typed = dialogs.text(QStringLiteral("Compartilhar com e-mail"),
                                    QStringLiteral("Conta Google ou e-mail do destinatário:"), QString());
    if (!typed) return;
    const QString address = typed->trimmed();
    if (address.isEmpty()) return;
    const QString edit = QStringLiteral("Pode editar");
    const auto level = dialogs.choice(QStringLiteral("Nível de acesso"), QStringLiteral("Permissão:"),
                                      {QStringLiteral("Somente leitura"), edit});
    if (!level) return;
    // The chosen label is compared with the same `edit` string that was offered in the list, so
    // changing its wording cannot break the match. Any other answer falls to "reader", the lesser
    // of the two rights.
    const std::string role = *level == edit ? "writer" : "reader";
    const QString role_label = role == "writer" ? QStringLiteral("edição") : QStringLiteral("leitura");
    _controller._run_cloud_task(
        [item = *entry, to = address.toStdString(), role](GoogleDriveClient&, CloudManager& manager) {
            manager.share_with_email(item, to, role);
            return QVariant();
        },
        [this, name, address, role_label](const QVariant&) {
            _hide_progress();
            // The two-argument arg() fills both markers in one pass. With chained calls, a "%2"
            // inside the first value would itself be replaced by the second.
            _show_status(QStringLiteral("Compartilhado com %1 (%2).").arg(address, role_label));
            _add_activity(ActivityKind::INFO, name, QStringLiteral("Compartilhado com %1 — %2").arg(address, role_label));
            QMessageBox::information(this, QStringLiteral("Compartilhado"),
                                     QStringLiteral("'%1' foi compartilhado com %2. O Google enviará a notificação.")
                                         .arg(name, address));
        },
        {}, QStringLiteral("Compartilhando %1…").arg(name));
}

void CloudTab::_remove_public_cloud_link() {
    const auto entry = _confirmed_entry(QStringLiteral("Desativar link público"),
                                        QStringLiteral("Remover o acesso público de '%1'?\n\n"
                                                       "Compartilhamentos individuais por e-mail serão mantidos."));
    if (!entry) return;
    const QString name = qtext(entry->name);
    _controller._run_cloud_task(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) {
            return QVariant(manager.remove_public_link(item));
        },
        [this, name](const QVariant& result) {
            _hide_progress();
            // Only a variant that holds an int is counted; any other type reads as 0. A result of
            // 2 therefore reports the link as switched off and records an activity, while 0 shows
            // that there was nothing to remove and records none.
            const int removed = result.typeId() == QMetaType::Int ? result.toInt() : 0;
            QString message;
            if (removed > 0) {
                message = QStringLiteral("Link público desativado.");
                _add_activity(ActivityKind::INFO, name, QStringLiteral("Acesso público removido"));
            } else {
                message = QStringLiteral("Este item não possui link público removível.");
            }
            _show_status(message);
            QMessageBox::information(this, QStringLiteral("Compartilhamento"), message);
        },
        {}, QStringLiteral("Verificando compartilhamento de %1…").arg(name));
}

// ---- download and restore ---------------------------------------------------------------

void CloudTab::_download_selected_cloud() {
    const auto entry = _entry_or_notice();
    if (!entry) return;
    const QString directory = dialogs.directory(QStringLiteral("Escolha onde salvar"), downloads_folder());
    if (directory.isEmpty()) return;
    // The download is written to the database queue and does not pass through the cloud runner, so
    // a cloud task in progress does not refuse it. The entry must be queued before
    // transfer_was_queued announces it below.
    enqueue_download(*_context.database, *entry, directory);
    const QString name = qtext(entry->name);
    _add_activity(ActivityKind::INFO, name, QStringLiteral("Download adicionado à fila persistente"));
    _context.transfer_was_queued(QStringLiteral("%1 foi adicionado à fila.").arg(name));
}

void CloudTab::_restore_selected_cloud() {
    const auto entry = _entry_or_notice(QStringLiteral("Lixeira"), QStringLiteral("Selecione um item."));
    if (!entry) return;
    const QString name = qtext(entry->name);
    // Restoring uses the plain runner, not _run_manual_change, so the sync service is not paused
    // for it.
    _controller._run_cloud_task(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) {
            manager.restore(item);
            return QVariant();
        },
        [this, name](const QVariant&) {
            _hide_progress();
            _show_status(QStringLiteral("%1 foi restaurado.").arg(name));
            _add_activity(ActivityKind::INFO, name, QStringLiteral("Restaurado da lixeira"));
            // This handler still runs while the finished task counts as running. Listing the trash
            // directly would be refused as a second operation, so it is handed over to start once
            // the thread has ended.
            _controller._run_follow_up([this] { _show_cloud_trash(); });
        },
        {}, QStringLiteral("Restaurando %1…").arg(name));
}

// ---- changes under the pause rule --------------------------------------------------------

void CloudTab::_rename_selected_cloud() {
    const auto entry = _entry_or_notice();
    if (!entry) return;
    const QString old_name = qtext(entry->name);
    const auto typed = dialogs.text(QStringLiteral("Renomear na nuvem"), QStringLiteral("Novo nome:"), old_name);
    if (!typed) return;
    const QString new_name = typed->trimmed();
    // Blank or unchanged names stop here, before the sync service is paused. Typing "  a.txt " for
    // an item called "a.txt" is trimmed to the same name and sends nothing.
    if (new_name.isEmpty() || new_name == old_name) return;
    // The tree may be reloaded while the task runs, which would leave a plain item pointer
    // dangling. A persistent index follows its row when rows move and turns invalid when the row
    // is removed; the success handler then skips the update of the tree.
    const QPersistentModelIndex index(cloud_tree->indexFromItem(cloud_tree->currentItem()));
    _controller._run_manual_change(
        [item = *entry, to = new_name.toStdString()](GoogleDriveClient&, CloudManager& manager) {
            manager.rename(item, to);
            return QVariant();
        },
        [this, index, old_name, new_name](const QVariant&) {
            _hide_progress();
            if (QTreeWidgetItem* renamed = _item_at(index)) {
                renamed->setText(0, new_name);
                // cloud_item_data returns a copy of the map, so the changed map must be stored
                // again with setData. Changing the visible text alone would leave the old name in
                // the data, and cloud_item_entry would go on handing it to later actions.
                QVariantMap data = cloud_item_data(renamed);
                data.insert(QStringLiteral("name"), new_name);
                renamed->setData(0, CLOUD_DATA_ROLE, data);
            }
            _show_status(QStringLiteral("Renomeado para %1").arg(new_name));
            _add_activity(ActivityKind::RENAME, QStringLiteral("%1 → %2").arg(old_name, new_name),
                          QStringLiteral("Item renomeado diretamente na nuvem"));
        },
        QStringLiteral("Renomeando %1…").arg(old_name));
}

void CloudTab::_delete_selected_cloud() {
    const auto entry = _confirmed_entry(QStringLiteral("Excluir da nuvem"),
                                        QStringLiteral("Mover '%1' para a lixeira do Google Drive?"));
    if (!entry) return;
    const QString name = qtext(entry->name);
    const QPersistentModelIndex index(cloud_tree->indexFromItem(cloud_tree->currentItem()));
    _controller._run_manual_change(
        [item = *entry](GoogleDriveClient&, CloudManager& manager) {
            manager.trash(item);
            return QVariant();
        },
        [this, index, name](const QVariant&) {
            _hide_progress();
            if (QTreeWidgetItem* removed = _item_at(index)) {
                // A top-level item has no parent item and must be taken from the tree itself. Both
                // take calls only detach the item and pass ownership to the caller, hence the
                // delete, which also frees the rows below a removed folder.
                if (QTreeWidgetItem* parent = removed->parent()) {
                    delete parent->takeChild(parent->indexOfChild(removed));
                } else {
                    delete cloud_tree->takeTopLevelItem(cloud_tree->indexOfTopLevelItem(removed));
                }
            }
            _show_status(QStringLiteral("%1 foi movido para a lixeira da nuvem.").arg(name));
            _add_activity(ActivityKind::DELETE, name, QStringLiteral("Movido para a lixeira diretamente na nuvem"));
        },
        QStringLiteral("Excluindo %1…").arg(name));
}

}  // namespace pelk::gui
