// The "Arquivos locais" page with real workers against the in-process Drive
// emulator and the real sync engine: refused selections and names, renames
// and deletes of items on Drive or only here, the local trash, and what the
// next pass makes of each. Disk, records, exclusions and Drive are checked,
// not only the widgets.
#include <QFileSystemModel>
#include <QLabel>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>

#include "core/config.h"
#include "core/files.h"
#include "core/paths.h"
#include "database.h"
#include "gui/app_context.h"
#include "gui/cloud_controller.h"
#include "gui/cloud_tab.h"
#include "gui/explorer_tab.h"
#include "gui_support.h"
#include "message_boxes.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk::gui {
namespace {

namespace fs = std::filesystem;
using pelk::testing::EmulatorFixture;
using pelk::testing::Gate;
using pelk::testing::MessageBoxes;
using pelk::testing::read_file;
using pelk::testing::RecordingWindow;
using pelk::testing::write_file;

// Limits how long a broken test hangs; a wait that succeeds ends at once.
constexpr int WAIT_MS = 60000;
// The page's clock is fixed at this moment, which makes the name of the trash folder predictable.
// STAMP below is the same moment written as date, hyphen and time, so the two must be changed
// together.
const QDateTime DELETED_AT(QDate(2026, 12, 15), QTime(10, 15, 0));
constexpr const char* STAMP = "20261215-101500";

// Members are destroyed in reverse order, so the window goes first, while the emulator and the
// test home it works with still exist. open() must run before the helpers that use the window, its
// database or the page.
class ExplorerTest : public ::testing::Test {
protected:
    pelk::testing::TestHome home;
    EmulatorFixture drive;
    fs::path root;
    // Built in open() and not with the fixture, because the configuration and the saved sign-in
    // must be on disk before the window starts.
    std::unique_ptr<RecordingWindow> window;
    // Borrowed from the window, and null until open() has run.
    ExplorerTab* tab = nullptr;

    // Opens the window on a local root (created here), with or without a
    // saved sign-in, and with or without the automatic service.
    void open(bool signed_in, bool automatic = false, bool with_root = true) {
        fs::create_directories(home.path("Pelk Drive"));
        // canonical() fails on a path that does not exist, hence the folder is created first. It
        // also resolves symbolic links, which gives the tests one settled spelling of the root to
        // compare with.
        root = fs::canonical(home.path("Pelk Drive"));
        drive.write_client_file(home.path("client.json"));
        AppConfig config;
        config.credentials_path = home.path("client.json").string();
        config.local_root = with_root ? path_utf8(root) : "";
        config.sync_enabled = automatic;
        ConfigStore().save(config);
        if (signed_in) sign_in();
        window = std::make_unique<RecordingWindow>();
        tab = window->explorer_tab;
        tab->clock = [] { return DELETED_AT; };
        // The runner must be free of the connection's listings before an
        // action of this page uses it.
        if (signed_in) {
            ASSERT_TRUE(window->wait_connection_listings(WAIT_MS));
        }
    }
    void sign_in() {
        // Writes a token that is valid for another hour straight to the store, which avoids the
        // consent step. It can also be called later to bring the account back under an open
        // window.
        build_authenticator(ConfigStore().load())._save(drive.credentials(Credentials::Clock::now() + std::chrono::hours(1)));
    }
    bool wait_runner_idle() {
        // The wait keeps the event loop running, so the task's completion can be handled on this
        // thread. If the runner is already idle it returns immediately.
        return QTest::qWaitFor([&] { return !window->context().cloud._cloud_task_running(); }, WAIT_MS);
    }
    // The window's own database object, not a second connection, so the tests and the page see the
    // same records.
    Database& db() { return *window->context().database; }
    std::vector<ActivityRow> activities() { return db().list_activities(); }

