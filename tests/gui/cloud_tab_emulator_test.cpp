// The "Nuvem" page against the in-process Drive emulator: listings read on
// demand, the task runner's refusals, folder creation, search, links,
// sharing, rename and delete under the pause rule, and the trash. Drive's
// state is checked in the emulator, not only in the widgets.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "auth/google_authenticator.h"
#include "core/config.h"
#include "database.h"
#include "gui/app_context.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_items.h"
#include "gui/cloud_tab.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

using pelk::testing::EmulatorFixture;
using pelk::testing::Gate;
using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;
using nlohmann::json;

// An upper limit, not a delay: the waits below return as soon as their condition holds.
constexpr int WAIT_MS = 60000;

// A test fills the emulator first, then calls open(), then drives the widgets and compares both
// sides. Items added before open() are part of the first root listing.
class CloudEmulatorTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the window goes first, while the emulator and the
    // home directory it uses still exist.
    pelk::testing::TestHome home;
    EmulatorFixture drive;
    std::unique_ptr<RecordingWindow> window;
    // Borrowed from the window and null until open() has run; the window owns what both pointers
    // refer to.
    CloudTab* tab = nullptr;
    CloudController* runner = nullptr;

    // Saves a sign-in for the emulator and opens the window, which lists the
    // root 200 ms after its silent connection.
    void open(const std::string& local_root = "") {
        // The client file, configuration and credentials must be on disk before the window is
        // built, because it connects silently with what it finds there.
        drive.write_client_file(home.path("client.json"));
        AppConfig config;
        config.credentials_path = home.path("client.json").string();
        config.local_root = local_root;
        ConfigStore().save(config);
        // An expiry one hour ahead keeps the saved credentials from being stale when the window
        // connects.
        build_authenticator(config)._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
        window = std::make_unique<RecordingWindow>();
        tab = window->cloud_tab;
        runner = &window->context().cloud;
        // A failed ASSERT leaves only this helper; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(window->wait_connection_listings(WAIT_MS)) << status().toStdString();
    }

    QString status() const { return tab->cloud_status_label->text(); }
    bool wait_status(const QString& text) {
        // qWaitFor keeps processing events, so results from the task can reach the widgets. It
        // returns at once if the text already matches, so a test that expects the same text twice
        // must see a different one in between.
        return QTest::qWaitFor([&] { return status() == text; }, WAIT_MS);
    }
    // For failure messages whose tail is not fixed by the test.
    bool wait_status_prefix(const QString& text) {
        return QTest::qWaitFor([&] { return status().startsWith(text); }, WAIT_MS);
    }
    // Waiting for the status text alone is not enough before the next action: a task started while
    // another still runs is refused with a dialog.
    bool wait_idle() {
        return QTest::qWaitFor([&] { return !runner->_cloud_task_running(); }, WAIT_MS);
    }
    // The row named `name` at the top level or below `parent`.
    QTreeWidgetItem* row(const QString& name, QTreeWidgetItem* parent = nullptr) {
        // Looks at one level only, so a nested row needs its parent passed in. With duplicate
        // names the first match wins, and null means the row is not there.
        const int count = parent ? parent->childCount() : tab->cloud_tree->topLevelItemCount();
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* item = parent ? parent->child(i) : tab->cloud_tree->topLevelItem(i);
            if (item->text(0) == name) return item;
        }
        return nullptr;
    }
    void select(QTreeWidgetItem* item) { tab->cloud_tree->setCurrentItem(item); }
    // The item's own permissions on Drive.
    json permissions(const std::string& id) {
        // Inherited access is not included. An unknown id also gives an empty array, so an empty
        // result does not prove that the item exists.
        for (const json& item : drive->dump()) {
            if (item.value("id", "") == id) return item.value("permissions", json::array());
        }
        return json::array();
    }
    // Newest first: index 0 is the latest entry, which the tests rely on.
    std::vector<ActivityRow> activities() { return window->context().database->list_activities(); }
    // Keeps the runner busy until the gate opens.
    void hold_runner(Gate& gate) {
        // The task captures the gate by reference, so the gate must outlive it: open it and wait
        // for the runner before it leaves scope. The assertion makes sure the task was accepted
        // and the runner is really busy.
        ASSERT_TRUE(runner->_run_cloud_task(
            [&gate](GoogleDriveClient&, CloudManager&) {
                gate.wait();
                return QVariant();
            },
            [](const QVariant&) {}));
    }
};

