// The Drive client against the in-process emulator: request shapes, results,
// paging, naming, retries, resumable transfers.
#include <gtest/gtest.h>

// Built once the emulator is part of the tree.
#if __has_include("support/emulator_fixture.h")

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <atomic>

#include "auth/credentials_token_source.h"
#include "core/cancel_token.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/md5.h"
#include "drive/drive_names.h"
#include "drive/google_drive_client.h"
#include "drive_emulator/emulator.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;
using drive_emulator::DriveEmulator;
using drive_emulator::FaultRule;
const std::string FOLDER(GOOGLE_FOLDER_MIME);

// The client takes its piece size in these units, so make_client(1) sends and reports in steps of
// 1048576 bytes.
constexpr std::int64_t MIB = 1048576;

// Tokens straight from the emulator; a refresh asks it for a new set.
class EmulatorTokens : public AccessTokenSource {
public:
    // Takes its first token at once, so the emulator must be running before this is built. It
    // keeps only a reference, and the emulator has to outlive it.
    explicit EmulatorTokens(DriveEmulator& emulator) : emulator_(emulator), token_(emulator.issue_tokens().access_token) {}
    std::string access_token() override { return token_; }
    // Counted so that a test can tell one refresh from several.
    void refresh() override {
        ++refreshes;
        token_ = emulator_.issue_tokens().access_token;
    }
    int refreshes = 0;

private:
    DriveEmulator& emulator_;
    std::string token_;
};

// The fixed seed gives the same bytes on each run. Since the bytes vary along the file, a piece
// that is lost, repeated or put at the wrong offset shows when the contents are compared.
std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Counts the requests the client sends, so a test can wait until the
// emulator has logged all of them (it logs after answering).
class CountingTransport : public HttpTransport {
public:
    HttpResponse perform(const HttpRequest& request) override {
        // Counted before sending, so a request whose connection breaks and ends in an exception is
        // included too.
        ++count;
        return inner.perform(request);
    }
    CurlTransport inner;
    std::atomic<std::size_t> count{0};
};

// Gives each test its own emulator, signed-in client and temporary home. Requests go through one
// counting transport, whose count tells log() how many records to wait for, and pauses between
// retries land in `sleeps` instead of being slept.
class DriveClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        tokens = std::make_shared<EmulatorTokens>(emulator);
        client = make_client(1);
    }
    void TearDown() override {
        // The client shares the transport, so it has to go first; as long as it lives, resetting
        // the fixture's pointer would not close the connection.
        client.reset();
        transport.reset();  // closes the kept-alive connection, so the emulator stops at once
    }
    std::unique_ptr<GoogleDriveClient> make_client(int chunk_mb) {
        GoogleDriveClientOptions options;
        // Replaces the real wait, so retry tests run at full speed and can compare the exact
        // pauses the client asked for.
        options.hooks.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        options.transport = transport;
        return std::make_unique<GoogleDriveClient>(tokens, chunk_mb, options);
    }
    // The emulator's log once every request sent so far is in it.
    std::vector<drive_emulator::RequestRecord> log() {
        // The limit keeps a request that is never logged from hanging the test. When it passes,
        // the records so far are returned and the caller's own assertion fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto records = emulator.requests();
        while (records.size() < transport->count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            records = emulator.requests();
        }
        return records;
    }
    // Waits for outstanding records first; one arriving after the clear would be taken for a
    // request of the next step. The count goes back to zero with the log because log() compares
    // the two.
    void clear_log() {
        log();
        emulator.clear_requests();
        transport->count = 0;
    }
    // The wait comes before counting, otherwise the last request might still be missing from the
    // emulator's log.
    std::size_t requests(const std::string& method, const std::string& path_regex) {
        log();
        return emulator.count_requests(method, path_regex);
    }

    testing::TestHome home;
    testing::EmulatorFixture drive;
    // A shorthand bound to the fixture above it. Members are initialised in the order they are
    // declared, so `drive` has to stay before it.
    DriveEmulator& emulator = drive.emulator();
    std::shared_ptr<EmulatorTokens> tokens;
    std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
    std::unique_ptr<GoogleDriveClient> client;
    std::vector<std::chrono::milliseconds> sleeps;
};

// ---- account, root folder ---------------------------------------------------

TEST_F(DriveClientTest, AccountInfoGivesNameEmailPhotoAndQuota) {
    emulator.add_file("a.txt", "12345");
    const auto info = client->account_info();
    EXPECT_EQ(info.at("name"), "Ana Souza");
    EXPECT_EQ(info.at("email"), "ana@example.com");
    EXPECT_EQ(info.at("photo"), "https://lh3.googleusercontent.com/a/emulator-photo");
    EXPECT_EQ(info.at("limit"), "16106127360");
    // The usage is the five bytes of the file just added. Quota figures come back as text, like
    // the other values of this map.
    EXPECT_EQ(info.at("usage"), "5");
}

TEST(DriveClientQuota, UnlimitedStorageReadsAsZero) {
    testing::TestHome home;
    drive_emulator::Options options;
    // No limit at all has to read as "0", so a caller must take zero as unlimited and not as a
    // full account.
    options.quota_limit = std::nullopt;
    testing::EmulatorFixture drive(options);
    GoogleDriveClient client(std::make_shared<EmulatorTokens>(drive.emulator()));
    EXPECT_EQ(client.account_info().at("limit"), "0");
}

