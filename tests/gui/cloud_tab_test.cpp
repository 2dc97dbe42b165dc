// The "Nuvem" page without Drive: labels, rows, the current item, the
// context menu and what every action does without a saved sign-in.
#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "database.h"
#include "gui/app_context.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_items.h"
#include "gui/cloud_tab.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

using pelk::testing::MessageBoxes;
using pelk::testing::RecordingWindow;

// Builds a folder entry directly under "root". Size, date and MD5 are left at their defaults,
// because the folder rows tested below show an empty size column.
RemoteEntry folder(const std::string& id, const std::string& name) {
    RemoteEntry e;
    e.file_id = id;
    e.name = name;
    e.mime_type = "application/vnd.google-apps.folder";
    e.is_folder = true;
    e.parents = {"root"};
    return e;
}

// Builds a plain text file whose values can be checked by hand: 1536 bytes is exactly 1.5 KB, and
// the time carries seconds and a fraction that the date column has to drop. The order of parents
// matters, since the first one is taken as the file's folder.
RemoteEntry file(const std::string& id, const std::string& name, const std::vector<std::string>& parents,
                 bool trashed = false) {
    RemoteEntry e;
    e.file_id = id;
    e.name = name;
    e.mime_type = "text/plain";
    e.size = 1536;
    e.modified_time = "2024-03-05T14:07:09.123Z";
    e.md5 = "abc";
    e.parents = parents;
    e.trashed = trashed;
    return e;
}

// Turns a menu into a list that one comparison can check, order included. A separator becomes a
// dash, so a divider that moves or disappears also fails the test.
QStringList menu_texts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return texts;
}

TEST(CloudLabels, TypeLabelsFirstMatchWins) {
    // The order of the rules shows in the near misses. A form and a shortcut share the Google
    // prefix but have no label of their own, so they get the general Google one.
    // "application/pdf+x" begins like a PDF and still falls through to "Arquivo", so the PDF rule
    // must compare the whole type and not a prefix.
    const std::pair<const char*, const char*> cases[] = {
        {"application/vnd.google-apps.document", "Google Docs"},
        {"application/vnd.google-apps.spreadsheet", "Google Sheets"},
        {"application/vnd.google-apps.presentation", "Google Slides"},
        {"application/vnd.google-apps.drawing", "Google Desenhos"},
        {"application/vnd.google-apps.form", "Arquivo Google"},
        {"application/vnd.google-apps.shortcut", "Arquivo Google"},
        {"image/png", "Imagem"},
        {"video/mp4", "Vídeo"},
        {"audio/ogg", "Áudio"},
        {"application/pdf", "PDF"},
        {"application/pdf+x", "Arquivo"},
        {"text/plain", "Arquivo"},
        {"", "Arquivo"},
    };
    // The labels hold accented letters, so they are decoded as UTF-8 explicitly. The streamed type
    // tells which case failed.
    for (const auto& [mime, label] : cases) EXPECT_EQ(_cloud_type_label(mime), QString::fromUtf8(label)) << mime;
}

TEST(CloudLabels, DatesShowUtcMinutes) {
    // A fraction, a "Z" and a "+00:00" offset all lead to the same minute, with the seconds cut
    // off. An empty date gives an empty cell and not an error text.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-05T14:07:09.123Z", "2024-03-05 14:07"},
        {"2024-03-05T14:07:09Z", "2024-03-05 14:07"},
        {"2024-03-05T14:07:09+00:00", "2024-03-05 14:07"},
        {"", ""},
    };
    for (const auto& [value, shown] : cases) EXPECT_EQ(_format_remote_date(value), QString(shown)) << value;
}

