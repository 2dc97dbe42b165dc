// Every row of the reconciliation tables as a scenario: from a synchronised
// starting state (a.txt, dir/, dir/b.txt), one situation is set up on either
// side, one pass runs, and the whole outcome is compared: both trees, the
// record paths, the counters and the activities.
#include <gtest/gtest.h>

#include <tuple>

#include "sync/sync_fixture.h"

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

struct Scenario {
    const char* name;
    std::function<void(SyncFixture&)> setup;
    bool propagate = false;
    bool docs = true;
    Tree local;
    Tree drive;
    std::set<std::string> records;
    SyncResult counts;
    std::vector<std::string> activities;
    Tree local_trash = {};
};

SyncResult counts(int up, int down, int upd, int del, int conf, int ren, int skip, int err = 0) {
    SyncResult r;
    r.uploaded = up;
    r.downloaded = down;
    r.updated = upd;
    r.deleted = del;
    r.conflicts = conf;
    r.renamed = ren;
    r.skipped = skip;
    r.errors = err;
    return r;
}

const Tree BASE = {{"a.txt", "A"}, {"dir", FOLDER}, {"dir/b.txt", "B"}};
const std::set<std::string> BASE_RECORDS = {"a.txt", "dir", "dir/b.txt"};

Tree with(Tree t, const Tree& add, const std::set<std::string>& drop = {}) {
    for (const auto& d : drop) t.erase(d);
    for (const auto& [k, v] : add) t[k] = v;
    return t;
}
std::set<std::string> with(std::set<std::string> s, const std::set<std::string>& add,
                           const std::set<std::string>& drop = {}) {
    for (const auto& d : drop) s.erase(d);
    s.insert(add.begin(), add.end());
    return s;
}

const std::string DOC = "application/vnd.google-apps.document";

