// files.get (metadata and media), create, update, copy, delete and export.
#include "conformance.h"

using namespace conformance;

namespace {

// Exercises single-file requests from lookup to deletion. The fixture adds nothing to
// EmulatorTest, so tests create the items they need through drive, send the request over HTTP with
// get or send, and check the status, the error reason and the JSON or bytes returned. Some then
// ask drive directly whether the stored state really changed. Where one endpoint has many
// outcomes, a table holds the inputs beside the expected result, and the input is streamed into
// the failure message to identify the row.
class Files : public EmulatorTest {};

TEST_F(Files, GetUnknownIdIs404NotFoundOnFileId) {
    auto r = get("/drive/v3/files/1doesNotExist");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(reason_of(r), "notFound");
    auto j = body_json(r);
    // The message quotes the requested ID and ends with a full stop, so the text is compared
    // exactly.
    EXPECT_EQ(j["error"]["message"], "File not found: 1doesNotExist.");
    EXPECT_EQ(j["error"]["errors"][0]["location"], "fileId");
    EXPECT_EQ(j["error"]["errors"][0]["locationType"], "parameter");
}

TEST_F(Files, RootAliasResolvesToTheRealRoot) {
    auto j = get_json("/drive/v3/files/root", {{"fields", "id,name,mimeType,trashed,parents"}});
    EXPECT_EQ(j["id"], drive->root_id());
    EXPECT_EQ(j["mimeType"], "application/vnd.google-apps.folder");
    EXPECT_EQ(j["trashed"], false);
    // The root has no parent, and the field is omitted although it was requested, not returned as
    // an empty array.
    EXPECT_FALSE(j.contains("parents"));
    // "root" is an alias accepted in requests; responses carry the real ID, so code that compares
    // parents has to resolve the alias first.
    EXPECT_NE(drive->root_id(), "root");
}

TEST_F(Files, IdsLookLikeDriveIds) {
    auto id = drive->add_file("a.txt", "x");
    // regex_match covers the whole string: at least 25 characters, limited to letters, digits,
    // underscore and hyphen.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{25,}"))) << id;
}

TEST_F(Files, MediaRangeTable) {
    auto id = drive->add_file("digits.txt", "0123456789");
    auto empty = drive->add_file("empty.bin", "");
    struct Case {
        std::string file, range;
        int status;
        std::string body, content_range;
    };
    std::vector<Case> cases = {
        {id, "", 200, "0123456789", ""},
        {id, "bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {id, "bytes=7-", 206, "789", "bytes 7-9/10"},
        {id, "bytes=-3", 206, "789", "bytes 7-9/10"},
        {id, "bytes=8-100", 206, "89", "bytes 8-9/10"},
        {id, "bytes=10-", 416, "", "bytes */10"},
        {empty, "bytes=0-", 416, "", "bytes */0"},
        {empty, "", 200, "", ""},
    };
    for (const auto& c : cases) {
        httplib::Headers h;
        // Rows without a range send no header at all, which is what leads to 200 instead of 206.
        if (!c.range.empty()) h.insert({"Range", c.range});
        auto r = get("/drive/v3/files/" + c.file, {{"alt", "media"}}, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.range;
        // A 416 answer may carry an error body, so the content is not compared for it.
        if (c.status != 416) {
            EXPECT_EQ(r->body, c.body) << c.range;
        }
        // A missing header reads as an empty string, so this also checks that full answers have no
        // Content-Range.
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        if (c.status == 200) {
            // Neither file was given a type when it was added, yet the text file and the .bin file
            // are expected to differ.
            EXPECT_EQ(r->get_header_value("Content-Type"), c.file == id ? "text/plain" : "application/octet-stream");
        }
    }
}

TEST_F(Files, NativeDocumentsAreNotDownloadable) {
    auto doc = drive->add_native("Plano", drive_emulator::DOCUMENT_MIME);
    auto r = get("/drive/v3/files/" + doc, {{"alt", "media"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(reason_of(r), "fileNotDownloadable");
    auto j = body_json(r);
    EXPECT_EQ(j["error"]["message"],
              "Only files with binary content can be downloaded. Use Export with Docs Editors files.");
    EXPECT_EQ(j["error"]["errors"][0]["location"], "alt");
    // Asking for a field that the item lacks is not an error; the checksum is simply absent from
    // the answer. exportLinks is what a client can use in its place.
    auto meta = get_json("/drive/v3/files/" + doc, {{"fields", "md5Checksum,size,exportLinks"}});
    EXPECT_FALSE(meta.contains("md5Checksum"));
    EXPECT_TRUE(meta.contains("exportLinks"));
}

TEST_F(Files, ExportTable) {
    struct Case {
        std::string mime, target, magic;
    };
    // The start of the body shows that the format is real: Office files are ZIP archives and begin
    // with PK. In the PNG row the hex escape ends after 89, because P is not a hex digit.
    std::vector<Case> cases = {
        {drive_emulator::DOCUMENT_MIME, "application/pdf", "%PDF"},
        {drive_emulator::SPREADSHEET_MIME, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "PK"},
        {drive_emulator::PRESENTATION_MIME,
         "application/vnd.openxmlformats-officedocument.presentationml.presentation", "PK"},
        {drive_emulator::DRAWING_MIME, "image/png", "\x89PNG"},
    };
    for (const auto& c : cases) {
        auto id = drive->add_native("Doc", c.mime);
        auto r1 = get("/drive/v3/files/" + id + "/export", {{"mimeType", c.target}});
        // The same export is requested twice so that the two bodies can be compared byte for byte.
        auto r2 = get("/drive/v3/files/" + id + "/export", {{"mimeType", c.target}});
        ASSERT_TRUE(r1 && r2);
        EXPECT_EQ(r1->status, 200) << c.target;
        EXPECT_EQ(r1->get_header_value("Content-Type"), c.target);
        // rfind with position 0 can match at the start alone, which makes it a prefix test.
        EXPECT_EQ(r1->body.rfind(c.magic, 0), 0u) << c.target;
        EXPECT_EQ(r1->body, r2->body) << "exports are deterministic";
    }
}

TEST_F(Files, ExportErrors) {
    auto blob = drive->add_file("a.txt", "x");
    auto form = drive->add_native("Form", drive_emulator::FORM_MIME);
    auto doc = drive->add_native("Doc", drive_emulator::DOCUMENT_MIME);
    // 11 * 1024 * 1024 is 11,534,336 bytes, above Drive's 10 MB limit for exports.
    auto huge = drive->add_native("Huge", drive_emulator::DOCUMENT_MIME, "root", with_export_size(11 * 1024 * 1024));
    auto sized = drive->add_native("Sized", drive_emulator::DOCUMENT_MIME, "root", with_export_size(5000));
    struct Case {
        std::string id, target;
        int status;
        std::string reason;
    };
    // A plain file and a form cannot be exported at all and give 403. A document can be, so an
    // unsuitable target type is a bad request instead.
    std::vector<Case> cases = {
        {blob, "application/pdf", 403, "fileNotExportable"},
        {form, "application/pdf", 403, "fileNotExportable"},
        {doc, "image/png", 400, "badRequest"},
        {huge, "application/pdf", 403, "exportSizeLimitExceeded"},
    };
    for (const auto& c : cases) {
        auto r = get("/drive/v3/files/" + c.id + "/export", {{"mimeType", c.target}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.reason;
        EXPECT_EQ(reason_of(r), c.reason);
    }
    // Below the limit, the configured size is the exact length of the exported body.
    auto r = get("/drive/v3/files/" + sized + "/export", {{"mimeType", "text/plain"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), 5000u);
}

TEST_F(Files, CreateFolderInRootAndInAParent) {
    auto r = send("POST", "/drive/v3/files", {{"fields", "id,name,mimeType,parents,modifiedTime"}},
                  {{"name", "Photos"}, {"mimeType", "application/vnd.google-apps.folder"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto photos = body_json(r);
    // The request named no parent, so the folder lands in the root and the answer shows the root's
    // real ID.
    EXPECT_EQ(photos["parents"], Json::array({drive->root_id()}));
    auto r2 = send("POST", "/drive/v3/files", {{"fields", "id,parents"}},
                   {{"name", "2024"}, {"mimeType", "application/vnd.google-apps.folder"}, {"parents", {photos["id"]}}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(body_json(r2)["parents"], Json::array({photos["id"]}));
    // Looks the path up in the drive itself, so the check does not rest on the response alone.
    EXPECT_TRUE(drive->find_path("Photos/2024"));
}

TEST_F(Files, CreateRefusals) {
    auto file = drive->add_file("a.txt", "x");
    auto folder = drive->add_folder("F");
    struct Case {
        Json body;
        int status;
        std::string reason;
    };
    // An item has a single parent, so two are refused even though both exist. The other rows cover
    // an unknown parent, a parent that is not a folder, and a field that the server computes.
    std::vector<Case> cases = {
        {{{"name", "x"}, {"parents", {folder, drive->root_id()}}}, 403, "cannotAddParent"},
        {{{"name", "x"}, {"parents", {"1nope"}}}, 404, "notFound"},
        {{{"name", "x"}, {"parents", {file}}}, 400, "badRequest"},
        {{{"name", "x"}, {"size", "3"}}, 403, "fieldNotWritable"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/drive/v3/files", {}, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.dump();
        EXPECT_EQ(reason_of(r), c.reason) << c.body.dump();
    }
    // Posted by hand because send takes a Json value, which cannot express malformed text.
    auto bad = http.Post("/drive/v3/files", auth(), "{not json", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(Files, UpdateRenameBumpsModifiedTimeAndVersion) {
    // The old date ensures that the time set by the rename is later, however fast the test runs.
    auto id = drive->add_file("a.txt", "x", "root", modified_at("2020-01-01T00:00:00.000Z"));
    auto before = get_json("/drive/v3/files/" + id, {{"fields", "modifiedTime,version"}});
    auto r = send("PATCH", "/drive/v3/files/" + id, {{"fields", "name,modifiedTime,version"}}, {{"name", "b:c."}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto after = body_json(r);
    EXPECT_EQ(after["name"], "b:c.");
    // Timestamps in one fixed-width UTC format sort as text in time order.
    EXPECT_GT(after["modifiedTime"].get<std::string>(), before["modifiedTime"].get<std::string>());
    // Versions arrive as strings and must be converted first: as text, "10" would sort before "9".
    EXPECT_GT(std::stoll(after["version"].get<std::string>()), std::stoll(before["version"].get<std::string>()));
}

TEST_F(Files, UpdateSetsModifiedTimeWhenAsked) {
    auto id = drive->add_file("a.txt", "x");
    auto r = send("PATCH", "/drive/v3/files/" + id, {{"fields", "modifiedTime"}},
                  {{"modifiedTime", "2024-05-01T10:00:00.000Z"}});
    ASSERT_TRUE(r);
    // A time given in the body is stored as it is, in place of the time of the update.
    EXPECT_EQ(body_json(r)["modifiedTime"], "2024-05-01T10:00:00.000Z");
}

TEST_F(Files, ParentsInUpdateBodyIs403FieldNotWritable) {
    auto id = drive->add_file("a.txt", "x");
    auto folder = drive->add_folder("F");
    // Moving goes through query parameters, so even one valid folder in the body is refused.
    auto r = send("PATCH", "/drive/v3/files/" + id, {}, {{"parents", {folder}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(reason_of(r), "fieldNotWritable");
    EXPECT_EQ(body_json(r)["error"]["message"],
              "The parents field is not directly writable in update requests. Use the addParents and removeParents "
              "parameters instead.");
}

TEST_F(Files, MoveWithAddAndRemoveParents) {
    auto a = drive->add_folder("A");
    auto b = drive->add_folder("B");
    auto id = drive->add_file("f.txt", "x", a);
    // Both changes travel in one request, so the file goes from A to B without ever having two
    // parents or none. The body stays an empty object because the move is described by the
    // parameters.
    auto r = send("PATCH", "/drive/v3/files/" + id,
                  {{"addParents", b}, {"removeParents", a}, {"fields", "parents"}}, Json::object());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body_json(r)["parents"], Json::array({b}));
    // Adding without removing would give two parents.
    auto r2 = send("PATCH", "/drive/v3/files/" + id, {{"addParents", a}}, Json::object());
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 403);
    EXPECT_EQ(reason_of(r2), "cannotAddParent");
    // A folder cannot move below itself.
    auto r3 = send("PATCH", "/drive/v3/files/" + a, {{"addParents", a}, {"removeParents", drive->root_id()}},
                   Json::object());
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 400);
}

TEST_F(Files, TrashAndRestore) {
    auto id = drive->add_file("a.txt", "x");
    auto r = send("PATCH", "/drive/v3/files/" + id, {{"fields", "id,trashed"}}, {{"trashed", true}});
    ASSERT_TRUE(r);
    // Comparing the whole object also shows that nothing beyond the two requested fields is
    // returned.
    EXPECT_EQ(body_json(r), Json({{"id", id}, {"trashed", true}}));
    auto r2 = send("PATCH", "/drive/v3/files/" + id, {{"fields", "id,trashed"}}, {{"trashed", false}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(body_json(r2)["trashed"], false);
}

TEST_F(Files, OnlyTheOwnerTrashesAndReadersCannotWrite) {
    drive_emulator::ItemOptions o;
    o.owner = "bruno@example.com";
    // The signed-in account can edit this file but does not own it.
    o.permissions = {{{"type", "user"}, {"role", "writer"}, {"emailAddress", "ana@example.com"}}};
    auto writable = drive->add_file("w.txt", "x", "", o);
    o.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
    auto readable = drive->add_file("r.txt", "x", "", o);
    auto r1 = send("PATCH", "/drive/v3/files/" + writable, {}, {{"trashed", true}});
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 403);
    EXPECT_EQ(reason_of(r1), "insufficientFilePermissions");
    // The same account may rename the file, so the refusal above concerns trashing and not write
    // access in general.
    auto r2 = send("PATCH", "/drive/v3/files/" + writable, {{"fields", "name"}}, {{"name", "ok"}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 200);
    auto r3 = send("PATCH", "/drive/v3/files/" + readable, {}, {{"name", "no"}});
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->status, 403);
    // Deleting is reserved for the owner too, and a writer gets 403.
    auto r4 = send("DELETE", "/drive/v3/files/" + writable);
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->status, 403);
}

TEST_F(Files, DeleteIs204AndRemovesDescendants) {
    auto folder = drive->add_folder("F");
    auto child = drive->add_file("c.txt", "x", folder);
    auto r = send("DELETE", "/drive/v3/files/" + folder);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(drive->file(folder));
    // The child was not named in the request, yet it goes with its folder. Deletion does not pass
    // through the trash, so repeating it finds nothing and gives 404.
    EXPECT_FALSE(drive->file(child));
    auto again = send("DELETE", "/drive/v3/files/" + folder);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

TEST_F(Files, CopyKeepsContentAndRefusesFolders) {
    auto folder = drive->add_folder("F");
    auto id = drive->add_file("a.txt", "content");
    auto r = send("POST", "/drive/v3/files/" + id + "/copy", {{"fields", "id,name,parents,md5Checksum,size"}},
                  {{"name", "b.txt"}, {"parents", {folder}}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto copy = body_json(r);
    // The copy is a separate item with its own ID, while the checksum and the stored bytes match
    // the source.
    EXPECT_NE(copy["id"], id);
    EXPECT_EQ(copy["name"], "b.txt");
    EXPECT_EQ(copy["parents"], Json::array({folder}));
    EXPECT_EQ(copy["md5Checksum"], "9a0364b9e99bb480dd25e1f0284c8555");
    EXPECT_EQ(drive->content(copy["id"]), "content");
    auto r2 = send("POST", "/drive/v3/files/" + folder + "/copy", {}, Json::object());
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 403);
}

TEST_F(Files, CopyWithoutANameIsCalledCopyOf) {
    auto folder = drive->add_folder("F");
    auto id = drive->add_file("relatório.pdf", "pdf", folder);
    // A null body, an empty object and explicit parents must give the same result: the name gets
    // the prefix "Copy of ", and the copy lands in the source's folder unless told otherwise. The
    // accented name must survive unchanged.
    for (const Json& body : {Json(), Json::object(), Json{{"parents", {folder}}}}) {
        auto r = send("POST", "/drive/v3/files/" + id + "/copy", {{"fields", "name,parents"}}, body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(body_json(r), (Json{{"name", "Copy of relatório.pdf"}, {"parents", {folder}}})) << body.dump();
    }
}

TEST_F(Files, AbusiveFilesNeedAcknowledgement) {
    auto id = drive->add_file("bad.exe", "MZ", "root", abusive_item());
    auto r = get("/drive/v3/files/" + id, {{"alt", "media"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(reason_of(r), "cannotDownloadAbusiveFile");
    // The download is the same apart from the acknowledgement, so that parameter alone turns the
    // 403 into the content.
    auto r2 = get("/drive/v3/files/" + id, {{"alt", "media"}, {"acknowledgeAbuse", "true"}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->body, "MZ");
}

}  // namespace