    // One pass of the real engine on the window's database, as the sync worker runs it.
    SyncResult pass() {
        PassOptions options;
        // A pass started by a test has nobody to answer a consent page, so it may use only the
        // saved sign-in.
        options.drive.allow_interactive = false;
        // Runs on the test's thread and returns when the pass is over. The window's configuration
        // is read at each call, so a test can change an option in memory between two passes.
        return build_pass(*window->context().config, db(), std::move(options))->sync_once();
    }
    std::optional<std::string> drive_id(const std::string& relative) {
        // Paths are given relative to the local root, whose counterpart on Drive is the PelkDrive
        // folder. The result is empty when nothing is found there.
        return drive->find_path("PelkDrive/" + relative);
    }
    // An item without the field counts as not trashed, while an unknown id throws and fails the
    // test.
    bool trashed_on_drive(const std::string& id) { return drive->file(id).value().value("trashed", false); }

    void select(const std::string& relative) {
        // The model gives an invalid index for a path that is not on disk or that its filter
        // hides, so the item must be written before it is selected.
        const QModelIndex index = tab->file_model->index(QString::fromStdString(path_utf8(root / relative)));
        ASSERT_TRUE(index.isValid()) << relative;
        tab->file_tree->setCurrentIndex(index);
    }
    void rename(const std::string& relative, const QString& new_name) {
        select(relative);
        // Answers the name dialog. The name is captured by value because the function stays
        // installed in the page after this helper has returned.
        tab->dialogs.text = [new_name](const QString&, const QString&, const QString&) -> std::optional<QString> {
            return new_name;
        };
        // For an item that is on Drive, work continues on the cloud runner after this call, so
        // those tests wait for the runner before they look at the result.
        tab->_rename_selected_local();
    }
    // The trash keeps the path below the root: Fotos/praia.jpg ends up in
    // .pelkdrive/lixeira/manual/20261215-101500/Fotos/praia.jpg.
    fs::path trashed(const std::string& relative) { return root / ".pelkdrive/lixeira/manual" / STAMP / relative; }
};

// Errors are part of the sum, so a pass that changed nothing because an item failed is not taken
// for a quiet one. The dump shows which counter was not zero.
void expect_nothing_moved(const SyncResult& r) {
    EXPECT_EQ(r.uploaded + r.downloaded + r.updated + r.deleted + r.conflicts + r.renamed + r.errors, 0)
        << r.to_json().dump();
}

TEST_F(ExplorerTest, TheLineShowsTheRootAndASelectionOutsideTheItemsIsRefused) {
    open(false);
    EXPECT_EQ(tab->explorer_path_label->text(), QString::fromStdString(path_utf8(root)));
    EXPECT_EQ(tab->file_model->filePath(tab->file_tree->rootIndex()), QString::fromStdString(path_utf8(root)));
    fs::create_directories(root / ".pelkdrive/lixeira");
    // Where dot-folders are not hidden (Windows) the program's folder shows.
    tab->file_model->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    write_file(root / "a.txt", "a");
    bool asked = false;
    // Notes whether the name dialog was ever reached: the refusal has to come before the user is
    // asked for a name.
    tab->dialogs.text = [&](const QString&, const QString&, const QString&) -> std::optional<QString> {
        asked = true;
        return QStringLiteral("b.txt");
    };
    MessageBoxes boxes;
    // Nothing selected means the root; the program's own folder holds the trash.
    for (const std::string selected : {"", ".pelkdrive", ".pelkdrive/lixeira"}) {
        if (selected.empty()) tab->file_tree->setCurrentIndex({});
        else select(selected);
        tab->_rename_selected_local();
        tab->_delete_selected_local();
    }
    // Three selections with two actions each give six boxes. Rename comes first each time, so even
    // positions belong to it and odd ones to delete.
    ASSERT_EQ(boxes.seen.size(), 6u);
    for (std::size_t i = 0; i < boxes.seen.size(); ++i) {
        EXPECT_EQ(boxes.seen[i].title, i % 2 == 0 ? "Renomear" : "Excluir");
        EXPECT_EQ(boxes.seen[i].text, "Selecione um arquivo ou pasta dentro da raiz.");
    }
    EXPECT_FALSE(asked);
    EXPECT_TRUE(fs::exists(root / ".pelkdrive/lixeira"));
    EXPECT_TRUE(activities().empty());

    // A folder that cannot be made leaves the tree where it was.
    write_file(home.path("arquivo"), "x");
    // The parent of this path is a regular file, so the folder cannot be created whatever rights
    // the test runs with.
    window->context().config->local_root = path_utf8(home.path("arquivo") / "pasta");
    tab->_refresh_explorer();
    EXPECT_TRUE(tab->explorer_path_label->text().startsWith("Não foi possível acessar: "));
    EXPECT_EQ(tab->file_model->filePath(tab->file_tree->rootIndex()), QString::fromStdString(path_utf8(root)));
    // A root of nothing but blanks counts as not configured and must not be tried as a path.
    window->context().config->local_root = "  ";
    tab->_refresh_explorer();
    EXPECT_EQ(tab->explorer_path_label->text(), "Pasta local não configurada");
}

TEST_F(ExplorerTest, RenameRefusesBadAndTakenNamesBeforeAnythingChanges) {
    open(false);
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    // An item removed from this computer only, still on Drive.
    FileRecord kept;
    kept.relative_path = "guardado.txt";
    kept.drive_file_id = "id-guardado";
    db().upsert_record(kept);
    // The record and the exclusion together describe this state. No file of that name is on disk,
    // so a check of the disk alone would let the rename take a name still used on Drive.
    db().add_local_exclusion("guardado.txt");
    struct Case {
        QString name;
        bool letter_case_ignored;
        QString title, text;
    } cases[] = {
        {"x/y.txt", false, "Nome inválido", "O nome não pode conter barras."},
        {"x\\y.txt", false, "Nome inválido", "O nome não pode conter barras."},
        {"b.txt", false, "Renomear", "Já existe um item com esse nome."},
        {"guardado.txt", false, "Renomear", "Já existe um item com esse nome."},
        // A file system that ignores letter case finds the item itself.
        {"A.TXT", true, "Renomear", "Já existe um item com esse nome."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        MessageBoxes boxes;
        if (c.letter_case_ignored) {
            // Imitates a file system that ignores letter case by comparing the folder's entries
            // without it, so A.TXT finds a.txt on any machine. It stays installed after the loop,
            // and the check with exact letters below has to replace it.
            tab->item_exists = [&](const fs::path& path) {
                for (const auto& entry : fs::directory_iterator(path.parent_path())) {
                    if (QString::fromStdString(path_utf8(entry.path().filename()))
                            .compare(QString::fromStdString(path_utf8(path.filename())), Qt::CaseInsensitive) == 0)
                        return true;
                }
                return false;
            };
        }
        rename("a.txt", c.name);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, c.title);
        EXPECT_EQ(boxes.seen[0].text, c.text);
        EXPECT_EQ(read_file(root / "a.txt"), "a");
    }
    // A refused rename leaves no entry in the activity list either.
    EXPECT_TRUE(activities().empty());
    // Where the file system tells letters apart, a change of case is a new name.
    tab->item_exists = [](const fs::path& path) { return fs::exists(fs::symlink_status(path)); };
    rename("a.txt", "A.txt");
    EXPECT_EQ(read_file(root / "A.txt"), "a");
}

TEST_F(ExplorerTest, RenameOfANeverSynchronisedItemTouchesOnlyTheDiskAndTheDatabase) {
    open(false);
    write_file(root / "rascunhos/ideia.md", "ideia");
    // An exclusion for a path inside the folder. The rename must drop it, since nothing will have
    // that path afterwards.
    db().add_local_exclusion("rascunhos/velho.md");
    // Forgets requests made so far, so that the empty list at the end speaks for the rename alone.
    drive->clear_requests();
    MessageBoxes boxes;
    rename("rascunhos", "notas");
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(read_file(root / "notas/ideia.md"), "ideia");
    EXPECT_FALSE(fs::exists(root / "rascunhos"));
    EXPECT_TRUE(db().list_local_exclusions().empty());
    EXPECT_TRUE(db().list_records().empty());
    // Guards the indexing below. The list has the newest entry first, so position 0 is the rename.
    ASSERT_FALSE(activities().empty());
    EXPECT_EQ(activities()[0].kind, "rename");
    EXPECT_EQ(activities()[0].path, "rascunhos → notas");
    EXPECT_EQ(activities()[0].message, "Renomeado pelo Pelk Drive");
    EXPECT_TRUE(drive->requests().empty());
}

TEST_F(ExplorerTest, RenameOfASynchronisedFolderMovesItOnDriveAndEveryRecordBelowIt) {
    open(true);
    write_file(root / "Projetos/plano.txt", "plano");
    write_file(root / "Projetos/sub/orcamento.csv", "item;valor");
    // Folders count as uploads too: Projetos, sub and the two files make 4.
    ASSERT_EQ(pass().uploaded, 4);
    const std::string folder_id = drive_id("Projetos").value();
    db().add_local_exclusion("Projetos/sub/antigo.csv");

    // Drive refuses: nothing here changes.
    drive_emulator::FaultRule refusal;
    // Refuses the metadata update that renames the folder on Drive. The local rename must wait for
    // Drive's answer, or the two sides would carry different names after a refusal.
    refusal.method = "PATCH";
    refusal.path = folder_id;
    refusal.status = 404;
    drive->add_fault(refusal);
    {
        // This recorder ends with the block, so the later attempt starts with an empty list and
        // can expect no box at all.
        MessageBoxes boxes;
        rename("Projetos", "Papeis");
        ASSERT_TRUE(wait_runner_idle());
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Operação não concluída");
    }
    EXPECT_TRUE(fs::exists(root / "Projetos/plano.txt"));
    // A record and an exclusion deep inside the folder are checked because a rename has to rewrite
    // or drop entries below it, and a refusal must leave them alone.
    EXPECT_TRUE(db().get_record("Projetos/sub/orcamento.csv"));
    EXPECT_EQ(db().list_local_exclusions(), std::set<std::string>{"Projetos/sub/antigo.csv"});

    MessageBoxes boxes;
    rename("Projetos", "Papeis");
    ASSERT_TRUE(wait_runner_idle());
    EXPECT_TRUE(boxes.seen.empty());
    // The same id shows that the folder was renamed in place, not uploaded again under a new name.
    EXPECT_EQ(drive_id("Papeis"), folder_id);
    EXPECT_EQ(read_file(root / "Papeis/sub/orcamento.csv"), "item;valor");
    EXPECT_FALSE(fs::exists(root / "Projetos"));
    std::set<std::string> paths;
    for (const auto& [path, record] : db().list_records()) paths.insert(path);
    // The comparison covers the complete set, so a record left under the old name fails it as
    // surely as a missing one.
    EXPECT_EQ(paths, (std::set<std::string>{"Papeis", "Papeis/plano.txt", "Papeis/sub", "Papeis/sub/orcamento.csv"}));
    EXPECT_TRUE(db().list_local_exclusions().empty());
    EXPECT_EQ(activities()[0].path, "Projetos → Papeis");
    // The strongest check that disk, records and Drive agree: any difference left by the rename
    // would give this pass something to do.
    expect_nothing_moved(pass());
}

TEST_F(ExplorerTest, DeleteWithoutTheBoxKeepsDriveAndTheRecordsAndNoPassBringsItBack) {
    open(true);
    write_file(root / "Fotos/praia.jpg", "praia");
    write_file(root / "Fotos/sol.jpg", "sol");
    ASSERT_EQ(pass().uploaded, 3);
    const std::string photo_id = drive_id("Fotos/praia.jpg").value();
    // The first attempt is cancelled at the confirmation, and the folder must still be there.
    MessageBoxes boxes(QMessageBox::Cancel);
    select("Fotos");
    tab->_delete_selected_local();
    EXPECT_TRUE(fs::exists(root / "Fotos/praia.jpg"));

    boxes.answer_with(QMessageBox::Ok);  // "Continuar"
    tab->_delete_selected_local();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].title, "Excluir pelo Pelk Drive");
    EXPECT_EQ(boxes.seen[1].text, "Excluir 'Fotos' da pasta local?");
    EXPECT_EQ(boxes.seen[1].informative, "Sem marcar a opção abaixo, o arquivo continuará guardado no Google Drive.");
    EXPECT_EQ(boxes.seen[1].check_box, "Apagar também na nuvem");
    EXPECT_FALSE(fs::exists(root / "Fotos"));
    EXPECT_EQ(read_file(trashed("Fotos/praia.jpg")), "praia");
    EXPECT_EQ(read_file(trashed("Fotos/sol.jpg")), "sol");
    // One exclusion for the folder covers what is below it. The records stay, because the copies
    // on Drive still exist.
    EXPECT_EQ(db().list_local_exclusions(), std::set<std::string>{"Fotos"});
    EXPECT_TRUE(db().get_record("Fotos/praia.jpg"));
    EXPECT_EQ(activities()[0].kind, "delete");
    EXPECT_EQ(activities()[0].path, "Fotos");
    EXPECT_EQ(activities()[0].message, "Removido apenas do computador; mantido na nuvem");

    // Neither a pass that would download what is missing here nor one that
    // carries deletions to Drive touches it.
    for (const bool propagate : {false, true}) {
        // The options matter because a file that is recorded but absent looks like a local
        // deletion or a missing download. The exclusion must win over both readings.
        window->context().config->propagate_deletes = propagate;
        expect_nothing_moved(pass());
        EXPECT_FALSE(fs::exists(root / "Fotos"));
        // Looked up by the id taken before the deletion, so the check does not depend on finding
        // the path.
        EXPECT_FALSE(trashed_on_drive(photo_id));
    }
    EXPECT_EQ(db().list_local_exclusions(), std::set<std::string>{"Fotos"});
}

