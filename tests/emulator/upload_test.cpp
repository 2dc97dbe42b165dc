// The resumable upload protocol: initiation, 308 answers with Range, status
// queries, both empty-file forms, the 256 KiB rule, content replacement; and
// the one-request forms, uploadType=media and multipart.
#include "conformance.h"

using namespace conformance;

namespace {

// The letter steps by 7 modulo 26 and shifts by one more after each run of 251 bytes, so the text
// repeats only after 251 * 26 = 6526 bytes. 256 KiB is no multiple of that: byte 0 is 'a' but byte
// 262144 is 'k', so a chunk stored twice or at the wrong offset changes the content.
std::string pattern(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return s;
}


// Splits the protocol in two: initiate() opens a session and yields its Location, and put() sends
// bytes or a status query to it. The session lives in the emulator, so a test must carry the
// Location from one call to the next.
class Upload : public EmulatorTest {
protected:
    // Starts a session; returns the Location.
    std::string initiate(const Json& meta, std::optional<std::size_t> total = std::nullopt,
                         const std::string& fields = "id,name,size,md5Checksum,parents,mimeType") {
        httplib::Headers h = {{"X-Upload-Content-Type", "application/octet-stream"}};
        // Without a total the session is opened with no declared size, and the later PUT has to
        // settle it.
        if (total) h.insert({"X-Upload-Content-Length", std::to_string(*total)});
        auto r = send("POST", "/upload/drive/v3/files", {{"uploadType", "resumable"}, {"fields", fields}}, meta, h);
        EXPECT_TRUE(r);
        // ASSERT macros need a void function, so the failure is recorded with EXPECT and a missing
        // response must be caught here before r is dereferenced.
        if (!r) return "";
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_TRUE(r->body.empty());
        return r->get_header_value("Location");
    }
    // PUT to the session URI (relative target of the Location).
    httplib::Result put(const std::string& location, const std::string& body, const std::string& content_range) {
        // Turns an absolute Location into the path the client wants; a target that already starts
        // with "/upload/" passes unchanged. The text must occur in the location, because substr
        // throws when find returns npos.
        auto target = location.substr(location.find("/upload/"));
        httplib::Headers h;
        // An empty string means no Content-Range header at all, which is the form for sending the
        // whole content in one PUT.
        if (!content_range.empty()) h.insert({"Content-Range", content_range});
        return http.Put(target.c_str(), h, body, "application/octet-stream");
    }
};

TEST_F(Upload, ChunkedUploadAnswers308WithRangeThenTheFile) {
    const std::size_t unit = 256 * 1024;
    // 2 * 262144 + 1000 = 525288 bytes, sent as 0-262143, 262144-524287 and 524288-525287.
    auto data = pattern(2 * unit + 1000);
    auto location = initiate({{"name", "big.bin"}}, data.size());
    // rfind with position 0 is a prefix test; the id after the prefix varies and is not compared.
    EXPECT_EQ(location.rfind(drive.base_url() + "/upload/drive/v3/files?uploadType=resumable&upload_id=", 0), 0u)
        << location;
    auto total = std::to_string(data.size());
    auto r1 = put(location, data.substr(0, unit), "bytes 0-262143/" + total);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 308);
    // The end of Range is inclusive: 262144 bytes held gives 0-262143, so the next chunk starts at
    // 262144.
    EXPECT_EQ(r1->get_header_value("Range"), "bytes=0-262143");
    EXPECT_TRUE(r1->body.empty());
    // An empty body with "*" in place of the range asks how much is held. It must not move the
    // session, which the next chunk confirms by carrying on at 262144.
    auto q = put(location, "", "bytes */" + total);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 308);
    EXPECT_EQ(q->get_header_value("Range"), "bytes=0-262143");
    auto r2 = put(location, data.substr(unit, unit), "bytes 262144-524287/" + total);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->get_header_value("Range"), "bytes=0-524287");
    // The last 1000 bytes break the 256 KiB unit, which is allowed because this range ends at the
    // total.
    auto r3 = put(location, data.substr(2 * unit), "bytes 524288-" + std::to_string(data.size() - 1) + "/" + total);
    ASSERT_TRUE(r3);
    ASSERT_EQ(r3->status, 200) << r3->body;
    auto file = body_json(r3);
    EXPECT_EQ(file["name"], "big.bin");
    // The size is a JSON string, so it is compared with the decimal text and not with a number.
    EXPECT_EQ(file["size"], total);
    // The metadata named no parent, so the file lands in the root.
    EXPECT_EQ(file["parents"], Json::array({drive->root_id()}));
    EXPECT_EQ(file["mimeType"], "application/octet-stream");
    EXPECT_EQ(drive->content(file["id"]), data);
    EXPECT_EQ(file["md5Checksum"], drive->file(file["id"])->at("md5Checksum"));
    // A finished session answers a status query with the file.
    auto done = put(location, "", "bytes */" + total);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(body_json(done)["id"], file["id"]);
}