TEST_F(DriveClientTest, EnsureRootFolderResolvesDriveRootInAnyCase) {
    // With the flag set, an empty id and an empty name still mean the root. The next two calls
    // reach it by id, which is trimmed and compared without regard to case, and the name beside it
    // is then ignored.
    EXPECT_EQ(client->ensure_root_folder("", "", true), "root");
    EXPECT_EQ(client->ensure_root_folder("  ROOT ", "ignored"), "root");
    EXPECT_EQ(client->ensure_root_folder("Root", ""), "root");
}

TEST_F(DriveClientTest, EnsureRootFolderChecksAConfiguredId) {
    const auto folder = emulator.add_folder("Trabalho");
    const auto file = emulator.add_file("nota.txt", "x");
    drive_emulator::ItemOptions trashed;
    trashed.trashed = true;
    const auto old = emulator.add_folder("Velha", "root", trashed);
    EXPECT_EQ(client->ensure_root_folder(" " + folder + " ", ""), folder);
    // Both ids exist but cannot serve: one is a file, the other a folder in the trash. They end in
    // the same message, whereas an id that Drive does not know comes through below as its own 404.
    for (const auto& bad : {file, old}) {
        try {
            client->ensure_root_folder(bad, "");
            FAIL() << bad;
        } catch (const PelkError& e) {
            EXPECT_STREQ(e.what(), "A pasta remota configurada é inválida ou está na lixeira.");
        }
    }
    try {
        client->ensure_root_folder("doesNotExist", "");
        FAIL();
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 404);
    }
}

TEST_F(DriveClientTest, EnsureRootFolderWithoutIdOrNameFailsBeforeAnyRequest) {
    // The fixture's earlier requests are cleared so that the empty log at the end speaks for this
    // call alone.
    clear_log();
    try {
        client->ensure_root_folder("  ", " \t ");
        FAIL();
    } catch (const PelkError& e) {
        EXPECT_STREQ(e.what(), "Informe a pasta remota ou selecione a raiz do Meu Drive.");
    }
    EXPECT_TRUE(log().empty());
}

TEST_F(DriveClientTest, EnsureRootFolderFindsByExactNameOrCreatesIt) {
    // A quote and a backslash in the name check that it is escaped in the query; unescaped, the
    // quote would end the text early. The name passed later has spaces around it, which are
    // trimmed before the search.
    const auto quoted = emulator.add_folder("Ana's \\ pasta");
    emulator.add_folder("Ana's \\ pasta", "root");  // the first one listed wins
    const auto sub = emulator.add_folder("Sub");
    emulator.add_folder("Nested", sub);
    EXPECT_EQ(client->ensure_root_folder("", " Ana's \\ pasta "), quoted);

    const auto created = client->ensure_root_folder("", "PelkDrive");
    const auto item = emulator.file(created);
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["name"], "PelkDrive");
    EXPECT_EQ((*item)["mimeType"], FOLDER);
    // Asking again must return the folder just made. A client that created one each time would
    // leave a second folder with the same name.
    EXPECT_EQ(client->ensure_root_folder("", "PelkDrive"), created);
    // Only folders directly in the root count.
    EXPECT_NE(client->ensure_root_folder("", "Nested"), emulator.children(sub).front());
}

// The folder was made but its answer was lost: the retry finds it instead of
// making a second one (which a later pass could take for the synced folder).
TEST_F(DriveClientTest, EnsureRootFolderMakesOneFolderWhenTheAnswerIsLost) {
    FaultRule lost;
    lost.method = "POST";
    lost.path = "^/drive/v3/files$";
    lost.drop_after_bytes = 5;  // made, then the connection drops mid-answer
    emulator.add_fault(lost);
    const auto id = client->ensure_root_folder("", "PelkDrive");
    // Counting in the emulator shows what really exists there; the returned id alone would not
    // reveal a second folder.
    int named = 0;
    for (const auto& child : emulator.children("root"))
        if ((*emulator.file(child))["name"] == "PelkDrive") ++named;
    EXPECT_EQ(named, 1);
    EXPECT_EQ((*emulator.file(id))["name"], "PelkDrive");
}

// ---- listings -----------------------------------------------------------------

TEST_F(DriveClientTest, ListChildrenReadsAllPagesFoldersFirstWithPlainNames) {
    const auto parent = emulator.add_folder("Muitos");
    nlohmann::json files = nlohmann::json::array();
    // 2500 files, one folder and one oddly named file make 2502 entries, which arrive in three
    // requests. The client must follow the page tokens to the end to find them all.
    for (int i = 0; i < 2500; ++i) {
        std::string name = "f";
        name.append(std::to_string(i)).append(".txt");
        files.push_back({{"name", name}, {"content", "x"}});
    }
    files.push_back({{"name", "zz pasta"}, {"mimeType", FOLDER}});
    files.push_back({{"name", "a:b?.txt"}, {"content", "y"}});
    emulator.seed_json({{"files", {{{"name", "Muitos2"}, {"mimeType", FOLDER}, {"children", files}}}}});
    const auto id = *emulator.find_path("Muitos2");
    clear_log();
    const auto children = client->list_children(id);
    EXPECT_EQ(children.size(), 2502u);
    EXPECT_EQ(requests("GET", "^/drive/v3/files$"), 3u);
    EXPECT_TRUE(children.front().is_folder);
    // Its name would sort last among the entries, so finding it in front shows that folders are
    // put before files.
    EXPECT_EQ(children.front().name, "zz pasta");
    // Natural order: f2 before f10.
    EXPECT_EQ(children[1].name, "a:b?.txt");
    // Listings keep the name as Drive has it, even with characters a local file cannot carry. Only
    // snapshot() turns names into local ones.
    EXPECT_EQ(children[1].relative_path, "a:b?.txt");
    EXPECT_EQ(children[2].name, "f0.txt");
    // The files f0, f1 and f2 take places 2, 3 and 4. Ordered as plain text, place 4 would be
    // f10.txt.
    EXPECT_EQ(children[4].name, "f2.txt");
    EXPECT_TRUE(client->list_children(parent).empty());
}