TEST_F(ExplorerTest, DeleteWithTheBoxTrashesOnDriveFirstAndNeedsTheSignInOnlyForItemsOnDrive) {
    open(true);
    write_file(root / "a.txt", "a");
    ASSERT_EQ(pass().uploaded, 1);
    const std::string id = drive_id("a.txt").value();
    // Written after the pass, so it has no record and no copy on Drive.
    write_file(root / "rascunho.txt", "só aqui");
    // Takes the sign-in away while the record still says that a.txt is on Drive, which is the case
    // where the deletion cannot be completed on both sides.
    fs::remove(token_file());
    MessageBoxes boxes;
    boxes.tick_check_box = true;

    select("a.txt");
    tab->_delete_selected_local();
    // The confirmation and then the refusal. Because the Drive step comes first, the missing
    // sign-in stops the deletion before the file, its record or the exclusions are touched.
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].title, "Conta desconectada");
    EXPECT_EQ(boxes.seen[1].text, "Conecte a conta para apagar o arquivo também na nuvem.");
    EXPECT_EQ(read_file(root / "a.txt"), "a");
    EXPECT_TRUE(db().get_record("a.txt"));
    EXPECT_TRUE(db().list_local_exclusions().empty());
    // The earlier pass may have left entries of its own, so the list need not be empty, but its
    // newest entry must not be a deletion.
    EXPECT_TRUE(activities().empty() || activities()[0].kind != "delete");

    // Never on Drive: no Drive step, no sign-in.
    select("rascunho.txt");
    tab->_delete_selected_local();
    // One more box, the confirmation, and no complaint about the account.
    EXPECT_EQ(boxes.seen.size(), 3u);
    EXPECT_EQ(read_file(trashed("rascunho.txt")), "só aqui");
    EXPECT_EQ(activities()[0].message, "Movido para a lixeira local; não havia cópia na nuvem");
    EXPECT_TRUE(db().list_local_exclusions().empty());

    // The same window must pick up the new token when the action runs; it is not rebuilt.
    sign_in();
    select("a.txt");
    tab->_delete_selected_local();
    ASSERT_TRUE(wait_runner_idle());
    EXPECT_EQ(boxes.seen.size(), 4u);
    EXPECT_TRUE(trashed_on_drive(id));
    EXPECT_EQ(read_file(trashed("a.txt")), "a");
    // Here the record goes, unlike in a deletion that keeps the Drive copy: neither side has the
    // item any more, so there is nothing left to track.
    EXPECT_FALSE(db().get_record("a.txt"));
    EXPECT_EQ(activities()[0].path, "a.txt");
    EXPECT_EQ(activities()[0].message, "Movido para a lixeira local e para a lixeira da nuvem");
    expect_nothing_moved(pass());
}