TEST(CloudLabels, RowsCarryTheirItemAndFoldersAPlaceholder) {
    // The row belongs to no tree, so the test owns it and must delete it. Deleting a row also
    // deletes its children, which covers the placeholder under the folder further down.
    std::unique_ptr<QTreeWidgetItem> doc(_cloud_item(file("f1", "notas.txt", {"p1", "p2"})));
    EXPECT_EQ(doc->text(0), "notas.txt");
    // 1536 / 1024 = 1.5, shown with one decimal.
    EXPECT_EQ(doc->text(1), "1.5 KB");
    EXPECT_EQ(doc->text(2), "Arquivo");
    EXPECT_EQ(doc->text(3), "2024-03-05 14:07");
    EXPECT_EQ(doc->childCount(), 0);
    // Both flags start out false. They record whether a folder's children have been read or are
    // being read, and later tests set and check them through the same map.
    const QVariantMap data = cloud_item_data(doc.get());
    EXPECT_FALSE(data.value("loaded").toBool());
    EXPECT_FALSE(data.value("loading").toBool());
    const auto entry = cloud_item_entry(doc.get());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->file_id, "f1");
    // The helper never sets relative_path, so this value is filled in while the row is built: the
    // entry stored in a row carries its own name as the path.
    EXPECT_EQ(entry->relative_path, "notas.txt");
    EXPECT_EQ(entry->parents, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(entry->md5, std::optional<std::string>("abc"));

    // A native document has neither a size nor an MD5. Zero is still printed as "0.0 B", unlike
    // the empty cell of a folder, and the unset MD5 must come back unset and not as an empty
    // string.
    RemoteEntry native = file("d1", "Plano", {});
    native.mime_type = "application/vnd.google-apps.document";
    native.size = 0;
    native.md5.reset();
    std::unique_ptr<QTreeWidgetItem> gdoc(_cloud_item(native));
    EXPECT_EQ(gdoc->text(1), "0.0 B");
    EXPECT_EQ(gdoc->text(2), "Google Docs");
    EXPECT_FALSE(cloud_item_entry(gdoc.get())->md5);

    std::unique_ptr<QTreeWidgetItem> dir(_cloud_item(folder("a", "Fotos")));
    EXPECT_EQ(dir->text(1), "");
    EXPECT_EQ(dir->text(2), "Pasta");
    // The single child gives an unread folder something to expand. It must be recognisable as a
    // placeholder and yield no entry, otherwise actions could treat "Carregando…" as a Drive item.
    ASSERT_EQ(dir->childCount(), 1);
    EXPECT_EQ(dir->child(0)->text(0), "Carregando…");
    EXPECT_TRUE(is_cloud_placeholder(dir->child(0)));
    EXPECT_FALSE(cloud_item_entry(dir->child(0)));

    // A row that was never given any data must also yield no entry, so callers have to test the
    // result before they use it.
    QTreeWidgetItem bare;
    bare.setText(0, "sem dados");
    EXPECT_FALSE(cloud_item_entry(&bare));
}

// Base for the page tests. The order of the members matters: home is constructed first and
// destroyed last, so the window lives wholly within it, and tab is read from the window and
// therefore has to follow it.
class CloudTabTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;
    RecordingWindow window;
    CloudTab* tab = window.cloud_tab;

    // Fills the tree as a finished listing would, through the same QVariant that carries the
    // entries, so no Drive is needed. Rows from an earlier call are replaced, so row pointers must
    // not be kept across calls. The label becomes the start of the status line.
    void show(const std::vector<RemoteEntry>& entries, const QString& label = "Meu Drive") {
        tab->_populate_cloud_tree(QVariant::fromValue(entries), label);
    }
    QTreeWidgetItem* row(int i) { return tab->cloud_tree->topLevelItem(i); }
    QString status() { return tab->cloud_status_label->text(); }
};