std::vector<Scenario> scenarios() {
    return {
        {"row1_local_file_where_drive_has_a_folder",
         [](SyncFixture& f) {
             f.write("Notas", "local notes");
             f.drive_mkdir("Notas");
             f.drive_put("Notas/x.txt", "X");
         },
         false, true,
         with(BASE, {{"Notas", FOLDER}, {"Notas/x.txt", "X"}, {"Notas (conflito de tipo local)", "local notes"}}),
         with(BASE, {{"Notas", FOLDER}, {"Notas/x.txt", "X"}}),
         with(BASE_RECORDS, {"Notas", "Notas/x.txt"}),
         counts(0, 2, 0, 0, 1, 0, 2),
         {"download|Notas|Baixado do Google Drive", "conflict|Notas|Arquivo e pasta tinham o mesmo caminho",
          "download|Notas/x.txt|Baixado do Google Drive"}},
        {"row3_folder_on_both_sides_is_adopted",
         [](SyncFixture& f) {
             f.mkdir("both");
             f.drive_mkdir("both");
         },
         false, true, with(BASE, {{"both", FOLDER}}), with(BASE, {{"both", FOLDER}}),
         with(BASE_RECORDS, {"both"}), counts(0, 0, 0, 0, 0, 0, 2), {}},
        {"row4_same_file_on_both_sides_is_adopted",
         [](SyncFixture& f) {
             f.write("same.txt", "same");
             f.drive_put("same.txt", "same");
         },
         false, true, with(BASE, {{"same.txt", "same"}}), with(BASE, {{"same.txt", "same"}}),
         with(BASE_RECORDS, {"same.txt"}), counts(0, 0, 0, 0, 0, 0, 2), {}},
        {"row5_first_sync_with_different_contents_keeps_both",
         [](SyncFixture& f) {
             f.write("c.txt", "local version");
             f.drive_put("c.txt", "drive version");
         },
         false, true,
         with(BASE, {{"c.txt", "drive version"}, {"c (conflito local STAMP).txt", "local version"}}),
         with(BASE, {{"c.txt", "drive version"}, {"c (conflito local STAMP).txt", "local version"}}),
         with(BASE_RECORDS, {"c.txt", "c (conflito local STAMP).txt"}), counts(0, 1, 0, 0, 1, 0, 2),
         {"download|c.txt|Baixado do Google Drive",
          "conflict|c.txt|Conflito preservado em duas versões durante a primeira sincronização"}},
        {"row6_same_edit_on_both_sides_is_saved",
         [](SyncFixture& f) {
             f.write("a.txt", "edited same");
             f.drive_put("a.txt", "edited same");
         },
         false, true, with(BASE, {{"a.txt", "edited same"}}), with(BASE, {{"a.txt", "edited same"}}), BASE_RECORDS,
         counts(0, 0, 0, 0, 0, 0, 1), {}},
        {"row7_different_edits_on_both_sides_keep_both",
         [](SyncFixture& f) {
             f.write("a.txt", "edited here");
             f.drive_put("a.txt", "edited there");
         },
         false, true,
         with(BASE, {{"a.txt", "edited there"}, {"a (conflito local STAMP).txt", "edited here"}}),
         with(BASE, {{"a.txt", "edited there"}, {"a (conflito local STAMP).txt", "edited here"}}),
         with(BASE_RECORDS, {"a (conflito local STAMP).txt"}), counts(0, 1, 0, 0, 1, 0, 1),
         {"download|a.txt|Baixado do Google Drive", "conflict|a.txt|Conflito preservado em duas versões"}},
        {"row8_local_edit_updates_drive",
         [](SyncFixture& f) { f.write("dir/b.txt", "B edited locally"); }, false, true,
         with(BASE, {{"dir/b.txt", "B edited locally"}}), with(BASE, {{"dir/b.txt", "B edited locally"}}),
         BASE_RECORDS, counts(0, 0, 1, 0, 0, 0, 1), {"update|dir/b.txt|Arquivo remoto atualizado"}},
        {"row9_drive_edit_is_downloaded_over_the_local_file",
         [](SyncFixture& f) { f.drive_put("dir/b.txt", "B edited on Drive"); }, false, true,
         with(BASE, {{"dir/b.txt", "B edited on Drive"}}), with(BASE, {{"dir/b.txt", "B edited on Drive"}}),
         BASE_RECORDS, counts(0, 1, 0, 0, 0, 0, 1), {"download|dir/b.txt|Baixado do Google Drive"}},
        {"row10_unchanged_and_touched_files_are_skipped",
         [](SyncFixture& f) {
             fs::last_write_time(f.root / "a.txt", fs::last_write_time(f.root / "a.txt") + std::chrono::seconds(5));
         },
         false, true, BASE, BASE, BASE_RECORDS, counts(0, 0, 0, 0, 0, 0, 2), {}},
        {"row11_deleted_on_drive_goes_to_the_local_trash",
         [](SyncFixture& f) { f.drive_trash("dir"); }, true, true, with(BASE, {}, {"dir", "dir/b.txt"}),
         with(BASE, {}, {"dir", "dir/b.txt"}), with(BASE_RECORDS, {}, {"dir"}), counts(0, 0, 0, 1, 0, 0, 1),
         {"delete|dir|Movido para a lixeira local"},
         {{"STAMP", FOLDER}, {"STAMP/dir", FOLDER}, {"STAMP/dir/b.txt", "B"}}},
        {"row12_deleted_on_drive_is_uploaded_again",
         [](SyncFixture& f) { f.drive_trash("a.txt"); }, false, true, BASE, BASE, BASE_RECORDS,
         counts(1, 0, 0, 0, 0, 0, 1), {"upload|a.txt|Enviado ao Google Drive"}},
        {"row13_new_local_items_are_uploaded",
         [](SyncFixture& f) { f.write("novo/c.txt", "C"); }, true, true,
         with(BASE, {{"novo", FOLDER}, {"novo/c.txt", "C"}}), with(BASE, {{"novo", FOLDER}, {"novo/c.txt", "C"}}),
         with(BASE_RECORDS, {"novo", "novo/c.txt"}), counts(2, 0, 0, 0, 0, 0, 2),
         {"upload|novo|Enviado ao Google Drive", "upload|novo/c.txt|Enviado ao Google Drive"}},
        {"row14_deleted_locally_goes_to_the_drive_trash",
         [](SyncFixture& f) { f.remove("a.txt"); }, true, true, with(BASE, {}, {"a.txt"}),
         with(BASE, {}, {"a.txt"}), with(BASE_RECORDS, {}, {"a.txt"}), counts(0, 0, 0, 1, 0, 0, 1),
         {"delete|a.txt|Movido para a lixeira no Drive"}},
        {"row15_deleted_locally_is_downloaded_again",
         [](SyncFixture& f) { f.remove("dir"); }, false, true, BASE, BASE, BASE_RECORDS,
         counts(0, 2, 0, 0, 0, 0, 1),
         {"download|dir|Baixado do Google Drive", "download|dir/b.txt|Baixado do Google Drive"}},
        {"row16_new_drive_items_are_downloaded",
         [](SyncFixture& f) {
             f.drive_mkdir("nuvem");
             f.drive_put("nuvem/d.txt", "D");
         },
         true, true, with(BASE, {{"nuvem", FOLDER}, {"nuvem/d.txt", "D"}}),
         with(BASE, {{"nuvem", FOLDER}, {"nuvem/d.txt", "D"}}), with(BASE_RECORDS, {"nuvem", "nuvem/d.txt"}),
         counts(0, 2, 0, 0, 0, 0, 2),
         {"download|nuvem|Baixado do Google Drive", "download|nuvem/d.txt|Baixado do Google Drive"}},
        {"row17_record_gone_on_both_sides_is_dropped",
         [](SyncFixture& f) {
             f.remove("a.txt");
             f.drive_trash("a.txt");
         },
         true, true, with(BASE, {}, {"a.txt"}), with(BASE, {}, {"a.txt"}), with(BASE_RECORDS, {}, {"a.txt"}),
         counts(0, 0, 0, 0, 0, 0, 1), {}},
        {"g1_documents_are_skipped_when_turned_off",
         [](SyncFixture& f) { f.drive_document("Plano"); }, false, false, BASE,
         with(BASE, {{"Plano.pdf", "<document>"}}), BASE_RECORDS, counts(0, 0, 0, 0, 0, 0, 3), {}},
        {"g2_document_is_exported",
         [](SyncFixture& f) { f.drive_document("Plano"); }, true, true,
         with(BASE, {{"Plano.pdf", "%PDF export of Plano"}}), with(BASE, {{"Plano.pdf", "<document>"}}),
         with(BASE_RECORDS, {"Plano.pdf"}), counts(0, 1, 0, 0, 0, 0, 2),
         {"download|Plano.pdf|Baixado do Google Drive"}},
        {"g3_unrecorded_local_file_beside_a_document_is_preserved",
         [](SyncFixture& f) {
             f.write("Plano.pdf", "my own pdf");
             f.drive_document("Plano");
         },
         false, true,
         with(BASE, {{"Plano.pdf", "%PDF export of Plano"}, {"Plano (edição local STAMP).pdf", "my own pdf"}}),
         with(BASE, {{"Plano.pdf", "<document>"}}), with(BASE_RECORDS, {"Plano.pdf"}),
         counts(0, 1, 0, 0, 1, 0, 2),
         {"conflict|Plano.pdf|Arquivo local preservado como Plano (edição local STAMP).pdf; documento Google "
          "exportado novamente",
          "download|Plano.pdf|Baixado do Google Drive"}},
    };
}

