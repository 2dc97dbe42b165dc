// Transfers and snapshot of the Drive client against the emulator, beside
// curl doing the same transfers to the same emulator in the same run.
//
//   drive_client_bench [--size-mb N] [--chunk-mb N] [--rounds N] [--tree-folders N] [--tree-files N]
//
// Defaults: a 1024 MiB file, 8 MiB pieces,
// a tree of 20 000 files in 2 000 folders. PELK_BENCH_SIZE_MB also sets the size.
// The emulator runs in a child process so that the memory figures are the
// client's alone.
#if !__has_include("drive_emulator/emulator.h")
#include <cstdio>
int main() {
    std::puts("drive_client_bench needs the Drive emulator");
    return 0;
}
#else
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/constants.h"
#include "core/md5.h"
#include "drive/google_drive_client.h"
#include "drive_emulator/emulator.h"
#include "support/bench_support.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

namespace {

// A tree for the snapshot: folders in two levels (one top folder per 50),
// files spread evenly over all of them. Returns the top folder's ID.
std::string seed_tree(drive_emulator::DriveEmulator& emulator, int folders, int files) {
    const std::string folder_mime(pelk::GOOGLE_FOLDER_MIME);
    const int tops = std::max(1, folders / 50);
    const int inner = std::max(0, folders - tops);
    // Children per folder first, then the nesting, so no reference into the tree moves while it grows.
    std::vector<nlohmann::json> children(static_cast<std::size_t>(tops + inner), nlohmann::json::array());
    for (int f = 0; f < files; ++f) {
        std::string name = "file";
        name.append(std::to_string(f)).append(".txt");
        children[static_cast<std::size_t>(f % (tops + inner))].push_back({{"name", name}, {"content", "x"}});
    }
    auto folder = [&](std::string name, nlohmann::json kids) {
        return nlohmann::json{{"name", std::move(name)}, {"mimeType", folder_mime}, {"children", std::move(kids)}};
    };
    for (int k = 0; k < inner; ++k)
        children[static_cast<std::size_t>(k % tops)].push_back(
            folder("d" + std::to_string(k), std::move(children[static_cast<std::size_t>(tops + k)])));
    nlohmann::json top = nlohmann::json::array();
    for (int t = 0; t < tops; ++t) top.push_back(folder("t" + std::to_string(t), std::move(children[static_cast<std::size_t>(t)])));
    const auto ids = emulator.seed_json({{"files", nlohmann::json::array({folder("Bench", std::move(top))})}});
    return ids.at("Bench");
}

std::string curl_session(const std::string& base, const std::string& token, std::int64_t size, const fs::path& headers) {
    run_command("curl -s -o /dev/null -D '" + headers.string() + "' -X POST '" + base +
             "/upload/drive/v3/files?uploadType=resumable' -H 'Authorization: Bearer " + token +
             "' -H 'Content-Type: application/json; charset=UTF-8' -H 'X-Upload-Content-Length: " +
             std::to_string(size) + "' -d '{\"name\":\"curl.bin\"}'");
    std::ifstream in(headers);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 9 && (line.rfind("Location:", 0) == 0 || line.rfind("location:", 0) == 0)) {
            auto url = line.substr(9);
            while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
            while (!url.empty() && url.front() == ' ') url.erase(0, 1);
            return url;
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mb = env_int("PELK_BENCH_SIZE_MB", 1024);
    int chunk_mb = 8, folders = 2000, files = 20000, rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const long long value = std::atoll(argv[i + 1]);
        if (key == "--size-mb") size_mb = value;
        else if (key == "--chunk-mb") chunk_mb = static_cast<int>(value);
        else if (key == "--tree-folders") folders = static_cast<int>(value);
        else if (key == "--tree-files") files = static_cast<int>(value);
        else if (key == "--rounds") rounds = std::max(1, static_cast<int>(value));
    }
    const std::int64_t size = size_mb * MIB;
    const fs::path work = fs::temp_directory_path() / ("pelk-drive-bench-" + std::to_string(getpid()));
    fs::create_directories(work);

    drive_emulator::Options emulator_options;
    emulator_options.content_dir = work / "emulator";
    emulator_options.quota_limit = std::nullopt;
    EmulatorProcess emulator(emulator_options, [&](drive_emulator::DriveEmulator& e) {
        const auto download_id = e.add_file_of_size("download.bin", size);
        return download_id + " " + seed_tree(e, folders, files);
    });
    if (!emulator.started()) {
        std::cerr << "the emulator did not start\n";
        return 1;
    }
    std::string download_id, tree_root;
    std::istringstream(emulator.extra()) >> download_id >> tree_root;
    const std::string base = emulator.base_url();
    const std::string token = emulator.token();

    const fs::path source = work / "upload.bin";
    write_test_file(source, size_mb);

