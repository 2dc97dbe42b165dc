// Fault injection, the request log, seeding and the dump.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "conformance.h"

using namespace conformance;

namespace {

class Faults : public EmulatorTest {};

TEST_F(Faults, StatusReasonAndRetryAfterTable) {
    struct Case {
        int status;
        std::string reason;
        std::string domain;
    };
    std::vector<Case> cases = {
        {429, "rateLimitExceeded", "usageLimits"},
        {403, "userRateLimitExceeded", "usageLimits"},
        {500, "backendError", "global"},
        {503, "backendError", "global"},
    };
    for (const auto& c : cases) {
        drive_emulator::FaultRule rule;
        rule.method = "GET";
        // The anchors keep the rule to the list call; paths below it, such as a single file, do
        // not match.
        rule.path = "^/drive/v3/files$";
        rule.status = c.status;
        rule.retry_after = 3;
        drive->add_fault(rule);
        auto r = get("/drive/v3/files");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(reason_of(r), c.reason);
        EXPECT_EQ(body_json(r)["error"]["errors"][0]["domain"], c.domain);
        EXPECT_EQ(r->get_header_value("Retry-After"), "3");
        // This second request also shows the rule is used up, so rules from earlier rows cannot
        // answer for later ones.
        auto next = get("/drive/v3/files");  // one time only by default
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
    }
}

TEST_F(Faults, CountSkipAndMethodMatching) {
    drive_emulator::FaultRule rule;
    rule.method = "GET";
    // Without anchors the pattern matches anywhere in the path, here at the end of
    // /drive/v3/about.
    rule.path = "/about";
    rule.status = 500;
    rule.skip = 1;
    rule.times = 2;
    drive->add_fault(rule);
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(get("/drive/v3/about", {{"fields", "user"}})->status);
    // The first match is skipped, the second and third use up the two faults, and the fourth finds
    // none left.
    EXPECT_EQ(got, (std::vector<int>{200, 500, 500, 200}));
    EXPECT_EQ(get("/drive/v3/files")->status, 200);
}

TEST_F(Faults, SeededProbabilityRepeats) {
    auto run = [&]() {
        // Both runs must start with a newly added rule, so that the seeded sequence begins at its
        // first draw again. Otherwise the old rule, which never runs out with times at -1, would
        // still be in force.
        drive->clear_faults();
        drive_emulator::FaultRule rule;
        rule.status = 503;
        rule.path = "^/drive/v3/files$";
        rule.times = -1;
        rule.probability = 0.5;
        rule.seed = 42;
        drive->add_fault(rule);
        std::vector<int> s;
        for (int i = 0; i < 16; ++i) s.push_back(get("/drive/v3/files")->status);
        return s;
    };
    auto first = run();
    EXPECT_EQ(first, run());
    // A rule that fired on every request, or on none, would also repeat exactly, so both statuses
    // must turn up among the 16 answers.
    EXPECT_NE(std::count(first.begin(), first.end(), 503), 0);
    EXPECT_NE(std::count(first.begin(), first.end(), 200), 0);
}

TEST_F(Faults, DelayHoldsTheAnswer) {
    drive_emulator::FaultRule rule;
    rule.path = "^/drive/v3/files$";
    // With no status set, the rule only holds the answer back; the request itself still succeeds
    // with 200.
    rule.delay_ms = 300;
    drive->add_fault(rule);
    auto t0 = std::chrono::steady_clock::now();
    auto r = get("/drive/v3/files");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_GE(ms, 300);
}

class Latency : public EmulatorTest {
protected:
    // Static because it runs as the argument of the base constructor, before any part of the
    // object exists.
    static drive_emulator::Options slow() {
        drive_emulator::Options o;
        o.latency_ms = 400;
        return o;
    }
    Latency() : EmulatorTest(slow()) {}
};

// Every answer waits, but each request on its own: four sent at once take
// about one wait, where one after the other would take four.
TEST_F(Latency, EachRequestWaitsOnItsOwn) {
    const std::string token = drive.access_token();  // before the clock starts: a control call, not delayed
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // A client per thread gives each request its own connection, so the client side does
            // not make them queue. Results are counted in an atomic and checked after the joins.
            httplib::Client c("127.0.0.1", drive.port());
            auto r = c.Get("/drive/v3/about?fields=user", {{"Authorization", "Bearer " + token}});
            if (r && r->status == 200) ++ok;
        });
    for (auto& t : threads) t.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ok, 4);
    EXPECT_GE(ms, 400);
    // Four waits in a row would take at least 1600 ms, so staying below that shows that the waits
    // overlapped. The lower bound of 400 shows that the delay was applied at all.
    EXPECT_LT(ms, 4 * 400);
}