TEST_F(ExplorerTest, DeletionsOfOnePathWithinOneSecondTakeNumberedNames) {
    open(false);
    MessageBoxes boxes;
    // The fixed clock sends the three deletions to the same trash folder. The first keeps its name
    // and later ones get a number before the extension, so no earlier content is overwritten.
    for (const char* content : {"primeira", "segunda", "terceira"}) {
        write_file(root / "docs/nota.txt", content);
        select("docs/nota.txt");
        tab->_delete_selected_local();
    }
    EXPECT_EQ(read_file(trashed("docs/nota.txt")), "primeira");
    EXPECT_EQ(read_file(trashed("docs/nota (2).txt")), "segunda");
    EXPECT_EQ(read_file(trashed("docs/nota (3).txt")), "terceira");
    EXPECT_EQ(boxes.seen.size(), 3u);
}

TEST_F(ExplorerTest, AFolderMovedAcrossVolumesLeavesItsPlaceOnlyOnceTheWholeCopyIsThere) {
    open(false);
    const std::string big(64 * 1024, 'x');
    // Makes the plain move fail as it does between two volumes, which forces the page to copy and
    // then remove. The test home is on a single volume, so this path would otherwise not be taken.
    tab->trash_moves.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
        ec = std::make_error_code(std::errc::cross_device_link);
        return false;
    };
    // copy stands in for the copying step, and failure is the expected end of the message.
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> copy;
        QString failure;  // empty: the move goes through
    } cases[] = {
        {"a copy that stops short",
         [](const fs::path& from, const fs::path& to) {
             copy_tree(from, to);
             // The copy finishes without an error but b.bin has 100 bytes instead of 65536. Only a
             // comparison of copy and original can notice it, and the original must not be removed
             // before that.
             fs::resize_file(to / "b.bin", 100);
         },
         "A cópia para a lixeira local ficou incompleta; o item foi mantido no lugar."},
        {"a copy that fails",
         [](const fs::path& from, const fs::path& to) {
             // Leaves a partial copy with one of the two files before it throws, so the page also
             // has something to clear from the trash.
             fs::create_directories(to);
             fs::copy_file(from / "a.txt", to / "a.txt");
             throw fs::filesystem_error("copy", from / "b.bin", std::make_error_code(std::errc::no_space_on_device));
         },
         ": sem espaço no disco."},
        {"a whole copy", copy_tree, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so every case starts from a complete folder.
        write_file(root / "album/a.txt", "a");
        write_file(root / "album/b.bin", big);
        tab->trash_moves.copy = c.copy;
        MessageBoxes boxes;
        select("album");
        tab->_delete_selected_local();
        if (c.failure.isEmpty()) {
            // The confirmation alone when the move goes through; a failure adds a second box.
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_FALSE(fs::exists(root / "album"));
            EXPECT_EQ(read_file(trashed("album/b.bin")), big);
            // Without the check box the exclusion is set even for a folder that was never
            // synchronised. With it ticked, the test of the sign-in expects none for such an item.
            EXPECT_EQ(db().list_local_exclusions(), std::set<std::string>{"album"});
        } else {
            ASSERT_EQ(boxes.seen.size(), 2u);
            EXPECT_EQ(boxes.seen[1].title, "Excluir");
            EXPECT_TRUE(boxes.seen[1].text.endsWith(c.failure)) << boxes.seen[1].text.toStdString();
            EXPECT_EQ(read_file(root / "album/b.bin"), big);
            // No partial copy may stay in the trash, where it could be taken for the deleted
            // folder.
            EXPECT_FALSE(fs::exists(trashed("album")));
            // Still empty because the failing cases run before the successful one, which adds an
            // exclusion and an activity. The order of the cases matters for these two checks.
            EXPECT_TRUE(db().list_local_exclusions().empty());
            EXPECT_TRUE(activities().empty());
        }
    }
}