TEST_F(CloudEmulatorTest, FoldersAreReadOnDemandAndABusyRunnerLeavesThemToBeExpandedLater) {
    const std::string fotos = drive->add_folder("Fotos");
    drive->add_file("praia.jpg", "jpeg", fotos);
    drive->add_folder("Vazia");
    drive->add_file("plano.txt", "plano");
    open();
    // Only the root's own children count: Fotos, Vazia and plano.txt, but not praia.jpg inside
    // Fotos.
    EXPECT_EQ(status(), "Meu Drive — 3 item(ns)");
    QTreeWidgetItem* folder = row("Fotos");
    ASSERT_TRUE(folder);
    EXPECT_EQ(tab->cloud_tree->indexOfTopLevelItem(folder), 0);  // folders first
    // The placeholder child makes an unread folder expandable; the real rows replace it after the
    // first expansion.
    EXPECT_EQ(folder->child(0)->text(0), "Carregando…");

    MessageBoxes boxes;
    Gate gate;
    hold_runner(gate);
    folder->setExpanded(true);
    // Checked without waiting, as the refusal is raised inside setExpanded itself.
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Pelk Drive");
    EXPECT_EQ(boxes.seen[0].text, "Já existe uma operação da nuvem em andamento.");
    // The refused folder has to be collapsed with its loading flag cleared, or the next expansion
    // would not start a read.
    EXPECT_FALSE(folder->isExpanded());
    EXPECT_FALSE(cloud_item_data(folder).value("loading").toBool());
    gate.open();
    ASSERT_TRUE(wait_idle());

    folder->setExpanded(true);
    ASSERT_TRUE(wait_status("Fotos — 1 item(ns)")) << status().toStdString();
    ASSERT_EQ(folder->childCount(), 1);
    EXPECT_EQ(folder->child(0)->text(0), "praia.jpg");
    EXPECT_EQ(folder->child(0)->text(2), "Imagem");
    EXPECT_TRUE(cloud_item_data(folder).value("loaded").toBool());
    EXPECT_TRUE(tab->cloud_progress->isHidden());
    ASSERT_TRUE(wait_idle());
    // A loaded folder is not read again.
    drive->clear_requests();
    // Collapsed first because expanding a row that is already open emits no signal and would prove
    // nothing. The request log was cleared above, so the count covers this expansion alone.
    folder->setExpanded(false);
    folder->setExpanded(true);
    EXPECT_FALSE(runner->_cloud_task_running());
    EXPECT_EQ(drive->count_requests("GET", "^/drive/v3/files$"), 0u);

    QTreeWidgetItem* empty = row("Vazia");
    empty->setExpanded(true);
    ASSERT_TRUE(wait_status("Vazia — 0 item(ns)"));
    // The placeholder must go even when nothing takes its place.
    EXPECT_EQ(empty->childCount(), 0);
    EXPECT_EQ(boxes.seen.size(), 1u);
}