TEST_F(CloudTabTest, PageLayoutAndButtons) {
    // The cast makes both sides QWidget pointers, so the comparison is about the same object at
    // that tab index.
    EXPECT_EQ(window.tabs->widget(CLOUD_TAB), static_cast<QWidget*>(tab));
    // The order is significant twice: texts below is matched by index, and the geometry loop takes
    // the first nine entries, which leaves out the search, clear and trash buttons.
    const std::vector<std::pair<QPushButton*, QString>> buttons = {
        {tab->new_folder_button, "Secondary"}, {tab->upload_files_button, ""}, {tab->upload_folder_button, ""},
        {tab->refresh_button, "Secondary"},    {tab->view_button, "Secondary"}, {tab->download_button, ""},
        {tab->cloud_share_button, "Secondary"}, {tab->rename_button, "Secondary"}, {tab->delete_button, "Danger"},
        {tab->search_button, "Secondary"},     {tab->clear_search_button, "Secondary"},
        {tab->trash_button, "Secondary"}};
    const QStringList texts = {"Nova pasta", "Enviar arquivos", "Enviar pasta", "Atualizar", "Ver", "Baixar",
                               "Compartilhar", "Renomear", "Excluir", "Pesquisar", "Limpar", "Lixeira"};
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons[i].first->text(), texts[static_cast<int>(i)]);
        EXPECT_EQ(buttons[i].first->objectName(), buttons[i].second) << texts[static_cast<int>(i)].toStdString();
    }
    // At the default size and at the smallest one, every button keeps its
    // whole text and stays inside the page (a narrow page wraps the row).
    window.show();
    // The page has to be the current one in a shown window, and the events have to be processed
    // after each resize. Until then the layout has not run and the buttons still report old
    // geometry.
    window.tabs->setCurrentIndex(CLOUD_TAB);
    for (const QSize size : {QSize(1120, 760), QSize(900, 640)}) {
        window.resize(size);
        QApplication::processEvents();
        for (std::size_t i = 0; i < 9; ++i) {
            QPushButton* button = buttons[i].first;
            // A button narrower than its size hint would cut its text. Its position is then mapped
            // from its direct parent to the page, because contains() needs both rectangles in the
            // page's coordinates.
            EXPECT_GE(button->width(), button->sizeHint().width()) << i;
            const QRect on_page(button->mapTo(tab, QPoint(0, 0)), button->size());
            EXPECT_TRUE(tab->rect().contains(on_page)) << i << " at width " << size.width();
        }
    }
    window.hide();
    EXPECT_EQ(tab->cloud_search_input->placeholderText(), "Pesquisar no Meu Drive…");
    EXPECT_EQ(status(), "Acesse seus arquivos do Google Drive sem precisar sincronizar a pasta inteira.");
    EXPECT_EQ(tab->cloud_status_label->objectName(), "Subtitle");
    // isHidden() tells whether the bar itself was hidden. isVisible() would prove nothing here,
    // since the whole window has just been hidden.
    EXPECT_TRUE(tab->cloud_progress->isHidden());
    EXPECT_EQ(tab->cloud_tree->headerItem()->text(3), "Modificado");
    EXPECT_EQ(tab->cloud_tree->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(menu_texts(tab->share_menu), QStringList({"Copiar link do Drive", "Criar link público (somente leitura)",
                                                        "Compartilhar com e-mail…", "—", "Desativar link público"}));
    EXPECT_EQ(tab->share_menu->actions().front()->toolTip(), "Copia o link sem alterar quem pode acessar.");
}

TEST_F(CloudTabTest, ContextMenuOffersRestoreOnlyForTrashedItemsAndNothingOnThePlaceholder) {
    show({folder("a", "Fotos"), file("f", "notas.txt", {"root"})});
    const QStringList common = {"Ver no Google Drive", "Baixar", "—", "Copiar link do Drive",
                                "Criar link público (somente leitura)", "Compartilhar com e-mail…",
                                "Desativar link público", "—", "Renomear", "Excluir da nuvem"};
    // Row 0 is a folder and row 1 a file, and both get the same entries. The menu is handed over
    // to the caller, hence the unique_ptr.
    for (int i : {0, 1}) {
        std::unique_ptr<QMenu> menu(tab->_cloud_context_menu(row(i)));
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu_texts(menu.get()), common) << i;
    }
    // The placeholder gets a null menu, so code that pops the menu up has to check for null first.
    EXPECT_EQ(tab->_cloud_context_menu(row(0)->child(0)), nullptr);

    show({file("t", "velho.txt", {"root"}, true)}, "Lixeira");
    std::unique_ptr<QMenu> menu(tab->_cloud_context_menu(row(0)));
    QStringList with_restore = common;
    // Index 2 is right after "Baixar" and before the first separator, so the restore entry joins
    // the first group and the rest keeps its order.
    with_restore.insert(2, "Restaurar da lixeira");
    EXPECT_EQ(menu_texts(menu.get()), with_restore);
}