TEST_F(DriveClientTest, EntriesCarryTheItemFields) {
    drive_emulator::ItemOptions options;
    options.modified_time = "2024-05-01T10:00:00.000Z";
    const auto folder = emulator.add_folder("Pasta");
    const auto file = emulator.add_file("dados.csv", "a,b\n", folder, options);
    const auto doc = emulator.add_native("Notas", drive_emulator::DOCUMENT_MIME, folder);
    const auto children = client->list_children(folder);
    ASSERT_EQ(children.size(), 2u);
    const auto& csv = children[0];
    EXPECT_EQ(csv.file_id, file);
    EXPECT_EQ(csv.mime_type, (*emulator.file(file))["mimeType"]);
    EXPECT_FALSE(csv.is_folder);
    // The four bytes of "a,b\n", given here as a number although Drive's JSON carries the size as
    // text.
    EXPECT_EQ(csv.size, 4);
    EXPECT_EQ(csv.modified_time, "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(csv.md5, (*emulator.file(file))["md5Checksum"].get<std::string>());
    EXPECT_EQ(csv.parents, std::vector<std::string>{folder});
    EXPECT_FALSE(csv.trashed);
    EXPECT_FALSE(csv.web_view_link.empty());
    const auto& notes = children[1];
    EXPECT_EQ(notes.file_id, doc);
    // A Google document has no stored bytes, so its size is 0 and its MD5 is absent. Code that
    // compares files must not read that absence as a mismatch.
    EXPECT_EQ(notes.size, 0);
    EXPECT_FALSE(notes.md5);
    EXPECT_EQ(notes.name, "Notas");
}

TEST_F(DriveClientTest, SnapshotWalksTheTreeWithSafeNamesExportsAndDisambiguation) {
    const auto root = emulator.add_folder("Sync");
    const auto sub = emulator.add_folder("Sub: pasta", root);
    const auto deep = emulator.add_folder("Fundo", sub);
    // Exported as PDF, this document wants the name "Plano.pdf", which the next file already has.
    // The expected table gives the plain name to the document and the name with the marker to the
    // file.
    const auto plano_doc = emulator.add_native("Plano", drive_emulator::DOCUMENT_MIME, root);
    const auto plano_pdf = emulator.add_file("Plano.pdf", "%PDF", root);
    // The name already ends in the export's extension, so none is added. The sheet below it,
    // without one, gains ".xlsx".
    const auto sheet = emulator.add_native("Orçamento.xlsx", drive_emulator::SPREADSHEET_MIME, root);
    const auto sheet2 = emulator.add_native("Orçamento", drive_emulator::SPREADSHEET_MIME, sub);
    // A form has no export format, so it appears under its bare name.
    const auto form = emulator.add_native("Pesquisa", drive_emulator::FORM_MIME, sub);
    const auto con = emulator.add_file("CON.txt", "c", deep);
    // These two differ only in letter case, and both keep their names: the snapshot does not treat
    // them as a clash.
    const auto upper = emulator.add_file("Caso.txt", "1", deep);
    const auto lower = emulator.add_file("caso.txt", "2", deep);
    drive_emulator::ItemOptions trashed;
    trashed.trashed = true;
    // Items in the trash must not reach the snapshot, so this one is missing from the expected
    // table.
    emulator.add_file("lixo.txt", "t", root, trashed);

    const auto snap = client->snapshot(root);
    // The folder's changed name becomes the start of each path below it, so it is worked out once
    // and used for the whole subtree.
    const std::string sub_path = _safe_sync_name("Sub: pasta", sub);
    const std::map<std::string, std::string> expected = {
        {"Plano.pdf", plano_doc},
        {"Plano (pelk-" + plano_pdf.substr(0, 6) + ").pdf", plano_pdf},
        {"Orçamento.xlsx", sheet},
        {sub_path, sub},
        {sub_path + "/Orçamento.xlsx", sheet2},
        {sub_path + "/Pesquisa", form},
        {sub_path + "/Fundo", deep},
        {sub_path + "/Fundo/_CON (pelk-" + con.substr(0, 6) + ").txt", con},
        {sub_path + "/Fundo/Caso.txt", upper},
        {sub_path + "/Fundo/caso.txt", lower},
    };
    std::map<std::string, std::string> got;
    for (const auto& [path, entry] : snap) {
        got[path] = entry.file_id;
        EXPECT_EQ(entry.relative_path, path);
        // For an item at the top, rfind gives npos, and adding 1 wraps it to 0, so the whole path
        // is compared with the name.
        EXPECT_EQ(path.substr(path.rfind('/') + 1), entry.name);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sub_path, "Sub_ pasta (pelk-" + sub.substr(0, 6) + ")");
    EXPECT_TRUE(snap.at(sub_path).is_folder);
    // The same tree gives the same paths on every pass.
    std::map<std::string, std::string> again;
    // If the marker went to a different item on the next pass, a sync would see two renames that
    // nobody made.
    for (const auto& [path, entry] : client->snapshot(root)) again[path] = entry.file_id;
    EXPECT_EQ(again, expected);
}

TEST_F(DriveClientTest, SearchSharedAndTrashQueries) {
    const auto folder = emulator.add_folder("Docs");
    const auto inside = emulator.add_file("relatório anual.txt", "a", folder);
    const auto outside = emulator.add_file("relatório velho.txt", "b");
    const auto quote = emulator.add_file("it's \\ here.txt", "c");
    drive_emulator::ItemOptions trashed;
    trashed.trashed = true;
    const auto gone = emulator.add_file("relatório apagado.txt", "d", "root", trashed);

    // Comparing sets of ids leaves the order of the results out of these checks.
    auto ids = [](const std::vector<RemoteEntry>& entries) {
        std::set<std::string> out;
        for (const auto& e : entries) out.insert(e.file_id);
        return out;
    };
    // Without a folder the search covers the whole Drive, at any depth. The text is trimmed first,
    // and the trashed item with the same word stays out.
    EXPECT_EQ(ids(client->search_files("  relatório ", std::nullopt)), (std::set<std::string>{inside, outside}));
    EXPECT_EQ(ids(client->search_files("relatório", folder)), (std::set<std::string>{inside}));
    EXPECT_EQ(ids(client->search_files("it's \\", std::nullopt)), (std::set<std::string>{quote}));
    clear_log();
    // Blank text returns an empty list without a request; sent as a query, it could match
    // everything.
    EXPECT_TRUE(client->search_files("   ", std::nullopt).empty());
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(ids(client->list_trashed()), (std::set<std::string>{gone}));

    drive_emulator::User bia{"Bia", "bia@example.com", "", ""};
    emulator.add_user(bia);
    drive_emulator::ItemOptions shared;
    // Owned by the second user and shared with the signed-in one, so it is the one item that
    // belongs in the shared listing.
    shared.owner = "bia@example.com";
    shared.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
    const auto theirs = emulator.add_file("deles.txt", "e", "", shared);
    EXPECT_EQ(ids(client->list_shared_with_me()), (std::set<std::string>{theirs}));
}

// ---- item operations ------------------------------------------------------------

TEST_F(DriveClientTest, FolderRenameMoveCopyTrashRestoreAndDetails) {
    const auto a = emulator.add_folder("A");
    const auto b = emulator.add_folder("B");
    const auto made = client->create_folder("Nova", a);
    EXPECT_EQ(made["name"], "Nova");
    EXPECT_EQ(made["mimeType"], FOLDER);
    EXPECT_EQ(made["parents"], nlohmann::json::array({a}));
    for (const char* key : {"id", "modifiedTime", "trashed", "shared", "webViewLink"}) EXPECT_TRUE(made.contains(key)) << key;

    const auto file = emulator.add_file("x.txt", "conteúdo", a);
    const auto renamed = client->rename_file(file, "y.txt");
    EXPECT_EQ(renamed["name"], "y.txt");
    // A rename leaves the content alone, so the checksum returned must equal the stored one.
    EXPECT_EQ(renamed["md5Checksum"], (*emulator.file(file))["md5Checksum"]);

    const auto moved = client->move_file(file, b);
    EXPECT_EQ(moved["parents"], nlohmann::json::array({b}));
    // Moving an item to the folder it is already in leaves it with that one parent.
    EXPECT_EQ(client->move_file(file, b)["parents"], nlohmann::json::array({b}));

    const auto copy = client->copy_file(file, "z.txt", a);
    EXPECT_NE(copy["id"], file);
    EXPECT_EQ(copy["name"], "z.txt");
    EXPECT_EQ(copy["parents"], nlohmann::json::array({a}));
    EXPECT_EQ(emulator.content(copy["id"].get<std::string>()), "conteúdo");

    client->trash_file(a);
    EXPECT_TRUE((*emulator.file(a))["trashed"].get<bool>());
    // Trashing folder A takes the copy inside it along. The restore is then asked for the folder
    // itself.
    EXPECT_TRUE((*emulator.file(copy["id"].get<std::string>()))["trashed"].get<bool>());
    client->restore_file(a);
    EXPECT_FALSE((*emulator.file(a))["trashed"].get<bool>());

    const auto details = client->get_file_details(file);
    for (const char* key : {"mimeType", "name", "size", "modifiedTime", "md5Checksum", "parents", "webViewLink",
                            "capabilities"})
        EXPECT_TRUE(details.contains(key)) << key;
    // canShare sits one level down in the answer, so it arrives only if the request selects it or
    // the whole of capabilities.
    EXPECT_TRUE(details["capabilities"].contains("canShare"));
}

TEST_F(DriveClientTest, PermissionsAreListedCreatedAndDeleted) {
    const auto file = emulator.add_file("compartilhar.txt", "s");
    // The answer's id is kept because deleting a permission takes that id, not a type or an
    // address.
    const auto link = client->create_permission(file, {{"type", "anyone"}, {"role", "reader"}});
    EXPECT_EQ(link["role"], "reader");
    const auto person =
        client->create_permission(file, {{"type", "user"}, {"role", "writer"}, {"emailAddress", "bia@example.com"}});
    EXPECT_EQ(person["role"], "writer");
    auto listed = client->list_permissions(file);
    std::set<std::string> types;
    for (const auto& p : listed) {
        types.insert(p["type"].get<std::string>());
        EXPECT_TRUE(p.contains("id"));
        EXPECT_TRUE(p.contains("role"));
    }
    EXPECT_TRUE(types.count("anyone"));
    EXPECT_TRUE(types.count("user"));
    client->delete_permission(file, link["id"].get<std::string>());
    for (const auto& p : client->list_permissions(file)) EXPECT_NE(p["id"], link["id"]);
}

// ---- failures and retries ---------------------------------------------------------

TEST_F(DriveClientTest, TransientFaultsAreRetriedThenSucceed) {
    const auto folder = emulator.add_folder("P");
    // Status alone does not decide: the two 403 answers are retried because of their rate-limit
    // reasons. A 403 with another reason ends a request at once, as the test of failed downloads
    // shows with cannotDownloadAbusiveFile.
    const std::vector<std::pair<int, std::string>> faults = {
        {500, ""}, {503, ""}, {429, ""}, {403, "userRateLimitExceeded"}, {403, "rateLimitExceeded"}};
    for (const auto& [status, reason] : faults) {
        FaultRule rule;
        rule.method = "GET";
        rule.path = "^/drive/v3/files$";
        rule.status = status;
        rule.reason = reason;
        emulator.add_fault(rule);
    }
    FaultRule drop;
    drop.method = "GET";
    drop.path = "^/drive/v3/files$";
    drop.drop_after_bytes = 10;
    drop.skip = 5;
    emulator.add_fault(drop);
    sleeps.clear();
    EXPECT_TRUE(client->list_children(folder).empty());
    EXPECT_EQ(sleeps.size(), 5u);
}

TEST_F(DriveClientTest, RetryAfterIsHonoured) {
    FaultRule rule;
    rule.path = "^/drive/v3/about$";
    rule.status = 429;
    rule.retry_after = 9;
    emulator.add_fault(rule);
    client->account_info();
    // The server's 9 seconds replace the client's own delay. The exact list also shows that there
    // was a single pause.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(9000)});
}

TEST_F(DriveClientTest, PermanentAndExhaustedFailuresCarryGooglesMessage) {
    try {
        // An unknown id is permanent, so the error comes back with Drive's status, reason and
        // message for the caller to show.
        client->rename_file("nope", "x");
        FAIL();
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.reason(), "notFound");
        EXPECT_NE(std::string(e.what()).find("File not found"), std::string::npos);
    }
    FaultRule rule;
    rule.path = "^/drive/v3/about$";
    rule.status = 503;
    rule.message = "Serviço indisponível";
    // Keeps the rule in force for every matching request, so the client has to give up by itself.
    rule.times = -1;
    emulator.add_fault(rule);
    clear_log();
    try {
        client->account_info();
        FAIL();
    } catch (const DriveApiError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_STREQ(e.what(), "Serviço indisponível");
    }
    // The first try and five retries. A change to the retry limit has to change this number.
    EXPECT_EQ(requests("GET", "^/drive/v3/about$"), 6u);
}