TEST_F(CloudEmulatorTest, AFailedListingCanBeExpandedAgain) {
    const std::string fotos = drive->add_folder("Fotos");
    drive->add_file("praia.jpg", "jpeg", fotos);
    open();
    MessageBoxes boxes;
    drive_emulator::FaultRule fault;
    fault.method = "GET";
    fault.path = "^/drive/v3/files$";
    fault.status = 404;
    // Added after open() so that it hits the folder's listing and not the first listing of the
    // root.
    drive->add_fault(fault);
    QTreeWidgetItem* folder = row("Fotos");
    folder->setExpanded(true);
    ASSERT_TRUE(wait_status_prefix("Falha: ")) << status().toStdString();
    ASSERT_TRUE(wait_idle());
    // The same reset as after a refusal: collapsed and not loading, ready for another try.
    EXPECT_FALSE(folder->isExpanded());
    EXPECT_FALSE(cloud_item_data(folder).value("loading").toBool());
    EXPECT_TRUE(boxes.seen.empty());  // no dialog for a failed expansion

    // Succeeds although the test never removes the fault rule: the failed request has used it up.
    folder->setExpanded(true);
    ASSERT_TRUE(wait_status("Fotos — 1 item(ns)"));
    EXPECT_EQ(folder->child(0)->text(0), "praia.jpg");
}

TEST_F(CloudEmulatorTest, NewFolderGoesToTheCurrentParentAndTheRootIsListedAgain) {
    const std::string fotos = drive->add_folder("Fotos");
    drive->add_file("praia.jpg", "jpeg", fotos);
    open();
    MessageBoxes boxes;
    // One answer is taken per click, in this order: padded, plain, blank. A further prompt would
    // find the list empty, so a new click needs a new answer.
    QStringList answers = {"  Álbum  ", "Raiz", "   "};
    tab->dialogs.text = [&](const QString& title, const QString& label, const QString&) -> std::optional<QString> {
        EXPECT_EQ(title, "Nova pasta");
        EXPECT_EQ(label, "Nome da pasta:");
        return answers.takeFirst();
    };
    row("Fotos")->setExpanded(true);
    ASSERT_TRUE(wait_status("Fotos — 1 item(ns)"));
    ASSERT_TRUE(wait_idle());
    // A file is current, not a folder, so the new folder goes beside it into Fotos. The path
    // Fotos/Álbum also shows that the blanks around the name were dropped.
    select(row("praia.jpg", row("Fotos")));
    tab->new_folder_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return drive->find_path("Fotos/Álbum").has_value(); }, WAIT_MS));
    // The follow-up root listing rebuilds the tree: Fotos is unread again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row("Fotos") && !cloud_item_data(row("Fotos")).value("loaded").toBool(); },
                                WAIT_MS));
    // Still one item, since Álbum lies inside Fotos and not at the root.
    ASSERT_TRUE(wait_status("Meu Drive — 1 item(ns)"));
    ASSERT_TRUE(wait_idle());
    ASSERT_FALSE(activities().empty());
    EXPECT_EQ(activities()[0].kind, "info");
    EXPECT_EQ(activities()[0].path, "Álbum");
    EXPECT_EQ(activities()[0].message, "Pasta criada na nuvem");

    // Nothing current: the root.
    ASSERT_EQ(tab->cloud_tree->currentItem(), nullptr);
    // The rebuilt tree has no current row, so "Raiz" is created at the root and the count rises
    // from 1 to 2.
    tab->new_folder_button->click();
    ASSERT_TRUE(wait_status("Meu Drive — 2 item(ns)"));
    EXPECT_TRUE(drive->find_path("Raiz").has_value());
    // Blank: nothing happens.
    ASSERT_TRUE(wait_idle());
    tab->new_folder_button->click();
    // The blank name is dropped before a task starts, so there is nothing to wait for.
    EXPECT_FALSE(runner->_cloud_task_running());
    // The streamed text is evaluated only when the check fails, so seen[0] is not read from an
    // empty list.
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen[0].text.toStdString();
}