// Fixes where new folders and uploads go: into the current folder, into the first parent of the
// current file ("p1" of "p1" and "p2"), and into "root" when there is no current item or the file
// has no parents.
TEST_F(CloudTabTest, CurrentParentFollowsTheCurrentItem) {
    show({folder("a", "Fotos"), file("f", "notas.txt", {"p1", "p2"}), file("g", "solto.txt", {})});
    EXPECT_EQ(tab->_current_cloud_parent_id(), "root");
    tab->cloud_tree->setCurrentItem(row(0));
    EXPECT_EQ(tab->_current_cloud_parent_id(), "a");
    tab->cloud_tree->setCurrentItem(row(1));
    EXPECT_EQ(tab->_current_cloud_parent_id(), "p1");
    tab->cloud_tree->setCurrentItem(row(2));
    EXPECT_EQ(tab->_current_cloud_parent_id(), "root");
    // The placeholder sits under folder "a" but carries no entry, so the answer is "root" and not
    // "a".
    tab->cloud_tree->setCurrentItem(row(0)->child(0));
    EXPECT_EQ(tab->_current_cloud_parent_id(), "root");
    // Only the top-level entries are counted: the placeholder under "Fotos" does not turn 3 into
    // 4.
    EXPECT_EQ(status(), "Meu Drive — 3 item(ns)");
}

TEST_F(CloudTabTest, DoubleClickOnAFileAsksForADirectoryAndOnAFolderOnlyToggles) {
    show({folder("a", "Fotos"), file("f", "notas.txt", {"root"})});
    int asked = 0;
    // The tab asks through replaceable dialog functions, so the test can count the questions and
    // answer them without opening a window. An empty string stands for a cancelled directory
    // choice.
    tab->dialogs.directory = [&](const QString& title, const QString& start) {
        ++asked;
        EXPECT_EQ(title, "Escolha onde salvar");
        EXPECT_TRUE(start.endsWith("/Downloads"));
        return QString();  // cancelled: nothing is queued
    };
    // A folder read before: toggling needs no Drive.
    QVariantMap data = cloud_item_data(row(0));
    data.insert("loaded", true);
    // cloud_item_data() was copied into a local map, so the changed flag takes effect only once it
    // is written back to the row. Without it, expanding would start a read, which is refused
    // without a sign-in and collapses the folder again.
    row(0)->setData(0, CLOUD_DATA_ROLE, data);
    tab->cloud_tree->setCurrentItem(row(0));
    tab->_cloud_item_double_clicked(row(0));
    EXPECT_TRUE(row(0)->isExpanded());
    tab->_cloud_item_double_clicked(row(0));
    EXPECT_FALSE(row(0)->isExpanded());
    EXPECT_EQ(asked, 0);
    // A real double click makes the row current first. Calling the slot directly does not, so the
    // test does it by hand before each call.
    tab->cloud_tree->setCurrentItem(row(1));
    tab->_cloud_item_double_clicked(row(1));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window.context().database->list_transfers().empty());

    // The placeholder: the download says nothing is selected.
    MessageBoxes boxes;
    tab->cloud_tree->setCurrentItem(row(0)->child(0));
    tab->_cloud_item_double_clicked(row(0)->child(0));
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Nuvem");
    EXPECT_EQ(boxes.seen[0].text, "Selecione um arquivo ou pasta.");
}