TEST_F(DriveClientTest, ExpiredAccessTokenIsRefreshedOnce) {
    emulator.expire_access_tokens();
    client->account_info();
    // The refused call is repeated with the new token and succeeds, since an exception would fail
    // the test. A second refresh would mean the new token was not used.
    EXPECT_EQ(tokens->refreshes, 1);
}

TEST_F(DriveClientTest, RevokedAuthorisationFailsWithAnAuthenticationError) {
    // By the local clock the token is good for another hour, so the revocation can be learnt only
    // from the server's answers.
    const Credentials credentials = drive.credentials(Credentials::Clock::now() + std::chrono::hours(1));
    GoogleDriveClient signed_in(std::make_shared<CredentialsTokenSource>(credentials), 1);
    EXPECT_EQ(signed_in.account_info().at("email"), "ana@example.com");
    emulator.revoke_all_tokens();
    EXPECT_THROW(signed_in.account_info(), AuthenticationRequired);
}

// ---- uploads -----------------------------------------------------------------------

std::vector<std::int64_t> session_puts_bytes(const std::vector<drive_emulator::RequestRecord>& log, bool only_answered) {
    // Collects the body size of each PUT to an upload path, in order. With only_answered, just
    // those answered 308 (more is expected), 200 or 201 count, which leaves out a piece whose
    // connection broke before an answer.
    std::vector<std::int64_t> out;
    for (const auto& r : log)
        if (r.method == "PUT" && r.path.rfind("/upload/drive/v3/files", 0) == 0 &&
            (!only_answered || r.status == 308 || r.status == 200 || r.status == 201))
            out.push_back(r.bytes_in);
    return out;
}

