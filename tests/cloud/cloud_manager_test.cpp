// The cloud manager against the emulator: local checks and their messages,
// links and sharing, tree uploads and downloads with their local names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cloud/cloud_manager.h"
#include "core/constants.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#include "support/expect_message.h"
#include "support/test_home.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileName, GivesNamesWindowsAccepts) {
    // The cases pin these rules: a forbidden character or tab becomes one underscore, blanks and
    // dots at the end go, a reserved device name gets an underscore in front whatever its case,
    // and a name with nothing left becomes "arquivo". So "a:b?.txt " turns into "a_b_.txt". A
    // leading dot stays, as in ".env", and COM10, com0 and nul.tar.gz pass unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CON.txt", "_CON.txt"},
        {"lpt1", "_lpt1"},
        {"a:b?.txt ", "a_b_.txt"},
        {"..", "arquivo"},
        {"", "arquivo"},
        {" . ", "arquivo"},
        {"COM10", "COM10"},
        {"nul.tar.gz", "nul.tar.gz"},
        {"com0", "com0"},
        {"tab\there|pipe*", "tab_here_pipe_"},
        {"relatório final.", "relatório final"},
        {".env", ".env"},
        {"Aux", "_Aux"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(safe_file_name(given), expected) << given;
}

// Pins how a free local name is found: the path itself if nothing has it, otherwise the first free
// number counting from 2.
TEST(UniquePath, NumbersBetweenStemAndExtensionAndCountsTheExportExtension) {
    testing::TestHome home;
    const fs::path dir = home.path("d");
    testing::write_file(dir / "relatório.pdf", "x");
    testing::write_file(dir / "Notas.pdf", "x");
    fs::create_directories(dir / "x.y");
    testing::write_file(dir / ".config", "x");
    EXPECT_EQ(_unique_path(dir / "relatório.pdf"), dir / "relatório (2).pdf");
    // With number 2 taken as well, the search has to go on to 3.
    testing::write_file(dir / "relatório (2).pdf", "x");
    EXPECT_EQ(_unique_path(dir / "relatório.pdf"), dir / "relatório (3).pdf");
    // A directory is treated like a file: what follows its last dot counts as an extension and
    // stays at the end.
    EXPECT_EQ(_unique_path(dir / "x.y"), dir / "x (2).y");
    // The dot at the start does not begin an extension, so the number goes after the whole name.
    EXPECT_EQ(_unique_path(dir / ".config"), dir / ".config (2)");
    // Nothing is called "Notas", but the export will be written as "Notas.pdf", which exists; the
    // check must be made on the name with the extension added.
    EXPECT_EQ(_unique_path(dir / "Notas", ".pdf"), dir / "Notas (2).pdf");
    // The name already ends in the extension, compared without regard to case, so it is not added
    // a second time.
    EXPECT_EQ(_unique_path(dir / "Outras.PDF", ".pdf"), dir / "Outras.PDF");
    EXPECT_EQ(_unique_path(dir / "livre.txt"), dir / "livre.txt");
}

class CloudManagerTest : public ::testing::Test {
protected:
    // Both callbacks only record what they are given, so that tests can compare texts and order.
    // They capture this and write to statuses and progress.
    CloudManagerTest()
        : client(testing::emulator_client(drive)),
          manager(*client, [this](const std::string& s) { statuses.push_back(s); },
                  [this](const std::string& label, std::int64_t done, std::int64_t total) {
                      // Gives lines such as "Envio/A.txt 1/1": label, bytes done, bytes in total.
                      progress.push_back(label + " " + std::to_string(done) + "/" + std::to_string(total));
                  }) {}

    // Builds the entry from the emulator's stored item with the client's own conversion. The ID
    // must exist, as the result is used unchecked. The entry is a snapshot: later changes in the
    // emulator do not reach it, so call this again to see them.
    RemoteEntry entry(const std::string& id) {
        auto item = drive->file(id);
        RemoteEntry e = GoogleDriveClient::_entry_from_item(*item);
        return e;
    }
    // Permissions the signed-in user sees on the item, as the emulator stores them.
    nlohmann::json permissions(const std::string& id) { return drive->file(id)->value("permissions", nlohmann::json::array()); }

    testing::TestHome home;
    // Declaration order matters from here on: the client is made from the emulator and the manager
    // from the client, and they are destroyed in reverse. The two vectors come before the manager
    // so that they outlive its callbacks.
    testing::EmulatorFixture drive;
    std::unique_ptr<GoogleDriveClient> client;
    std::vector<std::string> statuses;
    std::vector<std::string> progress;
    CloudManager manager;
};