TEST_F(CloudTabTest, WithoutSavedSignInActionsOnlyAskToConnect) {
    show({folder("a", "Fotos"), file("f", "notas.txt", {"root"})});
    tab->cloud_tree->setCurrentItem(row(1));
    // Yes lets the actions that confirm first go on to the sign-in check. For the same reason the
    // text and choice dialogs below return usable answers: a cancelled dialog would end the action
    // before the point under test.
    MessageBoxes boxes(QMessageBox::Yes);
    tab->dialogs.text = [](const QString&, const QString&, const QString&) { return QString("novo nome"); };
    tab->dialogs.choice = [](const QString&, const QString&, const QStringList& items) { return items.front(); };
    const QString connect = "Conecte sua conta Google para acessar a nuvem.";
    // Pointers to members let one loop run the actions directly, including restore, which has no
    // button on the page.
    const std::vector<std::pair<const char*, void (CloudTab::*)()>> actions = {
        {"view", &CloudTab::_view_selected_cloud},
        {"copy", &CloudTab::_copy_private_cloud_link},
        {"public", &CloudTab::_create_public_cloud_link},
        {"share", &CloudTab::_share_selected_cloud_email},
        {"unshare", &CloudTab::_remove_public_cloud_link},
        {"restore", &CloudTab::_restore_selected_cloud},
        {"rename", &CloudTab::_rename_selected_cloud},
        {"delete", &CloudTab::_delete_selected_cloud},
        {"new folder", &CloudTab::_create_cloud_folder},
        {"trash", &CloudTab::_show_cloud_trash},
        {"search", &CloudTab::_search_cloud},
    };
    tab->cloud_search_input->setText("plano");
    for (const auto& [name, action] : actions) {
        // Every action leaves the same message, so without clearing it the text of the previous
        // action would let the next one pass unnoticed.
        tab->cloud_status_label->clear();
        (tab->*action)();
        EXPECT_EQ(status(), connect) << name;
        // A refused action must leave the listing alone: both rows stay and no progress bar
        // remains on screen.
        EXPECT_EQ(tab->cloud_tree->topLevelItemCount(), 2) << name;
        EXPECT_TRUE(tab->cloud_progress->isHidden()) << name;
    }
    // Expanding a folder: back to unloaded and collapsed.
    row(0)->setExpanded(true);
    // The expansion signal is handled inside setExpanded(), so the refusal has already collapsed
    // the row when the call returns. The loading flag must be off again too, or the row would go
    // on claiming a read that is not running.
    EXPECT_FALSE(row(0)->isExpanded());
    EXPECT_FALSE(cloud_item_data(row(0)).value("loading").toBool());
    // Only the confirmations were shown; no task dialog.
    for (const auto& seen : boxes.seen) {
        EXPECT_TRUE(seen.title == "Criar link público" || seen.title == "Desativar link público" ||
                    seen.title == "Excluir da nuvem")
            << seen.title.toStdString();
    }
    // Refused actions leave no trace in the activity list either.
    EXPECT_TRUE(window.context().database->list_activities().empty());
    // "Atualizar" also empties the tree.
    tab->refresh_button->click();
    EXPECT_EQ(status(), connect);
    EXPECT_EQ(tab->cloud_tree->topLevelItemCount(), 0);

    // So does a sign-in that goes away (disconnection, expired session).
    show({folder("a", "Fotos")});
    // The signal is emitted by hand because no account was ever connected. The tab reacts before
    // the emit returns, so the checks can follow at once.
    Q_EMIT window.context().account.signed_out();
    EXPECT_EQ(tab->cloud_tree->topLevelItemCount(), 0);
    EXPECT_EQ(status(), connect);
}

TEST_F(CloudTabTest, DownloadQueuesAJobAndBringsTransfersToTheFront) {
    show({file("f", "notas.txt", {"p1"}), file("g", "solto.txt", {})});
    QString queued;
    // Each message overwrites the one before, so after two downloads the variable holds the text
    // for "solto.txt".
    QObject::connect(&window.context(), &AppContext::transfer_queued, [&](const QString& text) { queued = text; });
    tab->dialogs.directory = [&](const QString&, const QString&) {
        return QString::fromStdString(home.path("baixados").string());
    };
    // The rows are queued in the order 0, 1. The lists come back newest first, so index 1 is
    // "notas.txt" and index 0 is "solto.txt", for jobs and activities alike.
    for (int i : {0, 1}) {
        tab->cloud_tree->setCurrentItem(row(i));
        tab->download_button->click();
    }
    const auto jobs = window.context().database->list_transfers();
    ASSERT_EQ(jobs.size(), 2u);
    const TransferJob& job = jobs[1];  // newest first
    EXPECT_EQ(job.direction, "download");
    // For a download the source is the Drive id, the same as remote_file_id, and the destination
    // is the chosen local directory without the file name.
    EXPECT_EQ(job.source, "f");
    EXPECT_EQ(job.remote_file_id, "f");
    EXPECT_EQ(job.destination, home.path("baixados").string());
    EXPECT_EQ(job.display_name, "notas.txt");
    EXPECT_EQ(job.total_bytes, 1536);
    EXPECT_EQ(job.parent_id, "p1");
    EXPECT_EQ(job.status, "pending");
    // "solto.txt" has no parents, so its job falls back to "root", just as the current parent
    // does.
    EXPECT_EQ(jobs[0].parent_id, "root");
    EXPECT_EQ(window.tabs->currentIndex(), TRANSFERS_TAB);
    EXPECT_EQ(queued, "solto.txt foi adicionado à fila.");
    const auto activities = window.context().database->list_activities();
    ASSERT_EQ(activities.size(), 2u);
    EXPECT_EQ(activities[1].kind, "info");
    EXPECT_EQ(activities[1].path, "notas.txt");
    EXPECT_EQ(activities[1].message, "Download adicionado à fila persistente");
}