TEST_F(DriveClientTest, UploadSendsPiecesReportsProgressAndReturnsTheItem) {
    const auto folder = emulator.add_folder("Destino");
    // Three full pieces and a remainder of 1000 bytes. Progress must be reported after each piece
    // with the running total, and the last report equals the file's size.
    const auto content = random_bytes(static_cast<std::size_t>(3 * MIB + 1000));
    const auto path = home.path("grande.PDF");
    testing::write_file(path, content);
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    const auto item = client->upload_file(path, "grande.PDF", folder,
                                          [&](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); });
    const std::int64_t total = static_cast<std::int64_t>(content.size());
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {MIB, total}, {2 * MIB, total}, {3 * MIB, total}, {total, total}}));
    EXPECT_EQ(item["name"], "grande.PDF");
    EXPECT_EQ(item["size"], std::to_string(total));
    EXPECT_EQ(item["parents"], nlohmann::json::array({folder}));
    // The type is worked out from the name without regard to case, here from ".PDF".
    EXPECT_EQ(item["mimeType"], "application/pdf");
    for (const char* key : {"id", "md5Checksum", "modifiedTime"}) EXPECT_TRUE(item.contains(key)) << key;
    EXPECT_EQ(emulator.content(item["id"].get<std::string>()), content);
    EXPECT_EQ(session_puts_bytes(log(), false),
              (std::vector<std::int64_t>{MIB, MIB, MIB, 1000}));
}

