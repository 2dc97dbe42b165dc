// Uploads through the transfer queue beside the same uploads made directly
// with the Drive client, to the same emulator in the same run.
//
//   transfer_queue_bench [--files N] [--folders N] [--size-mb N] [--chunk-mb N] [--rounds N]
//
// Defaults: a tree of 2 000 small files in 100 folders, and a 1024 MiB file
// in pieces of 8 MiB. PELK_BENCH_SIZE_MB also sets the size. The emulator
// runs in a child process so that the memory figures are the queue's alone.
#if !__has_include("drive_emulator/emulator.h")
#include <cstdio>
int main() {
    std::puts("transfer_queue_bench needs the Drive emulator");
    return 0;
}
#else
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "database.h"
#include "drive/google_drive_client.h"
#include "drive_emulator/emulator.h"
#include "support/bench_support.h"
#include "transfers/transfer_queue.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

namespace {

// The same uploads without the queue: folders first, parent before child, then each file.
void upload_directly(pelk::GoogleDriveClient& client, const fs::path& top, const std::string& name) {
    const std::string top_id = client.create_folder(name, "root").value("id", "");
    std::map<std::string, std::string> ids{{"", top_id}};
    for (const auto& entry : pelk::TransferQueue::_tree_order(top)) {
        const auto slash = entry.relative.rfind('/');
        const std::string parent = ids.at(slash == std::string::npos ? "" : entry.relative.substr(0, slash));
        if (entry.is_folder)
            ids[entry.relative] = client.create_folder(entry.path.filename().string(), parent).value("id", "");
        else
            client.upload_file(entry.path, entry.path.filename().string(), parent);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t size_mb = env_int("PELK_BENCH_SIZE_MB", 1024);
    int chunk_mb = 8, folders = 100, files = 2000, rounds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const long long value = std::atoll(argv[i + 1]);
        if (key == "--size-mb") size_mb = value;
        else if (key == "--chunk-mb") chunk_mb = static_cast<int>(value);
        else if (key == "--folders") folders = std::max(1, static_cast<int>(value));
        else if (key == "--files") files = static_cast<int>(value);
        else if (key == "--rounds") rounds = std::max(1, static_cast<int>(value));
    }
    const fs::path work = fs::temp_directory_path() / ("pelk-queue-bench-" + std::to_string(getpid()));
    fs::create_directories(work);

    drive_emulator::Options emulator_options;
    emulator_options.content_dir = work / "emulator";
    emulator_options.quota_limit = std::nullopt;
    EmulatorProcess emulator(emulator_options);
    if (!emulator.started()) {
        std::cerr << "the emulator did not start\n";
        return 1;
    }
    const std::string base = emulator.base_url();
    const std::string token = emulator.token();

    // The tree: files spread over folders in two levels (ten folders per top folder).
    const fs::path tree = work / "tree";
    for (int f = 0; f < folders; ++f) {
        const fs::path dir = tree / ("t" + std::to_string(f / 10)) / ("d" + std::to_string(f));
        fs::create_directories(dir);
    }
    for (int f = 0; f < files; ++f) {
        const int folder = f % folders;
        std::ofstream(tree / ("t" + std::to_string(folder / 10)) / ("d" + std::to_string(folder)) /
                      ("file" + std::to_string(f) + ".txt"))
            << "conteúdo " << f << "\n";
    }
    const fs::path big = work / "big.bin";
    write_test_file(big, size_mb);

    auto transport = std::make_shared<CountingTransport>();
    pelk::GoogleDriveClientOptions options;
    options.transport = transport;
    pelk::GoogleDriveClient client(std::make_shared<FixedToken>(token), chunk_mb, options);
    client.account_info();  // connection open, libraries warmed up
    pelk::Database database(work / "state" / "pelk_drive.db");
    database.list_transfers();
    const std::int64_t idle_kib = status_kib("VmRSS:");

    std::cout << "tree of " << files << " files in " << folders << " folders; file of " << size_mb
              << " MiB in pieces of " << chunk_mb << " MiB; best of " << rounds << " rounds; emulator on " << base
              << "\n";

    // The two take turns; the best round of each counts, since other work on
    // the machine only ever slows a round down.
    double queue_tree = 1e9, direct_tree = 1e9, queue_big = 1e9, direct_big = 1e9;
    double queue_tree_cpu = 1e9, direct_tree_cpu = 1e9;
    long queue_tree_requests = 0, direct_tree_requests = 0;
    std::int64_t queue_peak = 0, direct_peak = 0;
    for (int round = 0; round < rounds; ++round) {
        pelk::TransferQueue queue(database, client);
        transport->count = 0;
        double cpu = cpu_seconds();
        auto start = Clock::now();
        upload_directly(client, tree, "direct-" + std::to_string(round));
        direct_tree = std::min(direct_tree, seconds_since(start));
        direct_tree_cpu = std::min(direct_tree_cpu, cpu_seconds() - cpu);
        direct_tree_requests = transport->count;

        transport->count = 0;
        cpu = cpu_seconds();
        start = Clock::now();
        queue.enqueue_upload(tree, "root");
        const auto jobs = queue.process_all();
        queue_tree = std::min(queue_tree, seconds_since(start));
        queue_tree_cpu = std::min(queue_tree_cpu, cpu_seconds() - cpu);
        queue_tree_requests = transport->count;
        if (jobs.size() != 1 || jobs[0].status != "completed") std::cerr << "queue tree upload failed\n";

        reset_peak();
        ::sync();
        start = Clock::now();
        queue.enqueue_upload(big, "root");
        const auto big_jobs = queue.process_all();
        queue_big = std::min(queue_big, seconds_since(start));
        queue_peak = std::max(queue_peak, status_kib("VmHWM:"));
        if (big_jobs.size() != 1 || big_jobs[0].status != "completed") std::cerr << "queue file upload failed\n";

        reset_peak();
        ::sync();
        start = Clock::now();
        client.upload_file(big, "direct.bin", "root");
        direct_big = std::min(direct_big, seconds_since(start));
        direct_peak = std::max(direct_peak, status_kib("VmHWM:"));
    }

    std::printf("tree     queue %6.2f s, %ld requests; direct %6.2f s, %ld requests; overhead %.2fx (target <= 1.20)\n",
                queue_tree, queue_tree_requests, direct_tree, direct_tree_requests, queue_tree / direct_tree);
    std::printf("         CPU of this process: queue %.2f s, direct %.2f s\n", queue_tree_cpu, direct_tree_cpu);
    const double mib = static_cast<double>(size_mb);
    std::printf("file     queue %7.1f MiB/s; direct %7.1f MiB/s; ratio %.2f (target >= 0.90)\n", mib / queue_big,
                mib / direct_big, direct_big / queue_big);
    std::printf("memory   idle %.1f MiB; peak above idle: queue %.1f MiB, direct %.1f MiB (target <= %d MiB)\n",
                static_cast<double>(idle_kib) / 1024.0, static_cast<double>(queue_peak - idle_kib) / 1024.0,
                static_cast<double>(direct_peak - idle_kib) / 1024.0, chunk_mb + 64);

    // What the queue adds per report: one read of the job's row, one write of its counters.
    {
        pelk::TransferJob probe;
        probe.direction = "upload";
        probe.source = probe.destination = probe.display_name = "probe";
        const auto id = database.enqueue_transfer(probe);
        constexpr int n = 2000;
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) database.get_transfer(id);
        const double read_us = seconds_since(start) * 1e6 / n;
        start = Clock::now();
        for (int i = 0; i < n; ++i) database.update_transfer(id, {.transferred_bytes = i, .total_bytes = n});
        const double write_us = seconds_since(start) * 1e6 / n;
        std::printf("database control check %.0f us, progress write %.0f us\n", read_us, write_us);
    }

    fs::remove_all(work);
    return 0;
}

#endif