TEST_F(CloudTabTest, ProgressShowsAPercentOfAtMostOneHundred) {
    CloudController& runner = window.context().cloud;
    // Worked cases as done, total, percent: 50 of 200 is 25, and 1 of 3 is 33 without decimals. A
    // total of 0 must not divide by zero and shows 100, and 900 of 300 would be 300 but stops at
    // 100.
    const std::tuple<qint64, qint64, int> cases[] = {{50, 200, 25}, {1, 3, 33}, {7, 0, 100}, {900, 300, 100}};
    for (const auto& [done, total, percent] : cases) {
        runner._on_cloud_progress("praia.jpg", done, total);
        // Only "%1" is replaced; the percent sign after it stays as text.
        EXPECT_EQ(status(), QString("praia.jpg — %1%").arg(percent));
        EXPECT_EQ(tab->cloud_progress->value(), percent);
        EXPECT_EQ(tab->cloud_progress->maximum(), 100);
        EXPECT_FALSE(tab->cloud_progress->isHidden());
    }
}

TEST_F(CloudTabTest, KeyboardActsOnTheCurrentItem) {
    window.show();
    window.tabs->setCurrentIndex(CLOUD_TAB);
    window.activateWindow();
    // Shortcuts and keyboard focus depend on an active window, so the test stops here if
    // activation fails instead of reporting misleading key failures.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    show({folder("a", "Fotos"), file("f", "notas.txt", {"root"})});
    QStringList asked;
    // Both dialogs note their title and then cancel, each in its own way: no value for a text, an
    // empty string for a directory. This way the keys can be told apart and nothing is changed.
    tab->dialogs.text = [&](const QString& title, const QString&, const QString&) -> std::optional<QString> {
        asked << title;
        return std::nullopt;
    };
    tab->dialogs.directory = [&](const QString& title, const QString&) {
        asked << title;
        return QString();
    };
    MessageBoxes boxes(QMessageBox::Cancel);
    tab->cloud_tree->setFocus();
    tab->cloud_tree->setCurrentItem(row(1));
    QTest::keyClick(tab->cloud_tree, Qt::Key_F2);
    QTest::keyClick(tab->cloud_tree, Qt::Key_Return);
    QTest::keyClick(tab->cloud_tree, Qt::Key_Delete);
    // F2 asks for a name and Return on a file asks for a directory, in that order. Delete is
    // absent from this list because it asks through a message box.
    EXPECT_EQ(asked, QStringList({"Renomear na nuvem", "Escolha onde salvar"}));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, "Excluir da nuvem");
    EXPECT_EQ(boxes.seen[0].text, "Mover 'notas.txt' para a lixeira do Google Drive?");

    // The box took the focus; back to the tree, as the user would be.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    tab->cloud_tree->setFocus();
    tab->cloud_tree->setCurrentItem(row(0));
    QTest::keyClick(tab->cloud_tree, Qt::Key_Return);
    EXPECT_FALSE(row(0)->isExpanded());  // refused without a sign-in, so back to collapsed
    EXPECT_EQ(status(), "Conecte sua conta Google para acessar a nuvem.");

    // Delete and Enter in the search field edit and search; they never reach the item.
    QTest::keyClick(tab->cloud_tree, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(tab->cloud_search_input->hasFocus());
    tab->cloud_search_input->setText("ab");
    // setText() leaves the cursor at the end, where Delete has nothing to remove. At position 0 it
    // turns "ab" into "b", which proves that the field received the key.
    tab->cloud_search_input->setCursorPosition(0);
    QTest::keyClick(tab->cloud_search_input, Qt::Key_Delete);
    EXPECT_EQ(tab->cloud_search_input->text(), "b");
    EXPECT_EQ(boxes.seen.size(), 1u);

    // F5 works from the search field as well. Without a sign-in it ends like the refresh button,
    // with an empty tree.
    QTest::keyClick(tab->cloud_search_input, Qt::Key_F5);
    EXPECT_EQ(tab->cloud_tree->topLevelItemCount(), 0);
    window.hide();
}