TEST_F(DriveClientTest, SmallAndEmptyFilesReportOnlyTheEnd) {
    // The empty file is the edge case: it has no piece to send, yet it must create an item and
    // report the end once, as {0, 0}.
    for (const std::string& content : {std::string("pouco"), std::string()}) {
        const auto path = home.path("f.txt");
        testing::write_file(path, content);
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        const auto item = client->upload_file(path, "f.txt", "root",
                                              [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
        const auto n = static_cast<std::int64_t>(content.size());
        EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{n, n}}));
        EXPECT_EQ(item["size"], std::to_string(n));
        EXPECT_EQ(item["mimeType"], "text/plain");
        EXPECT_EQ(emulator.content(item["id"].get<std::string>()), content);
    }
}

TEST_F(DriveClientTest, UpdateReplacesContentAndName) {
    const auto file = emulator.add_file("antigo.txt", "velho");
    const auto path = home.path("novo.txt");
    testing::write_file(path, "conteúdo novo");
    const auto item = client->update_file(file, path, "novo.txt");
    // The id has to stay the same, because an update that made a new item would break links and
    // stored ids that refer to the old one.
    EXPECT_EQ(item["id"], file);
    EXPECT_EQ(item["name"], "novo.txt");
    EXPECT_EQ(emulator.content(file), "conteúdo novo");
    EXPECT_EQ(item["md5Checksum"], (*emulator.file(file))["md5Checksum"]);
}

TEST_F(DriveClientTest, UploadThatLosesAPieceResumesAndSendsEachByteOnce) {
    const auto content = random_bytes(static_cast<std::size_t>(3 * MIB + 5));
    const auto path = home.path("perdido.bin");
    testing::write_file(path, content);
    FaultRule drop;  // the second piece's connection breaks part-way; the server keeps none of it
    drop.method = "PUT";
    drop.path = "^/upload/drive/v3/files";
    drop.drop_after_bytes = 300000;
    // Lets the first piece through, so the break comes when the session already holds 1048576
    // bytes. The client must go on from there.
    drop.skip = 1;
    emulator.add_fault(drop);
    const auto item = client->upload_file(path, "perdido.bin", "root");
    EXPECT_EQ(emulator.content(item["id"].get<std::string>()), content);
    auto sent = session_puts_bytes(log(), true);
    // The broken piece got no answer and is left out of the sum. What remains has to add up to the
    // file's size, with no answered byte sent twice.
    EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), std::int64_t{0}), static_cast<std::int64_t>(content.size()));
    // A single session shows that the upload was resumed; starting over would have opened a second
    // one.
    EXPECT_EQ(emulator.upload_sessions(), 1u);
}

TEST_F(DriveClientTest, UploadResumesFromWhatTheSessionHolds) {
    const auto content = random_bytes(static_cast<std::size_t>(2 * MIB + 77));
    const auto path = home.path("curto.bin");
    testing::write_file(path, content);
    FaultRule shorter;  // the first piece is answered with a shorter range
    shorter.method = "PUT";
    shorter.path = "^/upload/drive/v3/files";
    // The server admits to 100000 bytes of a 1048576-byte piece. The next piece has to start at
    // offset 100000, where the server stands, and not where the client stopped sending. The 948576
    // bytes in between are what the sum below adds to the file's size.
    shorter.short_range_keep = 100000;
    emulator.add_fault(shorter);
    const auto item = client->upload_file(path, "curto.bin", "root");
    EXPECT_EQ(emulator.content(item["id"].get<std::string>()), content);
    auto sent = session_puts_bytes(log(), true);
    // Only the bytes the server did not keep go twice.
    EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), std::int64_t{0}),
              static_cast<std::int64_t>(content.size()) + (MIB - 100000));
}

TEST_F(DriveClientTest, DeadUploadSessionStartsOver) {
    const auto content = random_bytes(static_cast<std::size_t>(2 * MIB + 3));
    const auto path = home.path("sessao.bin");
    testing::write_file(path, content);
    int pieces = 0;
    const auto item = client->upload_file(path, "sessao.bin", "root", [&](std::int64_t, std::int64_t) {
        // Ends the session after the first piece, once only; doing it on each report would kill
        // the new session as well. The client then has to open a second one, hence two POSTs, and
        // send the file from the start.
        if (++pieces == 1) emulator.expire_upload_sessions();
    });
    EXPECT_EQ(emulator.content(item["id"].get<std::string>()), content);
    EXPECT_EQ(requests("POST", "^/upload/drive/v3/files$"), 2u);
}

TEST_F(DriveClientTest, ProgressCallbackThatRaisesStopsTheUpload) {
    const auto content = random_bytes(static_cast<std::size_t>(5 * MIB));
    const auto path = home.path("parar.bin");
    testing::write_file(path, content);
    int calls = 0;
    EXPECT_THROW(client->upload_file(path, "parar.bin", "root",
                                     [&](std::int64_t, std::int64_t) {
                                         // The exception leaves through upload_file unchanged. It
                                         // is thrown after the third of five pieces, so three PUTs
                                         // are logged and no item appears, because the session was
                                         // not completed.
                                         if (++calls == 3) throw TransferInterrupted("pausado");
                                     }),
                 TransferInterrupted);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(session_puts_bytes(log(), false).size(), 3u);
    EXPECT_FALSE(emulator.find_path("parar.bin"));
}