// With nothing stored the header must be absent altogether, since even "bytes=0-0" would claim
// that one byte is held.
TEST_F(Upload, FreshSessionStatusHasNoRange) {
    auto location = initiate({{"name", "x"}}, 10);
    auto q = put(location, "", "bytes */10");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 308);
    EXPECT_FALSE(q->has_header("Range"));
}

TEST_F(Upload, WholeFileInOneRequestAndBothEmptyForms) {
    struct Case {
        std::string name, body, content_range;
    };
    std::vector<Case> cases = {
        {"single.txt", "hello", ""},
        {"empty-python.txt", "", ""},
        {"empty-go.txt", "", "bytes */0"},
    };
    for (const auto& c : cases) {
        // A new session for each case, because a finished one would go on answering with its own
        // file.
        auto location = initiate({{"name", c.name}});
        auto r = put(location, c.body, c.content_range);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << c.name << " " << r->body;
        auto f = body_json(r);
        EXPECT_EQ(f["size"], std::to_string(c.body.size())) << c.name;
        // The digest is chosen by empty or not, and the second one belongs to "hello". Another
        // non-empty body would need its own digest here.
        EXPECT_EQ(f["md5Checksum"], c.body.empty() ? "d41d8cd98f00b204e9800998ecf8427e" : "5d41402abc4b2a76b9719d911017c592")
            << c.name;
    }
}

TEST_F(Upload, NonFinalChunkMustBeAMultipleOf256KiB) {
    auto location = initiate({{"name", "x"}}, 300000);
    // The range ends at 999, short of 299999, so the chunk is not the last and its 1000 bytes have
    // to be a multiple of 262144.
    auto r = put(location, pattern(1000), "bytes 0-999/300000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The refused chunk must leave no trace: the session is still open and still holds nothing.
    auto q = put(location, "", "bytes */300000");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 308);
    EXPECT_FALSE(q->has_header("Range"));
}

TEST_F(Upload, UnknownOrExpiredSessionIs404) {
    auto r = put("/upload/drive/v3/files?uploadType=resumable&upload_id=nope", "", "bytes */1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    auto location = initiate({{"name", "x"}}, 1);
    // The Location was valid when it was issued, so the 404 below comes from the expiry and not
    // from a malformed target.
    drive->expire_upload_sessions();
    auto r2 = put(location, "a", "bytes 0-0/1");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 404);
}