TEST_F(CloudTabTest, FilesDroppedOnTheTreeAreQueuedIntoTheFolderUnderThePointer) {
    window.show();
    window.tabs->setCurrentIndex(CLOUD_TAB);
    // The drop position is computed from a row's rectangle, so the window has to be on screen and
    // laid out first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    show({folder("a", "Fotos"), file("f", "notas.txt", {"p1"})});
    // The sizes differ so that the sums can be recognised: 5 bytes for the photo, and 3 + 7 = 10
    // for the album including its subfolder.
    pelk::testing::write_file(home.path("mesa/foto.jpg"), "12345");
    pelk::testing::write_file(home.path("mesa/album/a.jpg"), "123");
    pelk::testing::write_file(home.path("mesa/album/sub/b.jpg"), "1234567");
    QString queued;
    QObject::connect(&window.context(), &AppContext::transfer_queued, [&](const QString& text) { queued = text; });

    // Plays a whole drag by hand: enter, move and drop, in the order Qt delivers them. The events
    // keep only a pointer to the mime data, so it has to outlive all three. The lambda returns
    // nothing, as ASSERT_TRUE requires.
    auto drop = [&](QTreeWidgetItem* target, const QStringList& paths) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& path : paths) urls << QUrl::fromLocalFile(path);
        mime.setUrls(urls);
        const QPoint at = target ? tab->cloud_tree->visualItemRect(target).center() : QPoint(5, 200);
        // An item view receives its drag events on the viewport, and visualItemRect() uses the
        // same coordinates, so the point needs no mapping.
        QWidget* viewport = tab->cloud_tree->viewport();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        QDropEvent event(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    const QString photo = QString::fromStdString(home.path("mesa/foto.jpg").string());
    const QString album = QString::fromStdString(home.path("mesa/album").string());
    // Two paths give two jobs and a message with the count, while the single folder dropped next
    // is named in its message.
    drop(row(0), {photo, album});
    EXPECT_EQ(queued, "2 upload(s) adicionado(s) à fila.");
    EXPECT_EQ(window.tabs->currentIndex(), TRANSFERS_TAB);
    // The first drop has brought the transfers page to the front. sendEvent() delivers straight to
    // the viewport, so the tree need not be the visible page.
    drop(row(1), {album});
    EXPECT_EQ(queued, "A pasta album foi adicionada à fila.");

    const auto jobs = window.context().database->list_transfers();  // newest first
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2].direction, "upload");
    EXPECT_EQ(jobs[2].source, photo.toStdString());
    EXPECT_EQ(jobs[2].display_name, "foto.jpg");
    EXPECT_EQ(jobs[2].total_bytes, 5);
    // For an upload the destination is the id of the Drive folder, equal to parent_id, and the
    // source is the local path.
    EXPECT_EQ(jobs[2].destination, "a");
    EXPECT_EQ(jobs[2].parent_id, "a");
    EXPECT_EQ(jobs[1].display_name, "album");
    // A folder is queued as one job whose total covers nested files too: a.jpg with 3 bytes and
    // sub/b.jpg with 7 make 10.
    EXPECT_EQ(jobs[1].total_bytes, 10);
    EXPECT_EQ(jobs[0].parent_id, "p1");  // onto a file: its folder
    window.hide();
}

// The tree was never filled, so there is no current item. Both actions stop with a message before
// any question of sign-in, and restore has its own title and text.
TEST_F(CloudTabTest, ActionsWithoutACurrentItemSaySo) {
    MessageBoxes boxes;
    tab->view_button->click();
    tab->_restore_selected_cloud();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[0].title, "Nuvem");
    EXPECT_EQ(boxes.seen[0].text, "Selecione um arquivo ou pasta.");
    EXPECT_EQ(boxes.seen[1].title, "Lixeira");
    EXPECT_EQ(boxes.seen[1].text, "Selecione um item.");
}

}  // namespace
}  // namespace pelk::gui