TEST_F(Faults, DropAfterBytesCutsADownload) {
    auto id = drive->add_file_of_size("big.bin", 3 * 1024 * 1024);
    drive_emulator::FaultRule rule;
    rule.method = "GET";
    // The pattern is matched against the path without its query, so the $ fits although the
    // request ends in ?alt=media.
    rule.path = "^/drive/v3/files/" + id + "$";
    rule.drop_after_bytes = 100000;
    drive->add_fault(rule);
    std::string got;
    // Calls the client directly to pass a content receiver: it collects the bytes that arrive
    // before the cut, even though the result as a whole is an error.
    auto r = http.Get(("/drive/v3/files/" + id + "?alt=media").c_str(), auth(),
                      [&](const char* data, size_t n) {
                          got.append(data, n);
                          return true;
                      });
    EXPECT_FALSE(r) << "the transfer must fail";
    EXPECT_EQ(got.size(), 100000u);
    // The rule was good for one request, so the same download now runs to the end and yields all
    // 3145728 bytes.
    auto whole = get("/drive/v3/files/" + id, {{"alt", "media"}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), 3u * 1024 * 1024);
}

TEST_F(Faults, DropAfterBytesCutsAnUploadChunkAndKeepsNothingOfIt) {
    const std::size_t unit = 256 * 1024;
    auto init = send("POST", "/upload/drive/v3/files", {{"uploadType", "resumable"}}, {{"name", "u.bin"}});
    ASSERT_TRUE(init);
    auto target = init->get_header_value("Location");
    // The client already knows host and port, so only the part from /upload/ on is kept. A
    // Location without it would make substr throw.
    target = target.substr(target.find("/upload/"));
    std::string data(4 * unit, 'z');
    drive_emulator::FaultRule rule;
    rule.method = "PUT";
    rule.path = "^/upload/";
    // The cut falls after the first full 256 KiB unit (262144 bytes) of the 1048576 sent. An
    // emulator that kept whole units of a broken chunk would therefore be caught by the status
    // query below.
    rule.drop_after_bytes = 300000;
    drive->add_fault(rule);
    auto r = http.Put(target.c_str(), {{"Content-Range", "bytes 0-1048575/1048576"}}, data, "application/octet-stream");
    // Either outcome is accepted, a failed transfer or an answer other than 200; what matters is
    // that the upload was not completed.
    EXPECT_FALSE(r && r->status == 200);
    // A new client avoids depending on the state of the connection that was just cut.
    httplib::Client fresh("127.0.0.1", drive.port());
    auto status = fresh.Put(target.c_str(), {{"Content-Range", "bytes */1048576"}}, "", "application/octet-stream");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 308);
    EXPECT_FALSE(status->has_header("Range"));
    auto done = fresh.Put(target.c_str(), {{"Content-Range", "bytes 0-1048575/1048576"}}, data, "application/octet-stream");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
}