TEST_F(ExplorerTest, WithACloudTaskRunningChangesOfSynchronisedItemsAreRefusedAndTheServiceRunsAgain) {
    // Written before open() so that the service's first pass finds it. root is not set yet, hence
    // the path from the test home.
    write_file(home.path("Pelk Drive/relatorio.txt"), "relatório");
    open(true, true);
    SyncController& sync = window->context().sync;
    // Waits until the automatic service has uploaded and recorded the file. Without a record the
    // rename below would be a purely local one and would not be refused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return db().get_record("relatorio.txt").has_value(); }, WAIT_MS));
    ASSERT_TRUE(sync.service_running());

    Gate gate;
    // Occupies the runner with a task that blocks on the gate. The gate is captured by reference,
    // so it must outlive the task; the wait after gate.open() sees to that.
    ASSERT_TRUE(window->context().cloud._run_cloud_task(
        [&gate](GoogleDriveClient&, CloudManager&) {
            gate.wait();
            return QVariant();
        },
        [](const QVariant&) {}));
    {
        MessageBoxes boxes;
        boxes.tick_check_box = true;
        rename("relatorio.txt", "final.txt");
        select("relatorio.txt");
        tab->_delete_selected_local();
        // The rename gives one box, its refusal. The deletion gives two, the confirmation at
        // position 1 and the refusal at position 2.
        ASSERT_EQ(boxes.seen.size(), 3u);
        EXPECT_EQ(boxes.seen[0].text, "Já existe uma operação da nuvem em andamento.");
        EXPECT_EQ(boxes.seen[2].text, "Já existe uma operação da nuvem em andamento.");
    }
    EXPECT_EQ(read_file(root / "relatorio.txt"), "relatório");
    // Drive still has the file under its old path with the id that the record names, so neither
    // side was changed by the refused attempts.
    EXPECT_EQ(drive_id("relatorio.txt"), db().get_record("relatorio.txt")->drive_file_id);
    // Waited for rather than read once, because the service may need a moment to come back after a
    // refused change.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sync.service_running(); }, WAIT_MS));
    gate.open();
    ASSERT_TRUE(wait_runner_idle());

    // Once the runner is free the rename goes through, and the service
    // comes back after it too.
    MessageBoxes boxes;
    rename("relatorio.txt", "final.txt");
    // Read straight after the call: the service must already be stopped while the rename is under
    // way, so that no automatic pass sees it half done.
    EXPECT_FALSE(sync.service_running());
    ASSERT_TRUE(wait_runner_idle());
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(read_file(root / "final.txt"), "relatório");
    EXPECT_TRUE(drive_id("final.txt"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sync.service_running(); }, WAIT_MS));
}