TEST_F(CloudEmulatorTest, SearchQuotesTheTextAndABlankSearchListsTheRoot) {
    const std::string fotos = drive->add_folder("Fotos");
    drive->add_file("praia.jpg", "jpeg", fotos);
    drive->add_file("plano.txt", "plano");
    open();
    tab->cloud_search_input->setText("  praia ");
    tab->search_button->click();
    // The title shows the trimmed text. The hit lies inside Fotos, so the search reaches below the
    // root.
    ASSERT_TRUE(wait_status("Resultados para “praia” — 1 item(ns)"));
    EXPECT_TRUE(row("praia.jpg"));
    ASSERT_TRUE(wait_idle());
    tab->cloud_search_input->setText("   ");
    // Return in the field takes the same path as the button.
    QTest::keyClick(tab->cloud_search_input, Qt::Key_Return);
    ASSERT_TRUE(wait_status("Meu Drive — 2 item(ns)"));
    ASSERT_TRUE(wait_idle());

    // The search puts another status text in place first; otherwise the final wait would match the
    // root listing that is already shown.
    tab->cloud_search_input->setText("praia");
    tab->search_button->click();
    ASSERT_TRUE(wait_status("Resultados para “praia” — 1 item(ns)"));
    ASSERT_TRUE(wait_idle());
    tab->clear_search_button->click();
    // The field empties during the click, while the listing arrives later and has to be waited
    // for.
    EXPECT_TRUE(tab->cloud_search_input->text().isEmpty());
    ASSERT_TRUE(wait_status("Meu Drive — 2 item(ns)"));
}

TEST_F(CloudEmulatorTest, PublicLinkIsCreatedOnceThenReused) {
    const std::string id = drive->add_file("plano.txt", "plano");
    open();
    // The recorder answers Yes, without which the confirmation would stop the link from being
    // created.
    MessageBoxes boxes(QMessageBox::Yes);
    select(row("plano.txt"));
    tab->_create_public_cloud_link();
    ASSERT_TRUE(wait_status("Link público criado e copiado."));
    ASSERT_TRUE(wait_idle());
    const json first = permissions(id);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value("type", ""), "anyone");
    EXPECT_EQ(first[0].value("role", ""), "reader");
    // The default of true makes a missing field fail, so the link must be stored explicitly as not
    // discoverable.
    EXPECT_FALSE(first[0].value("allowFileDiscovery", true));
    const QString link = QApplication::clipboard()->text();
    EXPECT_TRUE(link.contains(QString::fromStdString(id))) << link.toStdString();

    // Emptied so that finding the link there again proves the second call copied it.
    QApplication::clipboard()->clear();
    tab->_create_public_cloud_link();
    ASSERT_TRUE(wait_status("Este item já possuía um link público. O link foi copiado."));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(permissions(id), first);  // Drive unchanged
    EXPECT_EQ(QApplication::clipboard()->text(), link);
    const auto rows = activities();
    ASSERT_EQ(rows.size(), 2u);
    // Index 1 is the older entry: the link was created first and copied by the second call.
    EXPECT_EQ(rows[1].message, "Link público somente leitura criado");
    EXPECT_EQ(rows[0].message, "Link público copiado");
    EXPECT_EQ(rows[0].path, "plano.txt");
    ASSERT_EQ(boxes.seen.size(), 4u);  // confirmation and notice, twice
    EXPECT_EQ(boxes.seen[0].title, "Criar link público");
    EXPECT_EQ(boxes.seen[0].text,
              "Qualquer pessoa que receber o link poderá visualizar 'plano.txt'.\n\n"
              "O acesso será somente para leitura. Deseja continuar?");
    EXPECT_EQ(boxes.seen[3].title, "Compartilhar");
    EXPECT_EQ(boxes.seen[3].text, "Este item já possuía um link público. O link foi copiado.");
}