// A client that writes its whole body before reading, as Python's and
// Node's do: the drop must end its write at once with a reset. The send
// timeout only keeps a broken emulator from hanging the test; a drop that
// merely stopped reading used to hold such a client for minutes.
TEST_F(Faults, DroppedUploadResetsAWriterThatIsStillSending) {
    auto init = send("POST", "/upload/drive/v3/files", {{"uploadType", "resumable"}}, {{"name", "p.bin"}});
    ASSERT_TRUE(init);
    auto session = init->get_header_value("Location");
    session = session.substr(session.find("/upload/"));
    struct Case {
        std::string what, target, extra_headers;
    };
    const std::size_t size = 8 * 1024 * 1024;
    const std::vector<Case> cases = {
        {"session piece", session, "Content-Range: bytes 0-8388607/16777216\r\n"},
        {"media upload", "/upload/drive/v3/files?uploadType=media", "Content-Type: application/octet-stream\r\n"},
    };
    for (const auto& c : cases) {
        drive_emulator::FaultRule rule;
        rule.method = "PUT";
        rule.path = "^/upload/";
        rule.drop_after_bytes = 300000;
        // Added anew for each case, since a rule serves one request by default.
        drive->add_fault(rule);
        // A raw socket is used because the test has to see the errno of the send call itself and
        // must not read anything while it writes.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(drive.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // If the limit runs out, send fails with EAGAIN or EWOULDBLOCK, which the check on the
        // error below does not accept, so a stall is a failure and not a pass.
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string head = "PUT " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           drive.access_token() + "\r\n" + c.extra_headers +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
        // MSG_NOSIGNAL makes a write to a closed connection return EPIPE; without it SIGPIPE would
        // end the whole test process.
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        const std::string block(64 * 1024, 'z');
        std::size_t sent = 0;
        int error = 0;
        while (sent < size) {
            // send may take less than a full block, so sent grows by the returned count. Starting
            // again at the front of the block is fine because its bytes are all the same.
            auto n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n < 0) {
                error = errno;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
        // Which of the two errors shows up depends on timing: ECONNRESET when the reset is
        // reported to this send, EPIPE when the connection is already known to be gone. An error
        // of 0 means that all 8 MiB were accepted, so the drop did not stop the writer.
        EXPECT_TRUE(error == ECONNRESET || error == EPIPE)
            << c.what << ": sent " << sent << " bytes, then " << (error ? std::strerror(error) : "no error");
    }
    // Nothing of the dropped piece was kept, and the session answers at once.
    auto status = http.Put(session.c_str(), {{"Content-Range", "bytes */16777216"}}, "", "application/octet-stream");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 308);
    EXPECT_FALSE(status->has_header("Range"));
    // An empty root covers both cases: neither the session piece nor the media upload left a file
    // behind.
    EXPECT_EQ(drive->children("root").size(), 0u);
}

TEST_F(Faults, ShortRangeKeepsPartOfAChunk) {
    const std::size_t unit = 256 * 1024;
    auto init = send("POST", "/upload/drive/v3/files", {{"uploadType", "resumable"}, {"fields", "id,size"}},
                     {{"name", "s.bin"}});
    ASSERT_TRUE(init);
    auto target = init->get_header_value("Location");
    target = target.substr(target.find("/upload/"));
    std::string data;
    // The letters repeat every 23 bytes, which does not divide the 262144-byte unit. Byte 262144
    // is 'a' + 13, or 'n', while the first half starts with 'a', so storing the wrong half or
    // joining at the wrong offset changes the content.
    for (std::size_t i = 0; i < 2 * unit; ++i) data += static_cast<char>('a' + i % 23);
    drive_emulator::FaultRule rule;
    rule.method = "PUT";
    rule.path = "^/upload/";
    // The emulator takes only the first 262144 of the 524288 bytes sent and says so in its answer,
    // as a server may do with any chunk. The client must go on from the reported Range and not
    // from what it sent.
    rule.short_range_keep = static_cast<std::int64_t>(unit);
    drive->add_fault(rule);
    auto r = http.Put(target.c_str(), {{"Content-Range", "bytes 0-524287/524288"}}, data, "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 308);
    EXPECT_EQ(r->get_header_value("Range"), "bytes=0-262143");
    // Range ends are inclusive: "0-262143" means 262144 bytes are held, so the rest starts at
    // offset 262144. The final 200 carries the file's id, because fields was set when the session
    // was opened.
    auto rest = http.Put(target.c_str(), {{"Content-Range", "bytes 262144-524287/524288"}}, data.substr(unit),
                         "application/octet-stream");
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->status, 200);
    EXPECT_EQ(drive->content(body_json(rest)["id"]), data);
}