// ---- downloads ---------------------------------------------------------------------

RemoteEntry entry_of(DriveEmulator& emulator, const std::string& id) {
    // Builds the entry from the emulator's own item, without a request, so it adds nothing to the
    // log that the tests count. The id must exist, since the optional is read without a test.
    return GoogleDriveClient::_entry_from_item(*emulator.file(id));
}

TEST_F(DriveClientTest, DownloadStreamsPiecesWithProgressAndNeverReplacesAFile) {
    const auto content = random_bytes(static_cast<std::size_t>(2 * MIB + 10));
    const auto id = emulator.add_file("dados.bin", content);
    const auto target = home.path("sub/pasta/dados.bin");
    // The older file is there before the download starts, so the result has to go to "dados
    // (2).bin" while this one keeps its text.
    testing::write_file(target, "anterior");
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // Returns the path really written, which may differ from the target, together with the hash.
    // Callers have to use that path afterwards.
    const auto [written, hashed] = client->download_file_hashed(
        entry_of(emulator, id), target, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    const std::int64_t total = static_cast<std::int64_t>(content.size());
    // Hashed on the way: the MD5 of the bytes on disk, without reading them again.
    EXPECT_EQ(hashed, md5_file(written));
    // A file already at the target (a user's) is never replaced: the download
    // takes the next free name beside it.
    EXPECT_EQ(written, home.path("sub/pasta/dados (2).bin"));
    EXPECT_EQ(testing::read_file(written), content);
    EXPECT_EQ(testing::read_file(target), "anterior");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    EXPECT_FALSE(fs::exists(written.string() + ".part"));
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{MIB, total}, {2 * MIB, total}, {total, total}}));
    // One request for the whole content, however many pieces it reports.
    EXPECT_EQ(requests("GET", "^/drive/v3/files/" + id + "$"), 1u);
}