TEST_F(CloudEmulatorTest, AnInheritedLinkIsNotRemovableAndAnOwnOneIs) {
    drive_emulator::ItemOptions shared;
    // The permission sits on the folder alone; the file inside has public access only by
    // inheritance.
    shared.permissions = {json{{"type", "anyone"}, {"role", "reader"}}};
    const std::string folder = drive->add_folder("Publica", "root", shared);
    const std::string inside = drive->add_file("aberto.txt", "a", folder);
    open();
    MessageBoxes boxes(QMessageBox::Yes);
    row("Publica")->setExpanded(true);
    ASSERT_TRUE(wait_status("Publica — 1 item(ns)"));
    ASSERT_TRUE(wait_idle());
    select(row("aberto.txt", row("Publica")));
    tab->_remove_public_cloud_link();
    ASSERT_TRUE(wait_status("Este item não possui link público removível."));
    ASSERT_TRUE(wait_idle());
    // Asking to remove the link from the file must not revoke it on the folder, which would close
    // everything else inside it too.
    EXPECT_EQ(permissions(folder).size(), 1u);
    EXPECT_TRUE(permissions(inside).empty());
    EXPECT_TRUE(activities().empty());
    EXPECT_EQ(boxes.seen.back().title, "Compartilhamento");

    select(row("Publica"));
    tab->_remove_public_cloud_link();
    ASSERT_TRUE(wait_status("Link público desativado."));
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(permissions(folder).empty());
    // One entry in total: the attempt on the inherited link logged nothing.
    ASSERT_EQ(activities().size(), 1u);
    EXPECT_EQ(activities()[0].path, "Publica");
    EXPECT_EQ(activities()[0].message, "Acesso público removido");
}

TEST_F(CloudEmulatorTest, SharingWithAPersonSendsTheAddressTrimmedAndLowerCased) {
    const std::string id = drive->add_file("plano.txt", "plano");
    open();
    MessageBoxes boxes;
    tab->dialogs.text = [](const QString& title, const QString&, const QString&) -> std::optional<QString> {
        EXPECT_EQ(title, "Compartilhar com e-mail");
        // Blanks and capitals are deliberate: the messages keep the capitals and lose the blanks,
        // while Drive receives the address in lower case.
        return QString("  Bia@Example.COM ");
    };
    // The choice callback reads this by reference, so assigning it later changes the next answer
    // without replacing the callback.
    std::optional<QString> level;  // first: the choice is cancelled
    tab->dialogs.choice = [&](const QString& title, const QString&, const QStringList& items) {
        EXPECT_EQ(title, "Nível de acesso");
        EXPECT_EQ(items, QStringList({"Somente leitura", "Pode editar"}));
        return level;
    };
    select(row("plano.txt"));
    tab->_share_selected_cloud_email();
    // Cancelling the second dialog must end the whole action, although an address was already
    // entered.
    EXPECT_FALSE(runner->_cloud_task_running());
    EXPECT_TRUE(permissions(id).empty());

    level = QString("Pode editar");
    tab->_share_selected_cloud_email();
    ASSERT_TRUE(wait_status("Compartilhado com Bia@Example.COM (edição)."));
    ASSERT_TRUE(wait_idle());
    const json granted = permissions(id);
    ASSERT_EQ(granted.size(), 1u);
    EXPECT_EQ(granted[0].value("type", ""), "user");
    EXPECT_EQ(granted[0].value("emailAddress", ""), "bia@example.com");
    // "Pode editar" becomes the role writer on Drive and "edição" in the messages.
    EXPECT_EQ(granted[0].value("role", ""), "writer");
    ASSERT_EQ(activities().size(), 1u);
    EXPECT_EQ(activities()[0].message, "Compartilhado com Bia@Example.COM — edição");
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Compartilhado");
    EXPECT_EQ(boxes.seen[0].text, "'plano.txt' foi compartilhado com Bia@Example.COM. O Google enviará a notificação.");
}

