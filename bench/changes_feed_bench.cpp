// Snapshot of a large Drive folder: the full walk (one listing per folder)
// beside the tree kept between passes and brought up to date from the changes
// feed, against the emulator in the same run.
//
//   changes_feed_bench [--folders N] [--files N] [--changes N]
//
// Defaults: 20 000 files in 2 000 folders, 10 changes.
#if !__has_include("drive_emulator/emulator.h") || !__has_include("support/emulator_fixture.h")
#include <cstdio>
// Built when either emulator header is absent. It returns 0, so a build without the emulator still
// runs as a success.
int main() {
    std::puts("changes_feed_bench needs the Drive emulator");
    return 0;
}
#else
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "drive/google_drive_client.h"
#include "support/bench_support.h"
#include "support/emulator_client.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "sync/remote_tree_cache.h"


namespace {

struct Figure {
    std::size_t requests = 0;
    double seconds = 0;
};

// Empties the emulator's request log, times the callback, then reads the log's length. Only
// requests logged during the callback are counted, so seeding and earlier passes stay out of the
// figure.
Figure measure(pelk::testing::EmulatorFixture& drive, const std::function<void()>& run) {
    drive->clear_requests();
    Figure f;
    f.seconds = pelk::bench::seconds(run);
    f.requests = drive->requests().size();
    return f;
}

void print(const char* what, const Figure& f) {
    std::printf("%-44s %8zu requests %10.3f s\n", what, f.requests, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    int folders = 2000, files = 20000, changes = 10;
    // Arguments are read in pairs. The bound i + 1 < argc guarantees a value after each flag, so a
    // trailing flag without one is ignored, and an unknown flag is skipped together with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--folders")) folders = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--files")) files = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--changes")) changes = std::atoi(argv[i + 1]);
    }
    pelk::testing::TestHome home;
    pelk::testing::EmulatorFixture drive;
    auto client = pelk::testing::emulator_client(drive);

    // Folders two levels deep (about √N at the top), files spread evenly.
    const auto sync = drive->add_folder("Sync");
    std::vector<std::string> ids;
    // Smallest whole number whose square reaches the folder count: for 2000 it is 45, since 44
    // squared is 1936 and 45 squared is 2025.
    int top = 1;
    while (top * top < folders) ++top;
    std::vector<std::string> tops;
    for (int i = 0; i < folders; ++i) {
        // The first `top` folders go straight under Sync and the rest are dealt round-robin among
        // them: with 45 tops, folder 45 goes under tops[0]. On the first turn tops is empty, but
        // is_top is then true, so the modulo by its size is not evaluated.
        const bool is_top = static_cast<int>(tops.size()) < top;
        const auto parent = is_top ? sync : tops[static_cast<std::size_t>(i) % tops.size()];
        ids.push_back(drive->add_folder("pasta " + std::to_string(i), parent));
        if (is_top) tops.push_back(ids.back());
    }
    std::vector<std::string> file_ids;
    // Dealt by index modulo the folder count: 20000 files over 2000 folders puts 10 in each, in
    // top and inner folders alike.
    for (int i = 0; i < files; ++i)
        file_ids.push_back(drive->add_file("arquivo " + std::to_string(i) + ".txt", std::to_string(i),
                                           ids[static_cast<std::size_t>(i) % ids.size()]));
    std::printf("tree: %d files in %d folders\n", files, folders);

    pelk::RemoteTreeCache cache(home.path("state/tree.json"));
    const std::string key = "bench";
    std::map<std::string, pelk::RemoteEntry> full, kept;
    const Figure walk = measure(drive, [&] { full = client->snapshot(sync); });
    print("full walk (every pass without the feed)", walk);
    const Figure first = measure(drive, [&] { kept = cache.snapshot(*client, sync, key); });
    print("first pass with the feed (token + walk)", first);
    const Figure unchanged = measure(drive, [&] { kept = cache.snapshot(*client, sync, key); });
    print("unchanged pass with the feed", unchanged);
    // The remaining figures mean nothing if the cache walked the whole tree again or holds a
    // different number of entries, so the run ends here with the cache's own reason.
    if (!cache.last_was_incremental() || kept.size() != full.size()) {
        std::printf("ERRO: o caminho incremental não foi usado (%s)\n", cache.last_full_walk_reason().c_str());
        return 1;
    }
    // A second cache object on the same path holds nothing in memory from the first, so the tree
    // it starts from has to come out of the saved file.
    pelk::RemoteTreeCache reopened(home.path("state/tree.json"));
    const Figure from_file = measure(drive, [&] { kept = reopened.snapshot(*client, sync, key); });
    print("unchanged pass, tree read from its file", from_file);

    // Changes of several kinds, as another device makes them.
    auto other = pelk::testing::emulator_client(drive);
    for (int i = 0; i < changes; ++i) {
        // Steps of 997 scatter the picks: changes 1, 2 and 3 take files 997, 1994 and 2991. With
        // 20000 files 997 shares no factor with the count, so no file is picked twice until every
        // one has been used.
        const auto& id = file_ids[static_cast<std::size_t>(i) * 997 % file_ids.size()];
        // The kinds rotate, so the default 10 changes make two of each.
        switch (i % 5) {
            case 0: drive->add_file("novo " + std::to_string(i) + ".txt", "n", ids[static_cast<std::size_t>(i)]); break;
            case 1: other->rename_file(id, "renomeado " + std::to_string(i) + ".txt"); break;
            case 2: other->trash_file(id); break;
            case 3: other->move_file(id, ids[static_cast<std::size_t>(i) * 7 % ids.size()]); break;
            // A folder rename alters the path of everything below it, and the snapshots are keyed
            // by path. Change 4 renames folder 52, which moves the keys of the files in it too.
            case 4: other->rename_file(ids[static_cast<std::size_t>(i) * 13 % ids.size()], "pasta renomeada " + std::to_string(i)); break;
        }
    }
    const Figure after = measure(drive, [&] { kept = cache.snapshot(*client, sync, key); });
    print("pass after the changes, with the feed", after);
    // The earlier full walk predates the changes, so a new one is taken. Nothing is modified
    // between the two passes, so both describe the same state.
    const Figure after_walk = measure(drive, [&] { full = client->snapshot(sync); });
    print("pass after the changes, full walk", after_walk);
    // Equal sizes plus every walked path found in the kept tree rule out missing and extra
    // entries. The incremental check matters because a pass that fell back to a full walk would
    // match without testing the feed.
    bool same = kept.size() == full.size() && cache.last_was_incremental();
    for (const auto& [path, entry] : full) {
        auto it = kept.find(path);
        if (it == kept.end() || it->second.file_id != entry.file_id || it->second.modified_time != entry.modified_time)
            same = false;
    }
    std::printf("after %d changes the kept tree %s a full walk\n", changes, same ? "equals" : "DIFFERS FROM");

    auto ratio = [](const Figure& a, const Figure& b, bool time) {
        const double x = time ? a.seconds : static_cast<double>(a.requests);
        const double y = time ? b.seconds : static_cast<double>(b.requests);
        return y > 0 ? x / y : 0.0;
    };
    std::printf("unchanged pass: %.0fx fewer requests, %.1fx faster than the full walk\n",
                ratio(walk, unchanged, false), ratio(walk, unchanged, true));
    std::printf("after %d changes: %.0fx fewer requests, %.1fx faster than the full walk\n", changes,
                ratio(after_walk, after, false), ratio(after_walk, after, true));
    // Fails on a tree mismatch or when the unchanged pass took more than two requests. Times do
    // not affect the exit code.
    return same && unchanged.requests <= 2 ? 0 : 1;
}
#endif