using Param = std::tuple<Backend, Scenario>;
class ReconcileScenario : public ::testing::TestWithParam<Param> {};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Documents export differently on each backend; their rows run on the fake.
std::vector<Param> params() {
    std::vector<Param> out;
    for (const auto& sc : scenarios()) {
        out.emplace_back(Backend::FAKE, sc);
#ifdef PELK_HAVE_EMULATOR
        if (sc.name[0] != 'g') out.emplace_back(Backend::EMULATOR, sc);
#endif
    }
    return out;
}

TEST_P(ReconcileScenario, SettlesAsTheTableSays) {
    const Scenario& sc = std::get<1>(GetParam());
    SyncFixture f(std::get<0>(GetParam()));
    f.write("a.txt", "A");
    f.write("dir/b.txt", "B");
    SyncResult first = f.pass();
    ASSERT_EQ(first.uploaded, 3);
    ASSERT_EQ(f.drive_tree(), BASE);

    sc.setup(f);
    f.config.propagate_deletes = sc.propagate;
    f.config.download_google_docs = sc.docs;
    const auto mark = f.activity_mark();
    SyncResult result = f.pass();

    EXPECT_EQ(result.to_json().dump(), sc.counts.to_json().dump());
    EXPECT_EQ(f.local_tree(), sc.local);
    EXPECT_EQ(f.drive_tree(), sc.drive);
    EXPECT_EQ(f.record_paths(), sc.records);
    EXPECT_EQ(f.activities_since(mark), sc.activities);
    EXPECT_EQ(f.local_trash(), sc.local_trash);
    f.expect_records_consistent();
}

