// Transfers on several workers: a pass writes what a serial pass writes, a
// cancel stops every worker at once and leaves nothing half-written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "sync/sync_fixture.h"

#ifdef PELK_HAVE_EMULATOR
#include "drive_emulator/emulator.h"
#endif

namespace pelk::testing {
namespace {

using Tree = std::map<std::string, std::string>;

// A synchronised tree, then a bit of everything on both sides: new files in
// new folders, edits, a conflict, a file where Drive has a folder, a Google
// document, a file trashed on Drive.
void prepare(SyncFixture& f) {
    f.write("a.txt", "a0");
    f.write("docs/b.txt", "b0");
    f.write("docs/c.txt", "c0");
    f.write("keep/k.txt", "k0");
    f.pass();

    f.write("new1.txt", "n1");
    f.write("docs/new2.txt", "n2");
    f.write("fresh/n3.txt", "n3");
    f.write("fresh/sub/n4.txt", "n4");
    f.write("fresh/sub/n5.txt", "n5");
    f.write("a.txt", "a1 edited here");
    f.write("docs/c.txt", "c edited here");
    f.write("tipo", "a file here");
    f.drive_put("drive1.txt", "d1");
    f.drive_mkdir("dfolder");
    f.drive_put("dfolder/d2.txt", "d2");
    f.drive_put("dfolder/d3.txt", "d3");
    f.drive_put("docs/b.txt", "b1 edited on Drive");
    f.drive_put("docs/c.txt", "c edited on Drive");
    f.drive_mkdir("tipo");
    f.drive_put("tipo/x.txt", "x");
    f.drive_document("Plano");
    f.drive_trash("keep/k.txt");
}

struct Outcome {
    SyncResult counts;
    std::vector<std::string> activities;
    std::set<std::string> records;  // path, state and the Drive path of the item
    Tree local, drive;
};

Outcome run(Backend backend, int workers, std::set<std::thread::id>* transfer_threads = nullptr) {
    SyncFixture f(backend);
    prepare(f);
    f.workers = workers;
    std::mutex mutex;
    if (transfer_threads) {
        f.drive.on_call = [&](const std::string& op) {
            if (op != "upload_file" && op != "update_file" && op != "download_file") return;
            {
                std::lock_guard lock(mutex);
                transfer_threads->insert(std::this_thread::get_id());
            }
            // Long enough for the other workers to take the next transfers.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
    }
    Outcome out;
    const auto mark = f.activity_mark();
    out.counts = f.pass();
    f.drive.on_call = nullptr;
    out.activities = f.activities_since(mark);
    std::map<std::string, std::string> drive_path;
    for (const auto& [p, e] : f.side->gateway().snapshot(f.drive_root)) drive_path[e.file_id] = normalise(p);
    // The emulator writes the document's own ID into its export.
    static const std::regex export_id("\nid: [^\n]*");
    for (const auto& [p, r] : f.db->list_records()) {
        const auto id = r.drive_file_id ? drive_path.find(*r.drive_file_id) : drive_path.end();
        const std::string local_md5 = p == "Plano.pdf" ? "(export)" : r.local_md5.value_or("-");
        out.records.insert(normalise(p) + (r.is_folder ? " folder" : " file") + " local " +
                           std::to_string(r.local_size.value_or(-1)) + " " + local_md5 + " remote " +
                           std::to_string(r.remote_size.value_or(-1)) + " " + r.remote_md5.value_or("-") + " " +
                           r.status + " at " + (id == drive_path.end() ? "?" : id->second));
    }
    for (const auto& [p, c] : f.local_tree()) out.local[p] = std::regex_replace(c, export_id, "");
    out.drive = f.drive_tree();
    return out;
}

class ParallelPass : public ::testing::TestWithParam<Backend> {};

TEST_P(ParallelPass, FourWorkersWriteWhatOneWrites) {
    const Outcome serial = run(GetParam(), 1);
    std::set<std::thread::id> threads;
    const Outcome parallel = run(GetParam(), 4, GetParam() == Backend::FAKE ? &threads : nullptr);

    EXPECT_EQ(parallel.counts, serial.counts) << parallel.counts.to_json().dump() << " vs "
                                              << serial.counts.to_json().dump();
    EXPECT_EQ(parallel.activities, serial.activities);
    EXPECT_EQ(parallel.records, serial.records);
    EXPECT_EQ(parallel.local, serial.local);
    EXPECT_EQ(parallel.drive, serial.drive);
    // The scenario moves something in every direction.
    EXPECT_GT(serial.counts.uploaded, 3);
    EXPECT_GT(serial.counts.downloaded, 3);
    EXPECT_EQ(serial.counts.updated, 1);
    EXPECT_EQ(serial.counts.conflicts, 2);
    EXPECT_EQ(serial.counts.errors, 0);
    if (GetParam() == Backend::FAKE) {
        EXPECT_GT(threads.size(), 1u) << "the transfers ran on one thread";
    }
}

#ifdef PELK_HAVE_EMULATOR
INSTANTIATE_TEST_SUITE_P(Backends, ParallelPass, ::testing::Values(Backend::FAKE, Backend::EMULATOR),
                         [](const auto& info) { return to_string(info.param); });

// Four downloads hang at Drive when the user cancels: every worker stops its
// request at once, nothing is left in the staging folder or beside the
// files, and the next pass brings everything down.
TEST(ParallelCancel, StopsEveryWorkerAtOnceAndTheNextPassSettles) {
    SyncFixture f(Backend::EMULATOR);
    for (int i = 0; i < 8; ++i) f.drive_put("f" + std::to_string(i) + ".bin", std::string(300000, char('a' + i)));
    auto* emulator = f.side->emulator();

    AppConfig config = f.config;
    config.max_workers = 4;
    auto token = make_cancel_token();
    std::promise<void> first_download;
    bool announced = false;
    SyncEngine engine(
        config, *f.db, f.side->gateway(),
        [&](const std::string& status) {
            // From the first download on, Drive takes 5 s to answer each one.
            if (status.rfind("Baixando ", 0) != 0 || std::exchange(announced, true)) return;
            drive_emulator::FaultRule slow;
            slow.method = "GET";
            slow.path = "^/drive/v3/files/[^/]+$";
            slow.delay_ms = 5000;
            slow.times = -1;
            emulator->add_fault(slow);
            first_download.set_value();
        },
        nullptr, PassOrigin::MANUAL, token);
    engine.set_transfer_drives([&] { return f.side->new_gateway(token); });

    auto pass = std::async(std::launch::async, [&] { return engine.sync_once(); });
    ASSERT_EQ(first_download.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // four requests on their way
    const auto asked = std::chrono::steady_clock::now();
    engine.cancel();
    ASSERT_EQ(pass.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3))
        << "a worker waited for its answer instead of stopping";
    const SyncResult cancelled = pass.get();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.errors, 0);
    EXPECT_LT(cancelled.downloaded, 8);

    std::vector<std::string> leftovers;
    for (const auto& e : fs::recursive_directory_iterator(f.root))
        if (e.is_regular_file() && (e.path().string().find("transferencias") != std::string::npos ||
                                    e.path().extension() == ".part"))
            leftovers.push_back(e.path().string());
    EXPECT_TRUE(leftovers.empty()) << leftovers.front();

    emulator->clear_faults();
    f.workers = 4;
    const SyncResult next = f.pass();
    EXPECT_EQ(next.errors, 0);
    EXPECT_EQ(f.local_tree(), f.drive_tree());
    EXPECT_EQ(f.local_tree().size(), 8u);
    EXPECT_EQ(f.pass().total_changes(), 0);
}

// Transfers in pieces on four workers: the caller hears of one file at a
// time, so a progress bar follows a file to its end instead of jumping
// between the files that run at once.
TEST(ParallelProgress, FollowsOneFileToItsEndAtATime) {
    SyncFixture f(Backend::EMULATOR);
    const std::string three_pieces(3 * 1048576 + 100, 'x');
    for (int i = 0; i < 4; ++i) f.write("up" + std::to_string(i) + ".bin", three_pieces + char('0' + i));
    for (int i = 0; i < 4; ++i) f.drive_put("down" + std::to_string(i) + ".bin", three_pieces + char('a' + i));

    AppConfig config = f.config;
    config.max_workers = 4;
    std::vector<std::pair<std::string, std::int64_t>> heard;
    SyncEngine engine(config, *f.db, f.side->gateway(), nullptr,
                      [&](const std::string& path, std::int64_t done, std::int64_t) { heard.emplace_back(path, done); });
    engine.set_transfer_drives([&] { return f.side->new_gateway(); });
    const SyncResult r = engine.sync_once();
    ASSERT_EQ(r.uploaded + r.downloaded, 8);

    std::vector<std::string> order;  // each file once, where its reports begin
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const auto& [path, done] = heard[i];
        if (i > 0 && heard[i - 1].first == path) {
            EXPECT_GE(done, heard[i - 1].second) << path << " went back";
            continue;
        }
        EXPECT_EQ(std::count(order.begin(), order.end(), path), 0) << path << " came back after another file";
        order.push_back(path);
    }
    EXPECT_GE(order.size(), 2u);
}
#else
INSTANTIATE_TEST_SUITE_P(Backends, ParallelPass, ::testing::Values(Backend::FAKE),
                         [](const auto& info) { return to_string(info.param); });
#endif

}  // namespace
}  // namespace pelk::testing