TEST_F(Upload, InitiationChecksMetadataAndAuth) {
    auto file = drive->add_file("a.txt", "x");
    // The parent given is a plain file. The refusal comes at initiation, before a client has sent
    // any content.
    auto r = send("POST", "/upload/drive/v3/files", {{"uploadType", "resumable"}},
                  {{"name", "x"}, {"parents", {file}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Posted directly with no headers, so the request carries no authorization.
    auto r2 = http.Post("/upload/drive/v3/files?uploadType=resumable", "{}", "application/json");
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->status, 401);
}

TEST_F(Upload, ResumeAfterOffsetSkipsBytesAlreadyHeld) {
    const std::size_t unit = 256 * 1024;
    auto data = pattern(unit * 2);
    auto location = initiate({{"name", "r.bin"}}, data.size());
    ASSERT_EQ(put(location, data.substr(0, unit), "bytes 0-262143/524288")->status, 308);
    // The whole file again from byte 0: the held part is not written twice.
    auto r = put(location, data, "bytes 0-524287/524288");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Appending the repeated half would give 786432 bytes in place of 524288, which this
    // comparison catches.
    EXPECT_EQ(drive->content(body_json(r)["id"]), data);
    // A gap is refused.
    auto l2 = initiate({{"name", "g.bin"}}, data.size());
    // The new session holds nothing, so starting at 262144 would leave the first half undefined.
    auto gap = put(l2, data.substr(unit), "bytes 262144-524287/524288");
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->status, 400);
}

TEST_F(Upload, ContentUpdateThroughPatchInitiationRenamesAndReplaces) {
    auto folder = drive->add_folder("F");
    // The old date leaves ample room for the later check that modifiedTime grew, whatever the
    // clock's resolution.
    auto id = drive->add_file("old.txt", "old content", folder, modified_at("2020-01-01T00:00:00.000Z"));
    // Taken before the PATCH, as the later comparisons need the state from before the update.
    auto before = drive->file(id).value();
    auto r = send("PATCH", "/upload/drive/v3/files/" + id,
                  {{"uploadType", "resumable"}, {"fields", "id,name,size,md5Checksum,modifiedTime,version,parents"}},
                  {{"name", "new.txt"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto location = r->get_header_value("Location");
    ASSERT_FALSE(location.empty());
    // "new content!" is 12 bytes, hence 0-11/12. The answer has the fields asked for at
    // initiation, since this PUT names none.
    auto done = put(location, "new content!", "bytes 0-11/12");
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 200) << done->body;
    auto f = body_json(done);
    EXPECT_EQ(f["id"], id);
    EXPECT_EQ(f["name"], "new.txt");
    EXPECT_EQ(f["size"], "12");
    EXPECT_EQ(f["parents"], Json::array({folder}));
    // Timestamps of the same fixed-width UTC form sort as text in time order.
    EXPECT_GT(f["modifiedTime"].get<std::string>(), before["modifiedTime"].get<std::string>());
    // Versions have to be parsed first: as text "10" would sort before "9".
    EXPECT_GT(std::stoll(f["version"].get<std::string>()), std::stoll(before["version"].get<std::string>()));
    EXPECT_EQ(drive->content(id), "new content!");
}

TEST_F(Upload, UpdateInitiationRefusesParentsInBody) {
    auto id = drive->add_file("a.txt", "x");
    // Parents in the body of an update are refused when the session is requested, so no content is
    // ever sent.
    auto r = send("PATCH", "/upload/drive/v3/files/" + id, {{"uploadType", "resumable"}},
                  {{"parents", {drive->root_id()}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(reason_of(r), "fieldNotWritable");
}

TEST_F(Upload, NoThreeOhEightHeaderAsksFor200WithOverride) {
    auto location = initiate({{"name", "x"}}, 300000);
    auto target = location.substr(location.find("/upload/"));
    // Built by hand because put() has no way to add another header.
    httplib::Headers h = {{"Content-Range", "bytes 0-262143/300000"}, {"X-GUploader-No-308", "yes"}};
    auto r = http.Put(target.c_str(), h, pattern(262144), "application/octet-stream");
    ASSERT_TRUE(r);
    // This 200 does not mean finished: 262144 of 300000 bytes are held, and the real answer, 308,
    // is in the override header.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-HTTP-Status-Code-Override"), "308");
    EXPECT_EQ(r->get_header_value("Range"), "bytes=0-262143");
}

// A multipart/related body as the libraries write it: Node's with CRLF,
// Python's email generator with bare LF.
std::string multipart(const std::string& boundary, const Json& meta, const std::string& type,
                      const std::string& media, const std::string& eol) {
    // The line end before a delimiter belongs to the delimiter and not to the media, so empty
    // media still yields zero bytes. The closing delimiter is marked by its trailing "--".
    return "--" + boundary + eol + "Content-Type: application/json; charset=UTF-8" + eol + eol + meta.dump() + eol +
           "--" + boundary + eol + "Content-Type: " + type + eol + "Content-Transfer-Encoding: binary" + eol + eol +
           media + eol + "--" + boundary + "--" + eol;
}

TEST_F(Upload, MediaAndMultipartUploadsCreateAndReplaceInOneRequest) {
    auto folder = drive->add_folder("F");
    auto existing = drive->add_file("velho.txt", "old", folder);
    const auto big = pattern(3 * 1024 * 1024 + 17);  // read in many pieces
    struct Case {
        std::string what, method, path, content_type, body;
        std::string name, mime, content;
    };
    // Order matters for the last two cases, which update the same file: the multipart one renames
    // it to novo.txt, and the media one, having no metadata, expects that name to remain. A media
    // create has no name to give and gets "Untitled".
    const std::vector<Case> cases = {
        {"media", "POST", "/upload/drive/v3/files?uploadType=media", "text/plain", "só bytes", "Untitled", "text/plain",
         "só bytes"},
        {"multipart CRLF", "POST", "/upload/drive/v3/files?uploadType=multipart",
         "multipart/related; boundary=foo_bar_baz",
         multipart("foo_bar_baz", {{"name", "a.csv"}, {"parents", {folder}}}, "text/csv", "x;y\r\n1;2", "\r\n"),
         "a.csv", "text/csv", "x;y\r\n1;2"},
        {"multipart LF, quoted boundary", "POST", "/upload/drive/v3/files?uploadType=multipart",
         "multipart/related; boundary=\"===============1234==\"",
         multipart("===============1234==", {{"name", "big.bin"}}, "application/octet-stream", big, "\n"), "big.bin",
         "application/octet-stream", big},
        {"multipart empty media", "POST", "/upload/drive/v3/files?uploadType=multipart", "multipart/related; boundary=b",
         multipart("b", {{"name", "vazio.txt"}, {"mimeType", "text/plain"}}, "text/plain", "", "\r\n"), "vazio.txt",
         "text/plain", ""},
        {"multipart update", "PATCH", "/upload/drive/v3/files/" + existing + "?uploadType=multipart",
         "multipart/related; boundary=b", multipart("b", {{"name", "novo.txt"}}, "text/plain", "new", "\r\n"),
         "novo.txt", "text/plain", "new"},
        {"media update", "PATCH", "/upload/drive/v3/files/" + existing + "?uploadType=media", "text/plain", "newer",
         "novo.txt", "text/plain", "newer"},
    };
    for (const auto& c : cases) {
        auto h = auth();
        // Joined with "&" because the paths above already carry a query; a new case without one
        // would need "?".
        auto target = c.path + "&fields=id,name,mimeType,size,md5Checksum,parents";
        auto r = c.method == "POST" ? http.Post(target.c_str(), h, c.body, c.content_type.c_str())
                                    : http.Patch(target.c_str(), h, c.body, c.content_type.c_str());
        ASSERT_TRUE(r) << c.what;
        ASSERT_EQ(r->status, 200) << c.what << " " << r->body;
        auto f = body_json(r);
        EXPECT_EQ(f["name"], c.name) << c.what;
        EXPECT_EQ(f["mimeType"], c.mime) << c.what;
        // Counted in bytes, not characters: "só bytes" has 8 characters but 9 bytes in UTF-8.
        EXPECT_EQ(f["size"], std::to_string(c.content.size())) << c.what;
        EXPECT_EQ(drive->content(f["id"]), c.content) << c.what;
        EXPECT_EQ(f["md5Checksum"], drive->file(f["id"])->at("md5Checksum")) << c.what;
        if (c.method == "PATCH") {
            EXPECT_EQ(f["id"], existing) << c.what;
        }
    }
    EXPECT_EQ(drive->file(*drive->find_path("F/a.csv"))->at("parents"), Json::array({folder}));
}

TEST_F(Upload, OneRequestUploadsAreCheckedLikeSessions) {
    auto file = drive->add_file("a.txt", "x");
    struct Case {
        std::string what, path, content_type, body;
        int status;
    };
    // The second body stops after "abc" with no "--b--", so a cut-off request must not be taken
    // for a complete file.
    const std::vector<Case> cases = {
        {"no boundary", "/upload/drive/v3/files?uploadType=multipart", "multipart/related", "data", 400},
        {"no closing delimiter", "/upload/drive/v3/files?uploadType=multipart", "multipart/related; boundary=b",
         "--b\r\nContent-Type: application/json\r\n\r\n{}\r\n--b\r\nContent-Type: text/plain\r\n\r\nabc", 400},
        {"metadata not JSON", "/upload/drive/v3/files?uploadType=multipart", "multipart/related; boundary=b",
         "--b\r\nContent-Type: application/json\r\n\r\n{not json\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
         400},
        {"parent is a file", "/upload/drive/v3/files?uploadType=multipart", "multipart/related; boundary=b",
         multipart("b", {{"name", "n"}, {"parents", {file}}}, "text/plain", "x", "\r\n"), 400},
        {"unknown upload type", "/upload/drive/v3/files?uploadType=chunked", "text/plain", "x", 400},
    };
    for (const auto& c : cases) {
        auto r = http.Post(c.path.c_str(), auth(), c.body, c.content_type.c_str());
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << " " << r->body;
    }
    auto unauthenticated = http.Post("/upload/drive/v3/files?uploadType=media", "x", "text/plain");
    ASSERT_TRUE(unauthenticated);
    EXPECT_EQ(unauthenticated->status, 401);
    // The one child is a.txt from the setup. A refused request that had still stored something in
    // the root would raise the count.
    EXPECT_EQ(drive->children("root").size(), 1u) << "nothing was created";
}

}  // namespace