TEST_F(CloudEmulatorTest, RenameUnderThePauseRule) {
    drive->add_folder("PelkDrive");
    const std::string id = drive->add_file("plano.txt", "plano");
    // A local root makes the window run a sync service, which the pause rule needs; the other
    // tests leave it empty.
    open(home.path("Sync").string());
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->context().sync.sync_service() != nullptr; }, WAIT_MS));
    MessageBoxes boxes;
    // Read by reference when the prompt opens, so it must be set before each rename.
    QString answer;
    tab->dialogs.text = [&](const QString& title, const QString& label,
                            const QString& text) -> std::optional<QString> {
        EXPECT_EQ(title, "Renomear na nuvem");
        EXPECT_EQ(label, "Novo nome:");
        EXPECT_EQ(text, "plano.txt");
        return answer;
    };
    // Same name, or blanks: no Drive call and the service keeps running.
    const SyncService* service = window->context().sync.sync_service();
    for (const QString& same : {QString("plano.txt"), QString("  ")}) {
        ASSERT_TRUE(wait_idle());
        select(row("plano.txt"));
        answer = same;
        tab->rename_button->click();
        EXPECT_FALSE(runner->_cloud_task_running());
        // The same pointer as before shows that the service was neither stopped nor replaced for a
        // rename that changes nothing.
        EXPECT_EQ(window->context().sync.sync_service(), service);
    }

    ASSERT_TRUE(wait_idle());
    select(row("plano.txt"));
    answer = "a/b";
    tab->rename_button->click();
    // Checked right after the click: the service must be gone before the change runs, not at some
    // point during it.
    EXPECT_EQ(window->context().sync.sync_service(), nullptr);  // stopped for the change
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.saw("Operação não concluída"); }, WAIT_MS));
    EXPECT_EQ(boxes.seen.back().text, "O nome não pode conter barras.");
    EXPECT_EQ(status(), "Falha: O nome não pode conter barras.");
    EXPECT_EQ(drive->file(id)->value("name", ""), "plano.txt");
    // The service has to come back after a failed change as well, or one bad name would leave
    // synchronization off.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->context().sync.sync_service() != nullptr; }, WAIT_MS));

    ASSERT_TRUE(wait_idle());
    select(row("plano.txt"));
    answer = " plano final.txt ";
    tab->_rename_selected_cloud();
    ASSERT_TRUE(wait_status("Renomeado para plano final.txt"));
    EXPECT_EQ(drive->file(id)->value("name", ""), "plano final.txt");
    // The row is changed in place and stays current. Its text and its stored data must both carry
    // the new name, since later actions can read either.
    QTreeWidgetItem* renamed = tab->cloud_tree->currentItem();
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->text(0), "plano final.txt");
    EXPECT_EQ(cloud_item_data(renamed).value("name").toString(), "plano final.txt");
    EXPECT_EQ(renamed->text(2), "Arquivo");
    const auto rows = activities();
    // Found by kind and not by index, so entries from other activity cannot shift it.
    auto rename_row = std::find_if(rows.begin(), rows.end(), [](const ActivityRow& r) { return r.kind == "rename"; });
    ASSERT_NE(rename_row, rows.end());
    EXPECT_EQ(rename_row->path, "plano.txt → plano final.txt");
    EXPECT_EQ(rename_row->message, "Item renomeado diretamente na nuvem");
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->context().sync.sync_service() != nullptr; }, WAIT_MS));
    // Only the refused name raised a dialog; the successful rename reports through the status
    // line.
    EXPECT_EQ(boxes.seen.size(), 1u);
}