TEST_F(Faults, ControlEndpointAddsAndClearsFaults) {
    // The same kind of rule as add_fault takes, sent as JSON to a control path and without a
    // bearer token. With times at -1 it keeps firing, so the return to 200 at the end must come
    // from the DELETE.
    auto r = http.Post("/_emulator/faults", R"({"method":"GET","path":"^/drive/v3/files$","status":503,"times":-1})",
                       "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(get("/drive/v3/files")->status, 503);
    EXPECT_EQ(get("/drive/v3/files")->status, 503);
    ASSERT_EQ(http.Delete("/_emulator/faults")->status, 204);
    EXPECT_EQ(get("/drive/v3/files")->status, 200);
}

TEST_F(Faults, RequestLogRecordsEveryCallWithoutSecrets) {
    // Empties the log so that the indexes below count from this test's first request.
    drive->clear_requests();
    get("/drive/v3/files", {{"pageSize", "5"}, {"access_token", "ya29.secret"}});
    // Seeding through the object is not an HTTP request, so it adds no entry and the log ends up
    // with two.
    auto id = drive->add_file("a.txt", "12345");
    get("/drive/v3/files/" + id, {{"alt", "media"}});
    auto log = drive->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/drive/v3/files");
    // The token's value must not reach the log, while harmless parameters such as pageSize stay
    // readable.
    EXPECT_EQ(log[0].query.find("secret"), std::string::npos) << log[0].query;
    EXPECT_NE(log[0].query.find("pageSize=5"), std::string::npos);
    EXPECT_EQ(log[1].status, 200);
    // Counts the body alone, the five bytes of "12345", without headers.
    EXPECT_EQ(log[1].bytes_out, 5);
    // The trailing slash leaves out the list call, whose path ends at "files", so just the
    // download counts.
    EXPECT_EQ(drive->count_requests("GET", "^/drive/v3/files/"), 1u);
}

class RequestLogFile : public EmulatorTest {
protected:
    RequestLogFile() : EmulatorTest(options()) {}
    // Static, as it runs before the base class is built. The process id keeps test processes
    // running at the same time apart, and removing the file first clears lines left by an earlier
    // process with the same id.
    static drive_emulator::Options options() {
        drive_emulator::Options o;
        o.requests_log = std::filesystem::temp_directory_path() / ("emulator-log-" + std::to_string(::getpid()) + ".jsonl");
        std::filesystem::remove(o.requests_log);
        return o;
    }
    // The destructor body runs before the members are destroyed, so drive can still be asked for
    // the path.
    ~RequestLogFile() override { std::filesystem::remove(drive->options().requests_log); }
};

TEST_F(RequestLogFile, OneJsonLinePerRequest) {
    // Lines are written as answers finish: on one connection the order is the
    // order sent; on two, the first answer's line may come second.
    http.set_keep_alive(true);
    get("/drive/v3/files");
    send("POST", "/drive/v3/files", {}, {{"name", "x"}});
    ASSERT_EQ(drive->requests().size(), 2u);  // waits for the lines of answers already sent
    auto text = pelk::testing::read_file(drive->options().requests_log);
    std::vector<Json> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        lines.push_back(Json::parse(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["method"], "POST");
    EXPECT_EQ(lines[1]["status"], 200);
    // The body is sent as {"name":"x"}, which is 12 bytes with no spaces.
    EXPECT_EQ(lines[1]["bytesIn"], 12);
    for (const char* key : {"method", "path", "query", "status", "bytesIn", "bytesOut"})
        EXPECT_TRUE(lines[0].contains(key)) << key;
}

class Seeding : public EmulatorTest {};

TEST_F(Seeding, FolderSeedBecomesMyDriveContent) {
    pelk::testing::write_file(home.path("seed/a.txt"), "alpha");
    pelk::testing::write_file(home.path("seed/sub/b.txt"), "beta");
    auto ids = drive->seed_folder(home.path("seed"));
    // Three entries, as the folder counts too: a.txt, sub and sub/b.txt. The keys are paths
    // relative to the seeded folder.
    EXPECT_EQ(ids.size(), 3u);
    auto b = drive->find_path("sub/b.txt");
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, ids["sub/b.txt"]);
    EXPECT_EQ(drive->content(*b), "beta");
    EXPECT_EQ(get_json("/drive/v3/files/" + *b, {{"fields", "md5Checksum"}})["md5Checksum"],
              "987bcab01b929eb2c07877b224215c92");
}

TEST_F(Seeding, JsonSeedWithSharingAndDump) {
    auto seed = Json::parse(R"({
      "users": [{"displayName": "Bruno Lima", "emailAddress": "bruno@example.com"}],
      "files": [
        {"name": "Docs", "children": [
          {"name": "a.txt", "content": "hi", "modifiedTime": "2024-01-02T03:04:05.678Z"},
          {"name": "Plano", "mimeType": "application/vnd.google-apps.document"},
          {"name": "big.bin", "size": 1000}
        ]},
        {"name": "De Bruno", "owner": "bruno@example.com", "id": "1FixedSharedId",
         "permissions": [{"type": "user", "role": "reader", "emailAddress": "ana@example.com"}],
         "children": [{"name": "foto.jpg", "owner": "bruno@example.com", "content": "jpg"}]},
        {"name": "old.txt", "content": "x", "trashed": true}
      ]})");
    auto ids = drive->seed_json(seed);
    EXPECT_EQ(ids["De Bruno"], "1FixedSharedId");
    // Only the shared folder itself is listed. Its child foto.jpg has the same other owner but is
    // found through its parent, as the next query shows.
    EXPECT_EQ(names("sharedWithMe"), std::vector<std::string>{"De Bruno"});
    EXPECT_EQ(names("'1FixedSharedId' in parents"), std::vector<std::string>{"foto.jpg"});
    auto owner = get_json("/drive/v3/files/1FixedSharedId", {{"fields", "owners(displayName),ownedByMe"}});
    EXPECT_EQ(owner["owners"][0]["displayName"], "Bruno Lima");
    EXPECT_EQ(owner["ownedByMe"], false);
    // Nested items are keyed by their path from the root, so a.txt is found under Docs/a.txt.
    auto a = get_json("/drive/v3/files/" + ids["Docs/a.txt"], {{"fields", "modifiedTime"}});
    EXPECT_EQ(a["modifiedTime"], "2024-01-02T03:04:05.678Z");
    auto dump = drive->dump();
    ASSERT_TRUE(dump.is_array());
    // Ends up holding the entry for big.bin, not the Docs folder. If no entry has that name it
    // stays null and the checks below fail.
    Json docs;
    for (const auto& item : dump)
        if (item["name"] == "big.bin") docs = item;
    // The seed gives a size as a number and no content; the dump reports it as a string, and the
    // item still has a 32-digit checksum.
    EXPECT_EQ(docs["size"], "1000");
    EXPECT_EQ(docs["parents"], Json::array({ids["Docs"]}));
    EXPECT_EQ(docs["owners"], Json::array({"ana@example.com"}));
    EXPECT_EQ(docs["md5Checksum"].get<std::string>().size(), 32u);
    auto over_http = http.Get("/_emulator/dump");
    ASSERT_TRUE(over_http);
    EXPECT_EQ(body_json(over_http).size(), dump.size());
}

TEST_F(Seeding, ResetLeavesAnEmptyDrive) {
    drive->add_file("a.txt", "x");
    // Taken before the reset and sent by hand below, because auth() would ask the fixture for a
    // token again.
    auto old_token = drive.access_token();
    drive->reset();
    EXPECT_TRUE(drive->children("root").empty());
    auto r = http.Get("/drive/v3/files", {{"Authorization", "Bearer " + old_token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << "tokens are gone too";
}

}  // namespace