TEST_F(CloudManagerTest, LocalChecksRefuseWithTheirMessageBeforeAnyRemoteCall) {
    const std::string file_id = drive->add_file("a.txt", "abc");
    const std::string folder_id = drive->add_folder("Pasta");
    const RemoteEntry file = entry(file_id);
    const RemoteEntry folder = entry(folder_id);
    // Empties the log after the set-up, so whatever it holds later comes from the manager's calls.
    drive->clear_requests();
    // The call is kept as a function so that it runs inside the failure check, and the label names
    // the case in a failure report.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // Names are trimmed before they are judged: three blanks count as empty and " .. " as two
    // dots. Most calls are otherwise well formed, so that the one flaw named in the label is what
    // gets refused.
    const std::vector<Case> cases = {
        {"rename to blanks", [&] { manager.rename(file, "   "); }, MSG_NAME_EMPTY},
        {"rename with a slash", [&] { manager.rename(file, "a/b"); }, MSG_NAME_SLASHES},
        {"rename with a backslash", [&] { manager.rename(file, "a\\b"); }, MSG_NAME_SLASHES},
        {"folder named two dots", [&] { manager.create_folder(" .. ", "root"); }, MSG_FOLDER_NAME_INVALID},
        {"folder named one dot", [&] { manager.create_folder(".", "root"); }, MSG_FOLDER_NAME_INVALID},
        {"empty folder name", [&] { manager.create_folder("", "root"); }, MSG_FOLDER_NAME_INVALID},
        {"folder name with a slash", [&] { manager.create_folder("a/b", "root"); }, MSG_FOLDER_NAME_SLASHES},
        {"address without a dot after @", [&] { manager.share_with_email(file, "ana@exemplo", "reader"); },
         MSG_EMAIL_INVALID},
        {"address with two @", [&] { manager.share_with_email(file, "a@b@c.com", "reader"); }, MSG_EMAIL_INVALID},
        {"address with a blank inside", [&] { manager.share_with_email(file, "a b@c.com", "reader"); },
         MSG_EMAIL_INVALID},
        {"address ending in the dot", [&] { manager.share_with_email(file, "a@c.", "reader"); }, MSG_EMAIL_INVALID},
        {"role commenter", [&] { manager.share_with_email(file, "ana@exemplo.com", "commenter"); }, MSG_ROLE_INVALID},
        {"move into itself", [&] { manager.move(folder, folder.file_id); }, MSG_MOVE_INTO_ITSELF},
        {"copy a folder", [&] { manager.copy(folder, "root"); }, MSG_COPY_FOLDER},
        {"upload of a missing path", [&] { manager.upload_paths({home.path("nada")}, "root"); },
         "Arquivo ou pasta não encontrado: " + home.path("nada").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::expect_failure(c.call, c.message);
    }
    // Checked once after the loop, which covers every case: a refused call has neither sent a
    // request nor announced a step.
    EXPECT_TRUE(drive->requests().empty());
    EXPECT_TRUE(statuses.empty());
    // A search for blanks is not an error: it gives an empty list, again without a request or a
    // status text.
    EXPECT_TRUE(manager.search("  \t ").empty());
    EXPECT_TRUE(drive->requests().empty());
    EXPECT_TRUE(statuses.empty());
}

TEST_F(CloudManagerTest, StatusTextsAnnounceEachStep) {
    const std::string id = drive->add_file("nota.txt", "abc");
    const std::string folder = drive->add_folder("Docs");
    // Taken once and used to the end, so it still says "nota.txt" after the rename. The later
    // status texts and the name of the copy follow the entry, not the name now in Drive.
    RemoteEntry file = entry(id);
    manager.list_children("root");
    manager.search("  nota ");
    manager.rename(file, "  nova.txt ");
    EXPECT_EQ(drive->file(id)->value("name", ""), "nova.txt");
    manager.trash(file);
    EXPECT_EQ(manager.trashed().size(), 1u);
    manager.restore(file);
    manager.move(file, folder);
    // The list holds the new folder alone, so a move also takes the item out of its old parent.
    EXPECT_EQ(drive->file(id)->at("parents"), nlohmann::json::array({folder}));
    const auto copy = manager.copy(file, "root");
    EXPECT_EQ(copy.value("name", ""), "Cópia de nota.txt");
    manager.create_folder("  Nova pasta ", "root");
    EXPECT_TRUE(drive->find_path("Nova pasta"));
    manager.shared_with_me();
    // The whole list is compared, so order counts and an extra text fails too: ten manager calls,
    // ten texts. The search term and the new folder's name appear trimmed.
    EXPECT_EQ(statuses, (std::vector<std::string>{
                            "Lendo arquivos da nuvem…", "Procurando por nota…", "Renomeando nota.txt…",
                            "Movendo nota.txt para a lixeira da nuvem…", "Lendo a lixeira…", "Restaurando nota.txt…",
                            "Movendo nota.txt…", "Copiando nota.txt…", "Criando pasta Nova pasta…",
                            "Lendo arquivos compartilhados comigo…"}));
}

TEST_F(CloudManagerTest, AnItemTheAccountCannotShareIsRefusedByAllThreeSharingChanges) {
    drive->add_user({"Bruno Lima", "bruno@example.com", "", ""});
    // Another user owns the file and the only permission listed is a reader's, which does not
    // allow sharing.
    drive_emulator::ItemOptions options;
    options.owner = "bruno@example.com";
    options.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
    const std::string id = drive->add_file("alheio.txt", "x", "", options);
    // Filled by hand with just the ID and the name; the other fields keep their defaults.
    RemoteEntry e;
    e.file_id = id;
    e.name = "alheio.txt";
    testing::expect_failure([&] { manager.create_public_link(e); }, MSG_CANNOT_SHARE);
    testing::expect_failure([&] { manager.share_with_email(e, "carla@example.com"); }, MSG_CANNOT_SHARE);
    testing::expect_failure([&] { manager.remove_public_link(e); }, MSG_CANNOT_SHARE);
    // Neither creating nor even listing permissions was tried, so the refusal comes before that
    // step.
    EXPECT_EQ(drive->count_requests("POST", "/permissions"), 0u);
    EXPECT_EQ(drive->count_requests("GET", "/permissions"), 0u);
}

TEST_F(CloudManagerTest, PublicLinksAreReusedAndOnlyTheItemsOwnLinkIsRemoved) {
    // An existing writer link comes back as it is.
    drive_emulator::ItemOptions writer_link;
    writer_link.permissions = {{{"type", "anyone"}, {"role", "writer"}}};
    const std::string open_id = drive->add_file("aberto.txt", "x", "root", writer_link);
    const ShareLink reused = manager.create_public_link(entry(open_id));
    // The manager reports the link it found instead of making one, and leaves the role at writer
    // rather than lowering it to reader.
    EXPECT_FALSE(reused.created);
    EXPECT_EQ(reused.role, "writer");
    EXPECT_TRUE(reused.permission_id.has_value());
    EXPECT_EQ(drive->count_requests("POST", "/permissions"), 0u);

    // A link inherited from the folder: reused, and not removed on the item.
    drive_emulator::ItemOptions folder_link;
    folder_link.permissions = {{{"type", "anyone"}, {"role", "reader"}}};
    const std::string shared_folder = drive->add_folder("Pública", "root", folder_link);
    // Added without permissions of its own, so the link it has can only come from the folder.
    const std::string inner = drive->add_file("dentro.txt", "x", shared_folder);
    EXPECT_FALSE(manager.create_public_link(entry(inner)).created);
    // The return value counts removed links. Zero is a normal result, not a failure: removing the
    // inherited link would concern the folder, not this item.
    EXPECT_EQ(manager.remove_public_link(entry(inner)), 0);
    EXPECT_EQ(drive->count_requests("DELETE", "/permissions"), 0u);

    // A new link: reader, not discoverable, no e-mail; a person keeps access when it goes.
    const std::string plain = drive->add_file("plano.txt", "x");
    // The address is trimmed and put in lower case before use, as the status text and the stored
    // permission show.
    manager.share_with_email(entry(plain), "  Carla@Example.COM ", "writer");
    EXPECT_EQ(statuses.back(), "Compartilhando plano.txt com carla@example.com…");
    const ShareLink made = manager.create_public_link(entry(plain));
    EXPECT_TRUE(made.created);
    EXPECT_EQ(made.role, "reader");
    EXPECT_FALSE(made.url.empty());
    // One flag for each kind of permission, since the order of the list is not part of the test.
    bool person = false, link = false;
    for (const auto& p : permissions(plain)) {
        if (p.value("type", "") == "user" && p.value("emailAddress", "") == "carla@example.com") {
            person = true;
            EXPECT_EQ(p.value("role", ""), "writer");
        }
        if (p.value("type", "") == "anyone") {
            link = true;
            // The default of true makes a missing field fail: the link has to switch discovery off
            // explicitly.
            EXPECT_EQ(p.value("allowFileDiscovery", true), false);
        }
    }
    EXPECT_TRUE(person && link);
    EXPECT_EQ(manager.remove_public_link(entry(plain)), 1);
    // Both flags start again for a second reading; permissions() asks the emulator each time, so
    // it sees the state after the removal.
    person = link = false;
    for (const auto& p : permissions(plain)) {
        person = person || p.value("emailAddress", "") == "carla@example.com";
        link = link || p.value("type", "") == "anyone";
    }
    EXPECT_TRUE(person);
    EXPECT_FALSE(link);
}

TEST_F(CloudManagerTest, DownloadsNeverReplaceALocalFileAndNumberCollidingSafeNames) {
    const fs::path dest = home.path("Baixados");
    // These two occupy the names the downloads would take, and their old content shows later
    // whether anything was overwritten.
    testing::write_file(dest / "Relatório", "antigo");
    testing::write_file(dest / "Notas.pdf", "antigo");
    const std::string report = drive->add_file("Relatório", "novo");
    // A native document has no bytes of its own and is exported, here as PDF, so it collides with
    // "Notas.pdf" although its name in Drive is just "Notas".
    const std::string notes = drive->add_native("Notas", drive_emulator::DOCUMENT_MIME);
    const std::string folder = drive->add_folder("Proj");
    // Two different names in Drive that become the same local name: both the colon and the
    // question mark turn into an underscore. The second has to be numbered or it would replace the
    // first.
    drive->add_file("a:b", "primeiro", folder);
    drive->add_file("a?b", "segundo", folder);
    const std::string sub = drive->add_folder("sub", folder);
    drive->add_file("c.txt", "c", sub);

    EXPECT_EQ(manager.download(entry(report), dest), std::vector<fs::path>{dest / "Relatório (2)"});
    EXPECT_EQ(manager.download(entry(notes), dest), std::vector<fs::path>{dest / "Notas (2).pdf"});
    EXPECT_EQ(testing::read_file(dest / "Relatório"), "antigo");
    EXPECT_EQ(testing::read_file(dest / "Relatório (2)"), "novo");
    EXPECT_EQ(testing::read_file(dest / "Notas.pdf"), "antigo");

    // Even an empty directory of that name is not merged into: the tree goes to "Proj (2)" and
    // "Proj" stays empty.
    fs::create_directories(dest / "Proj");
    const auto written = manager.download(entry(folder), dest);
    // The gateway lists folders first, then names in natural order.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], dest / "Proj (2)" / "sub" / "c.txt");
    EXPECT_EQ(testing::read_file(dest / "Proj (2)" / "a_b"), "primeiro");
    EXPECT_EQ(testing::read_file(dest / "Proj (2)" / "a_b (2)"), "segundo");
    EXPECT_TRUE(fs::is_empty(dest / "Proj"));
    // The status texts use the path in Drive, so they say "Proj/sub" although the files land under
    // "Proj (2)".
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Lendo Proj/sub…"), statuses.end());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Baixando Proj/sub/c.txt…"), statuses.end());
}