// A connection lost mid-stream goes on with a Range from the bytes on disk:
// no byte is fetched twice, and Drive's MD5 still decides what is kept.
TEST_F(DriveClientTest, DroppedDownloadResumesByRangeAndChecksTheWhole) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> drops;  // bytes each connection delivers before it is cut, in order
        bool wrong_md5;
        std::size_t gets;                 // requests for the content
        std::size_t waits;                // pauses taken through the retry policy
    };
    // A connection that delivered something is continued at once, without a pause. One that
    // delivered nothing made no progress, so it goes through the retry policy and costs one wait.
    // In the last row the wrong checksum brings no further request: two are for the cut stream,
    // and the failure is final.
    const Case cases[] = {
        {"cut once", {400000}, false, 2, 0},
        {"cut twice", {300000, 500000}, false, 3, 0},
        {"cut before any byte", {0}, false, 2, 1},
        {"cut, then a wrong checksum", {400000}, true, 2, 0},
    };
    // 1572864 bytes. In the row cut twice, the connections deliver 300000, 500000 and the
    // remaining 772864.
    const auto content = random_bytes(static_cast<std::size_t>(3 * MIB / 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = emulator.add_file(std::string(c.name) + ".bin", content);
        for (const auto keep : c.drops) {
            FaultRule drop;
            drop.method = "GET";
            drop.path = "^/drive/v3/files/" + id + "$";
            drop.drop_after_bytes = keep;
            emulator.add_fault(drop);  // each rule fires once, in the order added
        }
        auto entry = entry_of(emulator, id);
        // A well-formed checksum that does not belong to the content, so the bytes arrive whole
        // and the comparison at the end is what fails.
        if (c.wrong_md5) entry.md5 = "00000000000000000000000000000000";
        const auto target = home.path(std::string(c.name) + ".bin");
        // The rows share one fixture, so the log and the pauses of the row before must be cleared.
        clear_log();
        sleeps.clear();
        if (c.wrong_md5) {
            EXPECT_THROW(client->download_file(entry, target), PelkError);
            EXPECT_FALSE(fs::exists(target));
        } else {
            const auto downloaded = client->download_file_hashed(entry, target);
            EXPECT_EQ(downloaded.path, target);
            EXPECT_EQ(testing::read_file(target), content);
            EXPECT_EQ(downloaded.md5, md5_file(target));  // the whole, across the connections
        }
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
        std::int64_t out = 0;
        std::size_t gets = 0;
        for (const auto& r : log()) {
            if (r.method != "GET" || r.path != "/drive/v3/files/" + id) continue;
            ++gets;
            out += r.bytes_out;
        }
        EXPECT_EQ(gets, c.gets);
        // The bytes of all the connections together equal the file once, even in the row with the
        // wrong checksum. A restart from zero would make the sum larger.
        EXPECT_EQ(out, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(sleeps.size(), c.waits);
    }
}

TEST_F(DriveClientTest, EmptyFileDownloads) {
    const auto id = emulator.add_file("vazio.txt", "");
    const auto target = home.path("vazio.txt");
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    client->download_file(entry_of(emulator, id), target, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // The total is reported as 1 here, unlike the upload of an empty file, which reports {0, 0}.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}}));
}

TEST_F(DriveClientTest, ChecksumMismatchKeepsTheTarget) {
    const auto id = emulator.add_file("md5.txt", "conteúdo");
    auto entry = entry_of(emulator, id);
    entry.md5 = "00000000000000000000000000000000";
    const auto target = home.path("md5.txt");
    testing::write_file(target, "anterior");
    // The failure has to leave the user's existing file as it was, as the next line checks.
    EXPECT_THROW(client->download_file(entry, target), PelkError);
    EXPECT_EQ(testing::read_file(target), "anterior");
}

TEST_F(DriveClientTest, ExportNamingFollowsTheExportExtension) {
    const auto doc = emulator.add_native("Notas", drive_emulator::DOCUMENT_MIME);
    const auto entry = entry_of(emulator, doc);
    struct Case {
        std::string destination;
        std::string written;
    };
    // ".pdf" is added unless the destination already ends in it in any letter case. "Notas.txt"
    // becomes "Notas.txt.pdf", since its own extension is not the export's.
    for (const Case& c : {Case{"Notas", "Notas.pdf"}, Case{"Notas.pdf", "Notas.pdf"}, Case{"Notas.PDF", "Notas.PDF"},
                          Case{"Notas.txt", "Notas.txt.pdf"}}) {
        // A folder for each case keeps the results apart; in a shared one, the second "Notas.pdf"
        // would be given the next free name.
        const auto dir = home.path("export-" + c.destination);
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
        const auto [written, hashed] = client->download_file_hashed(
            entry, dir / c.destination, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
        EXPECT_EQ(written, dir / c.written) << c.destination;
        EXPECT_EQ(hashed, md5_file(written));
        EXPECT_TRUE(fs::exists(written));
        EXPECT_GT(fs::file_size(written), 0u);
        ASSERT_FALSE(calls.empty());
        // The size of an export is not known beforehand, so the total stays at 1 while the first
        // figure counts the bytes written. A caller cannot work out a percentage from this pair.
        EXPECT_EQ(calls.back().second, 1);
        EXPECT_EQ(calls.back().first, static_cast<std::int64_t>(fs::file_size(written)));
    }
}

TEST_F(DriveClientTest, FormCannotBeExportedAndWritesNoFile) {
    const auto form = emulator.add_native("Pesquisa", drive_emulator::FORM_MIME);
    const auto dir = home.path("forms");
    clear_log();
    try {
        client->download_file(entry_of(emulator, form), dir / "Pesquisa");
        FAIL();
    } catch (const PelkError& e) {
        // The message names the MIME type and is shown as it is. The empty log below tells that
        // the refusal comes before any request.
        EXPECT_STREQ(e.what(), "Formato Google não exportável automaticamente: application/vnd.google-apps.form");
    }
    EXPECT_TRUE(fs::is_empty(dir) || !fs::exists(dir));
    EXPECT_TRUE(log().empty());
}

TEST_F(DriveClientTest, FailedOrCancelledDownloadLeavesNoPartAndKeepsTheOldFile) {
    const auto id = emulator.add_file("falha.bin", random_bytes(static_cast<std::size_t>(4 * MIB)));
    const std::string media = "^/drive/v3/files/" + id + "$";
    FaultRule drop;
    drop.method = "GET";
    drop.path = media;
    // The first connection breaks 5 bytes into the second piece, and the second rule then answers
    // the request for the rest. Both rules are used up by that, so the downloads that follow meet
    // no fault.
    drop.drop_after_bytes = MIB + 5;
    emulator.add_fault(drop);
    FaultRule refuse;
    refuse.method = "GET";
    refuse.path = media;
    refuse.status = 403;
    // With this reason the 403 is final. Were it retried, the next request would succeed and the
    // expected exception would not come.
    refuse.reason = "cannotDownloadAbusiveFile";
    emulator.add_fault(refuse);
    const auto target = home.path("falha.bin");
    testing::write_file(target, "anterior");
    // The stream is cut and its continuation refused.
    EXPECT_THROW(client->download_file(entry_of(emulator, id), target), DriveApiError);
    EXPECT_EQ(testing::read_file(target), "anterior");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    // A progress callback that throws after the first piece (a cancel).
    EXPECT_THROW(client->download_file(entry_of(emulator, id), target,
                                       [](std::int64_t, std::int64_t) { throw OperationCancelled(); }),
                 OperationCancelled);
    EXPECT_EQ(testing::read_file(target), "anterior");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));

    // The task's token cancelled while the stream runs: no further piece arrives.
    auto cancel = std::make_shared<CancelToken>();
    GoogleDriveClientOptions options;
    options.cancel = cancel;
    options.hooks.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    // A client of its own, because the cancel token is handed over with the options when the
    // client is built. It uses the same token source but not the counting transport.
    GoogleDriveClient cancellable(tokens, 1, options);
    std::vector<std::int64_t> pieces;
    EXPECT_THROW(cancellable.download_file(entry_of(emulator, id), target,
                                           [&](std::int64_t done, std::int64_t) {
                                               pieces.push_back(done);
                                               // Cancels from inside the first progress report.
                                               // Unlike the case above, the callback returns
                                               // normally, so it is the client that must notice the
                                               // token before it reports a second piece.
                                               cancel->cancel();
                                           }),
                 OperationCancelled);
    // Exactly one report, of 1048576 bytes out of a 4 MiB file, and then the download ends with
    // OperationCancelled.
    EXPECT_EQ(pieces, std::vector<std::int64_t>{MIB});
    EXPECT_EQ(testing::read_file(target), "anterior");
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

}  // namespace
}  // namespace pelk

#endif