INSTANTIATE_TEST_SUITE_P(Rows, ReconcileScenario, ::testing::ValuesIn(params()), [](const auto& info) {
    return to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
});

// Rows that need a document already synchronised first.
struct DocumentFixture : SyncFixture {
    DocumentFixture() {
        doc = drive_document("Plano");
        pass();
    }
    std::string doc;
};

TEST(GoogleDocuments, EditedExportIsPreservedAndExportedAgain) {  // G4
    DocumentFixture f;
    f.write("Plano.pdf", "my edit of the export");
    const auto mark = f.activity_mark();
    SyncResult r = f.pass();
    EXPECT_EQ(r.conflicts, 1);
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(f.local_tree(), (Tree{{"Plano.pdf", "%PDF export of Plano"},
                                    {"Plano (edição local STAMP).pdf", "my edit of the export"}}));
    EXPECT_EQ(f.activities_since(mark),
              (std::vector<std::string>{"conflict|Plano.pdf|Edição local preservada como Plano (edição local "
                                        "STAMP).pdf; documentos Google são espelhos somente leitura",
                                        "download|Plano.pdf|Baixado do Google Drive"}));
    // The edit copy is an ordinary file from then on.
    SyncResult next = f.pass();
    EXPECT_EQ(next.uploaded, 1);
    EXPECT_EQ(f.drive_tree().count("Plano (edição local STAMP).pdf"), 1u);
}

TEST(GoogleDocuments, ChangedOnDriveIsExportedAgainAndUnchangedIsSkipped) {  // G5, G6
    DocumentFixture f;
    SyncResult unchanged = f.pass();
    EXPECT_EQ(unchanged.skipped, 1);
    EXPECT_EQ(unchanged.total_changes(), 0);
    f.drive.set_content(f.doc, "%PDF new export");
    SyncResult r = f.pass();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(f.read("Plano.pdf"), "%PDF new export");
}

TEST(GoogleDocuments, DeletedLocallyIsExportedAgainEvenWithDeletesPropagated) {
    DocumentFixture f;
    f.config.propagate_deletes = true;
    f.remove("Plano.pdf");
    SyncResult r = f.pass();
    EXPECT_EQ(r.downloaded, 1);
    EXPECT_EQ(r.deleted, 0);
    EXPECT_TRUE(fs::exists(f.root / "Plano.pdf"));
    EXPECT_FALSE(f.drive.item(f.doc).trashed);
}

TEST(GoogleDocuments, DeletedOnDriveFollowsTheDeleteSetting) {
    for (bool propagate : {true, false}) {
        DocumentFixture f;
        f.config.propagate_deletes = propagate;
        f.drive.set_trashed(f.doc, true);
        SyncResult r = f.pass();
        if (propagate) {
            EXPECT_EQ(r.deleted, 1);
            EXPECT_EQ(f.local_trash().count("STAMP/Plano.pdf"), 1u);
            EXPECT_FALSE(fs::exists(f.root / "Plano.pdf"));
        } else {
            EXPECT_EQ(r.uploaded, 1);
            EXPECT_EQ(f.drive_tree().at("Plano.pdf"), "%PDF export of Plano");  // now an ordinary file
        }
    }
}

TEST(GoogleDocuments, TypeWithoutExportFailsItsPathOnEveryPass) {
    SyncFixture f;
    f.drive_document("Pesquisa", "application/vnd.google-apps.form");
    for (int i = 0; i < 2; ++i) {
        const auto mark = f.activity_mark();
        SyncResult r = f.pass();
        EXPECT_EQ(r.errors, 1);
        EXPECT_EQ(f.activities_since(mark),
                  (std::vector<std::string>{"error|Pesquisa|Formato Google não exportável automaticamente: "
                                            "application/vnd.google-apps.form"}));
    }
}

}  // namespace
}  // namespace pelk::testing