TEST_F(ExplorerTest, OpeningUsesTheSelectionTheFolderThatHoldsItOrTheRoot) {
    open(false);
    write_file(root / "docs/carta.txt", "carta");
    std::vector<QString> opened;
    // Records the paths instead of starting a program, and reports success to the page.
    tab->dialogs.open_url = [&](const QUrl& url) {
        opened.push_back(url.toLocalFile());
        return true;
    };
    tab->file_tree->setCurrentIndex({});
    const auto local = [&](const std::string& relative) {
        // Joining the root with an empty path would add a trailing separator and spoil the
        // comparison, hence the separate case.
        return QString::fromStdString(path_utf8(relative.empty() ? root : root / relative));
    };
    tab->_open_selected_parent();
    select("docs/carta.txt");
    tab->_open_selected_explorer_item();
    tab->_open_selected_parent();
    tab->_open_explorer_index(tab->file_model->index(local("docs")));
    select("docs");
    tab->_open_selected_parent();
    // In the order of the calls: no selection opens the root, the file opens itself, its parent is
    // docs, the index of docs opens docs, and with docs selected the parent action opens docs
    // itself, not the root.
    EXPECT_EQ(opened, (std::vector<QString>{local(""), local("docs/carta.txt"), local("docs"), local("docs"),
                                            local("docs")}));
}

}  // namespace
}  // namespace pelk::gui