TEST_F(CloudEmulatorTest, TrashViewRestoresAndDeletesAgain) {
    drive->add_file("plano.txt", "plano");
    drive_emulator::ItemOptions trashed;
    trashed.trashed = true;
    // Trashed from the start, so the root listing leaves it out and the trash view counts it.
    const std::string old_id = drive->add_file("velho.txt", "v", "root", trashed);
    const std::string other_id = drive->add_file("antigo.txt", "a", "root", trashed);
    open();
    MessageBoxes boxes(QMessageBox::Yes);
    // Outside the trash view no restore entry.
    std::unique_ptr<QMenu> plain(tab->_cloud_context_menu(row("plano.txt")));
    // The menu is handed over to the caller, hence the unique_ptr.
    for (QAction* action : plain->actions()) EXPECT_NE(action->text(), "Restaurar da lixeira");

    tab->trash_button->click();
    ASSERT_TRUE(wait_status("Lixeira — 2 item(ns)"));
    ASSERT_TRUE(wait_idle());
    std::unique_ptr<QMenu> menu(tab->_cloud_context_menu(row("velho.txt")));
    // Position is part of the check: another entry placed before the third one would break it.
    EXPECT_EQ(menu->actions()[2]->text(), "Restaurar da lixeira");

    // Delete in the trash view: Drive keeps it trashed, the row goes.
    select(row("antigo.txt"));
    tab->delete_button->click();
    ASSERT_TRUE(wait_status("antigo.txt foi movido para a lixeira da nuvem."));
    EXPECT_FALSE(row("antigo.txt"));
    // Deleting here does not erase the file: it stays in Drive's trash and can still be restored,
    // although its row is gone.
    EXPECT_TRUE(drive->file(other_id)->value("trashed", false));
    ASSERT_EQ(activities().size(), 1u);
    EXPECT_EQ(activities()[0].kind, "delete");
    EXPECT_EQ(activities()[0].message, "Movido para a lixeira diretamente na nuvem");
    ASSERT_TRUE(wait_idle());

    select(row("velho.txt"));
    tab->_restore_selected_cloud();
    // The default of true keeps the wait going if the field is missing, so only an explicit false
    // counts as restored.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !drive->file(old_id)->value("trashed", true); }, WAIT_MS));
    // The trash is listed again as a follow-up, without a busy dialog.
    ASSERT_TRUE(wait_status("Lixeira — 1 item(ns)"));
    // The fresh listing brings back the row removed above, because Drive still holds that file in
    // the trash: two trashed less one restored leaves one.
    EXPECT_TRUE(row("antigo.txt"));
    EXPECT_EQ(activities()[0].message, "Restaurado da lixeira");
    // "Pelk Drive" is the title of the busy refusal, so the follow-up listing must have waited for
    // the restore to finish.
    for (const auto& seen : boxes.seen) EXPECT_NE(seen.title, "Pelk Drive");
}

TEST_F(CloudEmulatorTest, ViewOpensTheWebLinkOrCopiesIt) {
    const std::string id = drive->add_file("plano.txt", "plano");
    open();
    MessageBoxes boxes;
    QUrl opened;
    // Stands in for the browser, keeps the address and reports failure, which forces the copy to
    // the clipboard.
    tab->dialogs.open_url = [&](const QUrl& url) {
        opened = url;
        return false;  // no browser
    };
    select(row("plano.txt"));
    tab->view_button->click();
    ASSERT_TRUE(wait_status("Abrindo plano.txt no Google Drive…"));
    EXPECT_TRUE(opened.toString().contains(QString::fromStdString(id)));
    EXPECT_EQ(QApplication::clipboard()->text(), opened.toString());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Link copiado");
    EXPECT_EQ(boxes.seen[0].text, "Não foi possível abrir o navegador. O link foi copiado.");

    // Copying the Drive link changes no permission.
    ASSERT_TRUE(wait_idle());
    // Cleared so that the old copy cannot satisfy the check below; both routes must yield the same
    // link.
    QApplication::clipboard()->clear();
    tab->_copy_private_cloud_link();
    ASSERT_TRUE(wait_status("Link de plano.txt copiado."));
    EXPECT_EQ(QApplication::clipboard()->text(), opened.toString());
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].title, "Link copiado");
    EXPECT_TRUE(permissions(id).empty());
    EXPECT_TRUE(activities().empty());
}

}  // namespace
}  // namespace pelk::gui