    auto transport = std::make_shared<CountingTransport>();
    pelk::GoogleDriveClientOptions options;
    options.transport = transport;
    pelk::GoogleDriveClient client(std::make_shared<FixedToken>(token), chunk_mb, options);
    client.account_info();  // connection open, libraries warmed up
    const std::int64_t idle_kib = status_kib("VmRSS:");

    std::cout << "file " << size_mb << " MiB, pieces of " << chunk_mb << " MiB, best of " << rounds
              << " rounds, emulator on " << base << "\n";

    // Ours and curl take turns; the best round of each counts, since other
    // work on the machine only ever slows a round down.
    // The entry as a listing gives it, Drive's MD5 included, so the download is checked as in a sync.
    pelk::RemoteEntry entry;
    for (const auto& child : client.list_children("root"))
        if (child.file_id == download_id) entry = child;
    if (entry.file_id.empty() || !entry.md5) {
        std::cerr << "the file to download is not listed with its MD5\n";
        return 1;
    }
    double ours_up = 1e9, curl_up = 1e9, ours_down = 1e9, curl_down = 1e9, curl_flush = 1e9, md5_alone = 1e9;
    std::int64_t up_peak = 0, down_peak = 0;
    long download_requests = 0;
    for (int round = 0; round < rounds; ++round) {
        reset_peak();
        ::sync();  // each transfer starts with no earlier writes still going to disk
        auto start = Clock::now();
        const auto item = client.upload_file(source, "ours.bin", "root");
        ours_up = std::min(ours_up, seconds_since(start));
        up_peak = std::max(up_peak, status_kib("VmHWM:"));
        if (item.value("size", "") != std::to_string(size)) std::cerr << "upload size mismatch\n";
        const auto session = curl_session(base, token, size, work / "headers.txt");
        ::sync();
        curl_up = std::min(curl_up, run_command("curl -s -o /dev/null -X PUT -H 'Expect:' -H 'Authorization: Bearer " +
                                                token + "' -T '" + source.string() + "' '" + session + "'"));

        reset_peak();
        ::sync();
        transport->count = 0;
        start = Clock::now();
        client.download_file(entry, work / "ours-download.bin");
        download_requests = transport->count;
        ours_down = std::min(ours_down, seconds_since(start));
        down_peak = std::max(down_peak, status_kib("VmHWM:"));
        fs::remove(work / "ours-download.bin");
        const auto curl_file = work / "curl-download.bin";
        ::sync();
        const double got = run_command("curl -s -o '" + curl_file.string() + "' -H 'Authorization: Bearer " + token +
                                       "' '" + base + "/drive/v3/files/" + download_id + "?alt=media'");
        // Ours also puts the file on disk before naming it: the reference
        // is curl followed by the same flush.
        const double flushed = run_command("sync --data '" + curl_file.string() + "'");
        if (got + flushed < curl_down + curl_flush) {
            curl_down = got;
            curl_flush = flushed;
        }
        start = Clock::now();
        if (pelk::md5_file(curl_file) != *entry.md5) std::cerr << "curl download differs\n";
        md5_alone = std::min(md5_alone, seconds_since(start));
        fs::remove(curl_file);
    }

    const double mib = static_cast<double>(size_mb);
    std::printf("load     %s\n", load_average().c_str());
    std::printf("upload   ours %7.1f MiB/s  curl %7.1f MiB/s  RATIO %.2f (target >= 0.90)\n", mib / ours_up,
                mib / curl_up, curl_up / ours_up);
    std::printf("download ours %7.1f MiB/s  curl then a flush of its file %7.1f MiB/s  RATIO %.2f (target >= 0.90)\n",
                mib / ours_down, mib / (curl_down + curl_flush), (curl_down + curl_flush) / ours_down);
    std::printf("         curl alone %7.1f MiB/s (ratio %.2f); MD5 of the same bytes alone %7.1f MiB/s; "
                "%ld requests per download\n",
                mib / curl_down, curl_down / ours_down, mib / md5_alone, download_requests);
    const double limit_mib = static_cast<double>(chunk_mb) + 64.0;
    std::printf("memory   idle %.1f MiB; peak above idle: upload %.1f MiB, download %.1f MiB (target <= %.0f MiB)\n",
                static_cast<double>(idle_kib) / 1024.0, static_cast<double>(up_peak - idle_kib) / 1024.0,
                static_cast<double>(down_peak - idle_kib) / 1024.0, limit_mib);

    // Snapshot of the seeded tree.
    transport->count = 0;
    const auto start = Clock::now();
    const auto snap = client.snapshot(tree_root);
    const double snap_time = seconds_since(start);
    std::printf("snapshot %zu entries (%d folders, %d files): %ld requests, %.2f s\n", snap.size(), folders, files,
                transport->count, snap_time);

    fs::remove_all(work);
    return 0;
}

#endif
