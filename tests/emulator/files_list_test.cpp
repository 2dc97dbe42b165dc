// files.list: paging, partial responses, the query language and ordering.
#include "conformance.h"

using namespace conformance;

namespace {

// Seeds one small drive and checks what a listing request returns for it. SetUp builds the tree
// directly through drive, and the tests then go over HTTP, comparing names, field sets or error
// bodies. Expected lists depend on the seeded names, owners and trashed state, so adding an item
// to SetUp can change several tables. Tests needing other data add it themselves, mostly inside a
// folder of their own. ShortPages starts its emulator with a lower page cap, to show that a page
// may be shorter than requested.
class FilesList : public EmulatorTest {
protected:
    void SetUp() override {
        // The returned IDs serve as parent arguments further down, so a folder has to be created
        // before its children.
        docs = drive->add_folder("Docs");
        // The one-byte content fixes both the size "1" and the MD5 expected by the field selection
        // test.
        drive->add_file("report.pdf", "r", docs);
        drive->add_file("Report final.txt", "f", docs);
        drive->add_file("HelloWorld.txt", "h", docs);
        // Holds a quote and a backslash, the two characters that a query string must escape.
        drive->add_file("It's a\\b", "q", docs);
        drive->add_native("Plano", drive_emulator::DOCUMENT_MIME, docs);
        old = drive->add_folder("Old", docs);
        drive->add_file("inside-old.txt", "o", old);
        // file2, file10 and File1 differ in digit count and case, so plain and natural ordering
        // give different results.
        drive->add_file("file2", "2", "root");
        drive->add_file("file10", "10", "root");
        drive->add_file("File1", "1", "root");
        drive->add_file("gone.txt", "g", "root", trashed_item());
        drive_emulator::ItemOptions shared;
        // Owned by another account but readable by the signed-in one, which is what makes it match
        // sharedWithMe.
        shared.owner = "bruno@example.com";
        shared.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
        drive->add_file("from-bruno.txt", "b", "", shared);
        drive_emulator::ItemOptions hidden;
        // No permission is given to the signed-in account, so a query for this exact name must
        // come back empty.
        hidden.owner = "carla@example.com";
        drive->add_file("not-mine.txt", "c", "", hidden);
    }
    std::string docs, old;
};

TEST_F(FilesList, DefaultShapeHasKindAndFourFieldsPerFile) {
    auto j = get_json("/drive/v3/files", {{"q", "'" + docs + "' in parents"}});
    EXPECT_EQ(j["kind"], "drive#fileList");
    EXPECT_EQ(j["incompleteSearch"], false);
    // An empty list would let the loop below pass without checking a file.
    ASSERT_FALSE(j["files"].empty());
    for (const auto& f : j["files"]) {
        // Comparing whole key sets catches an extra field as well as a missing one.
        std::set<std::string> keys;
        for (auto it = f.begin(); it != f.end(); ++it) keys.insert(it.key());
        EXPECT_EQ(keys, (std::set<std::string>{"kind", "id", "name", "mimeType"}));
    }
}

TEST_F(FilesList, FieldsSelectExactlyWhatIsAsked) {
    auto j = get_json("/drive/v3/files",
                      {{"q", "name = 'report.pdf'"},
                       {"fields", "files(id,size,md5Checksum,modifiedTime,parents,owners(emailAddress))"}});
    ASSERT_EQ(j["files"].size(), 1u);
    const auto& f = j["files"][0];
    // The selector names files(...) alone, so even the default top-level kind is dropped.
    EXPECT_FALSE(j.contains("kind"));
    EXPECT_FALSE(f.contains("name"));
    EXPECT_EQ(f["size"], "1");  // 64-bit numbers as strings
    EXPECT_EQ(f["md5Checksum"], "4b43b0aee35624cd95b910189b3dc231");
    EXPECT_EQ(f["parents"], Json::array({docs}));
    // The nested selector trims the owner object down to its address.
    EXPECT_EQ(f["owners"], Json::parse(R"([{"emailAddress":"ana@example.com"}])"));
    EXPECT_TRUE(std::regex_match(f["modifiedTime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(FilesList, BadFieldSelectorsAre400InvalidParameter) {
    // In order: a misspelt field, a file field used at the top level, an unclosed bracket, a
    // sub-selection on a plain string, and empty list entries.
    for (std::string fields : {"files(id,nmae)", "id", "files(id", "files(name(x))", "nextPageToken,,"}) {
        auto r = get("/drive/v3/files", {{"fields", fields}});
        // A Result without a response must not be dereferenced, hence ASSERT before the status is
        // read.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << fields;
        EXPECT_EQ(reason_of(r), "invalidParameter") << fields;
        EXPECT_EQ(body_json(r)["error"]["errors"][0]["location"], "fields");
    }
}

TEST_F(FilesList, QueryTable) {
    struct Case {
        std::string q;
        std::vector<std::string> want;  // sorted
    };
    // "contains" on names matches from the start of a word and ignores case: 'Hello' finds
    // HelloWorld.txt but 'World' does not, while 'report' finds both report files. In the escaping
    // case the server receives 'It\'s a\\b', which stands for It's a\b. "not" covers just the term
    // after it; negating the whole rest of that query would let gone.txt in beside Docs.
    std::vector<Case> cases = {
        {"'" + docs + "' in parents and trashed = false",
         {"HelloWorld.txt", "It's a\\b", "Old", "Plano", "Report final.txt", "report.pdf"}},
        {"name = 'It\\'s a\\\\b'", {"It's a\\b"}},
        {"name contains 'Hello' and trashed = false", {"HelloWorld.txt"}},
        {"name contains 'World'", {}},
        {"name contains 'final'", {"Report final.txt"}},
        {"name contains 'report' and '" + docs + "' in parents", {"Report final.txt", "report.pdf"}},
        {"mimeType = 'application/vnd.google-apps.folder'", {"Docs", "Old"}},
        {"mimeType != 'application/vnd.google-apps.folder' and '" + old + "' in parents", {"inside-old.txt"}},
        {"sharedWithMe", {"from-bruno.txt"}},
        {"sharedWithMe = true and trashed = false", {"from-bruno.txt"}},
        {"trashed = true", {"gone.txt"}},
        {"'root' in parents and (name = 'file2' or name = 'file10')", {"file10", "file2"}},
        {"'root' in parents and not name contains 'file' and trashed = false", {"Docs"}},
        {"name = 'not-mine.txt'", {}},
        {"'bruno@example.com' in owners", {"from-bruno.txt"}},
    };
    for (const auto& c : cases) {
        // No order is requested, so both sides are sorted before they are compared.
        auto got = names(c.q);
        std::sort(got.begin(), got.end());
        auto want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.q;
    }
}

TEST_F(FilesList, MalformedQueriesAre400InvalidOnQ) {
    // The size query is well formed but names a field that cannot be searched; the others break
    // the grammar, the operator set or the boolean value.
    for (std::string q : {"name =", "name = 'x", "'x' in", "trashed = maybe", "(name = 'a'", "name = 'a' and",
                          "size > 3", "name ~ 'a'"}) {
        auto r = get("/drive/v3/files", {{"q", q}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << q;
        EXPECT_EQ(reason_of(r), "invalid") << q;
        EXPECT_EQ(body_json(r)["error"]["errors"][0]["location"], "q") << q;
    }
}

TEST_F(FilesList, OrderByTable) {
    struct Case {
        std::string order;
        std::vector<std::string> want;
    };
    std::string q = "'root' in parents and trashed = false";
    // Natural order reads digits as a number, so file2 comes before file10, while plain name order
    // puts file10 first because '1' sorts before '2'. Without a folder key, Docs is placed by its
    // name alone and ends up last in descending order.
    std::vector<Case> cases = {
        {"folder,name_natural", {"Docs", "File1", "file2", "file10"}},
        {"folder,name", {"Docs", "File1", "file10", "file2"}},
        {"folder desc,name_natural", {"File1", "file2", "file10", "Docs"}},
        {"name_natural desc", {"file10", "file2", "File1", "Docs"}},
    };
    // The result is left unsorted here, since its order is what is being tested.
    for (const auto& c : cases) EXPECT_EQ(names(q, c.order), c.want) << c.order;
    auto r = get("/drive/v3/files", {{"orderBy", "size"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(FilesList, FullTextResultsCannotBeSorted) {
    drive->add_file("relatorio.txt", "x");
    struct Case {
        std::string q, order;
        int status;
    };
    // A fullText term rules out orderBy even when it is negated or nested in brackets. The error
    // then points at orderBy, not at q.
    const std::vector<Case> cases = {
        {"fullText contains 'relatorio'", "", 200},
        {"name contains 'relatorio'", "name", 200},
        {"fullText contains 'relatorio'", "name", 400},
        {"trashed = false and not fullText contains 'x'", "modifiedTime desc", 400},
        {"name = 'a' or (trashed = false and fullText contains 'x')", "folder", 400},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> p = {{"q", c.q}};
        // An empty order means that the parameter is left out, not sent empty.
        if (!c.order.empty()) p["orderBy"] = c.order;
        auto r = get("/drive/v3/files", p);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.q << " / " << c.order;
        if (c.status == 400) {
            EXPECT_EQ(reason_of(r), "invalid");
            EXPECT_EQ(body_json(r)["error"]["errors"][0]["location"], "orderBy");
        }
    }
}

TEST_F(FilesList, ModifiedTimeDescPutsNewestFirst) {
    auto folder = drive->add_folder("Times");
    drive->add_file("old", "", folder, modified_at("2020-01-01T00:00:00.000Z"));
    drive->add_file("new", "", folder, modified_at("2024-01-01T00:00:00Z"));
    // The offset makes this 10:00 UTC. Items are added as old, new, mid, so neither insertion
    // order nor its reverse gives the expected list.
    drive->add_file("mid", "", folder, modified_at("2022-06-01T12:00:00+02:00"));
    EXPECT_EQ(names("'" + folder + "' in parents", "modifiedTime desc"), (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(FilesList, TrashingAFolderHidesItsDescendants) {
    auto r = send("PATCH", "/drive/v3/files/" + old, {{"fields", "trashed"}}, {{"trashed", true}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    // The child was not patched itself; it counts as trashed through its folder.
    EXPECT_TRUE(names("'" + old + "' in parents and trashed = false").empty());
    auto trashed = names("trashed = true");
    std::sort(trashed.begin(), trashed.end());
    EXPECT_EQ(trashed, (std::vector<std::string>{"Old", "gone.txt", "inside-old.txt"}));
    // Without a trashed term, trashed items are listed too.
    EXPECT_EQ(names("'" + old + "' in parents"), std::vector<std::string>{"inside-old.txt"});
}

TEST_F(FilesList, PagesOfAThousandWithNextPageTokenUntilTheLast) {
    auto big = drive->add_folder("Big");
    for (int i = 0; i < 2500; ++i) drive->add_file("f" + std::to_string(i), "", big);
    // nextPageToken has to be among the fields, otherwise the loop would stop after the first
    // page.
    std::map<std::string, std::string> p = {{"q", "'" + big + "' in parents"},
                                            {"pageSize", "1000"},
                                            {"fields", "nextPageToken,files(id)"}};
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    // The bound ends the test if the server keeps handing out tokens.
    for (int i = 0; i < 10; ++i) {
        auto j = get_json("/drive/v3/files", p);
        sizes.push_back(j["files"].size());
        for (const auto& f : j["files"]) seen.insert(f["id"]);
        if (!j.contains("nextPageToken")) break;
        p["pageToken"] = j["nextPageToken"];
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500}));
    // The page sizes add up to 2500, so 2500 distinct IDs mean that no item was repeated or
    // skipped.
    EXPECT_EQ(seen.size(), 2500u);
}

TEST_F(FilesList, PageSizeAndPageTokenAreChecked) {
    // 0 and 1001 lie just outside the accepted range of 1 to 1000.
    for (std::string size : {"0", "1001", "abc"}) {
        auto r = get("/drive/v3/files", {{"pageSize", size}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << size;
        EXPECT_EQ(body_json(r)["error"]["errors"][0]["location"], "pageSize");
    }
    auto r = get("/drive/v3/files", {{"pageToken", "not-a-token"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(reason_of(r), "invalid");
    EXPECT_EQ(body_json(r)["error"]["errors"][0]["location"], "pageToken");
}

TEST_F(FilesList, DuplicateNamesAndAnyCharacterAreKept) {
    auto f = drive->add_folder("Dup");
    drive->add_file("same", "1", f);
    drive->add_file("same", "2", f);
    // The slash, the colon and the final dot must come back unchanged, though some file systems
    // refuse them in names.
    drive->add_file("a/b:c.", "3", f);
    auto got = names("'" + f + "' in parents");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a/b:c.", "same", "same"}));
}

class ShortPages : public EmulatorTest {
protected:
    // options() is static because it runs before the base class is constructed.
    ShortPages() : EmulatorTest(options()) {}
    static drive_emulator::Options options() {
        drive_emulator::Options o;
        o.max_page_size = 7;
        return o;
    }
};

TEST_F(ShortPages, ShortPagesStillReachEveryItem) {
    for (int i = 0; i < 20; ++i) drive->add_file("n" + std::to_string(i), "");
    // The request asks for 1000, but the cap of 7 splits the 20 items into pages of 7, 7 and 6. A
    // client must therefore follow the token and not take a short page for the last one.
    std::map<std::string, std::string> p = {{"pageSize", "1000"}, {"fields", "nextPageToken,files(id)"}};
    std::size_t pages = 0, total = 0;
    for (int i = 0; i < 20; ++i) {
        auto j = get_json("/drive/v3/files", p);
        ++pages;
        total += j["files"].size();
        EXPECT_LE(j["files"].size(), 7u);
        if (!j.contains("nextPageToken")) break;
        p["pageToken"] = j["nextPageToken"];
    }
    EXPECT_EQ(total, 20u);
    EXPECT_EQ(pages, 3u);
}

}  // namespace