TEST_F(CloudManagerTest, FolderUploadLeavesLinksOutAndFillsSubFoldersBeforeSiblingFiles) {
    const fs::path top = home.path("Envio");
    testing::write_file(top / "b.txt", "b");
    testing::write_file(top / "A.txt", "a");
    testing::write_file(top / "z" / "dentro.txt", "d");
    // An empty folder has no file to bring it along, so it must be created for its own sake.
    fs::create_directories(top / "vazia");
    fs::create_symlink(top / "b.txt", top / "ligação.txt");
    // This link leads back to the top folder, so an upload that followed it would walk in circles.
    fs::create_directory_symlink(top, top / "z" / "laço");

    const auto created = manager.upload_paths({top}, "root");
    std::vector<std::string> names;
    for (const auto& item : created) names.push_back(item.value("name", ""));
    // Each folder comes before its content, as its ID is needed as the parent. "vazia" and "z",
    // with its file, come before "A.txt" and "b.txt", and neither link appears.
    EXPECT_EQ(names, (std::vector<std::string>{"Envio", "vazia", "z", "dentro.txt", "A.txt", "b.txt"}));
    EXPECT_FALSE(drive->find_path("Envio/ligação.txt"));
    EXPECT_FALSE(drive->find_path("Envio/z/laço"));
    EXPECT_EQ(drive->content(*drive->find_path("Envio/z/dentro.txt")), "d");
    EXPECT_EQ(statuses.front(), "Criando pasta Envio…");
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Enviando Envio/z/dentro.txt…"), statuses.end());
    // The file holds a single byte, so its finished transfer reads 1/1. The label is the path from
    // the uploaded folder down, not the full local path.
    EXPECT_NE(std::find(progress.begin(), progress.end(), "Envio/A.txt 1/1"), progress.end());
}

}  // namespace
}  // namespace pelk
