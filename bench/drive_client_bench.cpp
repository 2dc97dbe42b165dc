// Transfers and snapshot of the Drive client against the emulator, beside
// curl doing the same transfers to the same emulator in the same run.
//
//   drive_client_bench [--size-mb N] [--chunk-mb N] [--rounds N] [--tree-folders N] [--tree-files N]
//
// Defaults: a 256 MiB file (the full check is --size-mb 1024), 8 MiB pieces,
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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/constants.h"
#include "core/google_endpoint.h"
#include "core/md5.h"
#include "drive/google_drive_client.h"
#include "drive_emulator/emulator.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t MIB = 1048576;

struct Setup {
    int port = 0;
    std::string token;
    std::string download_id;
    std::string tree_root;
};

std::int64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class FixedToken : public pelk::AccessTokenSource {
public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::string access_token() override { return token_; }
    void refresh() override {}

private:
    std::string token_;
};

class CountingTransport : public pelk::HttpTransport {
public:
    pelk::HttpResponse perform(const pelk::HttpRequest& request) override {
        ++count;
        return inner.perform(request);
    }
    pelk::CurlTransport inner;
    long count = 0;
};

// The emulator's side: seeds everything, reports, then serves until the parent goes.
[[noreturn]] void run_emulator(const fs::path& work, std::int64_t size, int folders, int files, int report_fd,
                               int wait_fd) {
    drive_emulator::Options options;
    options.content_dir = work / "emulator";
    options.quota_limit = std::nullopt;
    drive_emulator::DriveEmulator emulator(options);
    emulator.start();
    Setup s;
    s.port = emulator.port();
    s.token = emulator.issue_tokens().access_token;
    s.download_id = emulator.add_file_of_size("download.bin", size);
    // Folders in two levels (one top folder per 50), files spread evenly over all of them.
    const std::string folder_mime(pelk::GOOGLE_FOLDER_MIME);
    auto folder = [&](std::string name) {
        return nlohmann::json{{"name", std::move(name)}, {"mimeType", folder_mime}, {"children", nlohmann::json::array()}};
    };
    nlohmann::json top = nlohmann::json::array();
    const int tops = std::max(1, folders / 50);
    for (int t = 0; t < tops; ++t) top.push_back(folder("t" + std::to_string(t)));
    for (int k = 0; k < folders - tops; ++k)
        top[static_cast<std::size_t>(k % tops)]["children"].push_back(folder("d" + std::to_string(k)));
    std::vector<nlohmann::json*> all;
    for (auto& t : top) {
        all.push_back(&t);
        for (auto& d : t["children"]) all.push_back(&d);
    }
    for (int f = 0; f < files; ++f) {
        std::string name = "file";
        name.append(std::to_string(f)).append(".txt");
        (*all[static_cast<std::size_t>(f) % all.size()])["children"].push_back({{"name", name}, {"content", "x"}});
    }
    auto bench = folder("Bench");
    bench["children"] = std::move(top);
    const auto ids = emulator.seed_json({{"files", nlohmann::json::array({bench})}});
    s.tree_root = ids.at("Bench");
    std::ostringstream out;
    out << s.port << ' ' << s.token << ' ' << s.download_id << ' ' << s.tree_root << '\n';
    const auto text = out.str();
    if (write(report_fd, text.data(), text.size()) < 0) _exit(1);
    close(report_fd);
    char c;
    while (read(wait_fd, &c, 1) > 0) {
    }
    emulator.stop();
    _exit(0);
}

int run_curl(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) std::cerr << "curl failed: " << command << "\n";
    return rc;
}

std::string curl_session(const std::string& base, const std::string& token, std::int64_t size, const fs::path& headers) {
    run_curl("curl -s -o /dev/null -D '" + headers.string() + "' -X POST '" + base +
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
    std::int64_t size_mb = 256;
    if (const char* env = std::getenv("PELK_BENCH_SIZE_MB")) size_mb = std::atoll(env);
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

    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        close(hold[1]);
        run_emulator(work, size, folders, files, report[1], hold[0]);
    }
    close(report[1]);
    close(hold[0]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    Setup s;
    std::istringstream(text) >> s.port >> s.token >> s.download_id >> s.tree_root;
    if (s.port == 0) {
        std::cerr << "the emulator did not start\n";
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port);
    setenv(std::string(pelk::GOOGLE_ENDPOINT_VARIABLE).c_str(), base.c_str(), 1);

    // The file to upload.
    const fs::path source = work / "upload.bin";
    {
        std::ofstream out(source, std::ios::binary);
        std::string block(static_cast<std::size_t>(MIB), '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
        for (std::int64_t i = 0; i < size_mb; ++i) {
            block[0] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    auto transport = std::make_shared<CountingTransport>();
    pelk::GoogleDriveClientOptions options;
    options.transport = transport;
    pelk::GoogleDriveClient client(std::make_shared<FixedToken>(s.token), chunk_mb, options);
    client.account_info();  // connection open, libraries warmed up
    const std::int64_t idle_kib = status_kib("VmRSS:");

    std::cout << "file " << size_mb << " MiB, pieces of " << chunk_mb << " MiB, best of " << rounds
              << " rounds, emulator on " << base << "\n";

    // Ours and curl take turns; the best round of each counts, since other
    // work on the machine only ever slows a round down.
    // The entry as a listing gives it, Drive's MD5 included, so the download is checked as in a sync.
    pelk::RemoteEntry entry;
    for (const auto& child : client.list_children("root"))
        if (child.file_id == s.download_id) entry = child;
    if (entry.file_id.empty() || !entry.md5) {
        std::cerr << "the file to download is not listed with its MD5\n";
        return 1;
    }
    double ours_up = 1e9, curl_up = 1e9, ours_down = 1e9, curl_down = 1e9, curl_flush = 1e9, md5_alone = 1e9;
    std::int64_t up_peak = 0, down_peak = 0;
    for (int round = 0; round < rounds; ++round) {
        reset_peak();
        ::sync();  // each transfer starts with no earlier writes still going to disk
        auto start = Clock::now();
        const auto item = client.upload_file(source, "ours.bin", "root");
        ours_up = std::min(ours_up, seconds_since(start));
        up_peak = std::max(up_peak, status_kib("VmHWM:"));
        if (item.value("size", "") != std::to_string(size)) std::cerr << "upload size mismatch\n";
        const auto session = curl_session(base, s.token, size, work / "headers.txt");
        ::sync();
        start = Clock::now();
        run_curl("curl -s -o /dev/null -X PUT -H 'Expect:' -H 'Authorization: Bearer " + s.token + "' -T '" +
                 source.string() + "' '" + session + "'");
        curl_up = std::min(curl_up, seconds_since(start));

        reset_peak();
        ::sync();
        start = Clock::now();
        client.download_file(entry, work / "ours-download.bin");
        ours_down = std::min(ours_down, seconds_since(start));
        down_peak = std::max(down_peak, status_kib("VmHWM:"));
        fs::remove(work / "ours-download.bin");
        const auto curl_file = work / "curl-download.bin";
        ::sync();
        start = Clock::now();
        run_curl("curl -s -o '" + curl_file.string() + "' -H 'Authorization: Bearer " + s.token + "' '" + base +
                 "/drive/v3/files/" + s.download_id + "?alt=media'");
        curl_down = std::min(curl_down, seconds_since(start));
        // Ours also puts the file on disk before naming it and checks Drive's MD5:
        // these two references show what that costs on this machine.
        start = Clock::now();
        run_curl("sync --data '" + curl_file.string() + "'");
        curl_flush = std::min(curl_flush, seconds_since(start));
        start = Clock::now();
        if (pelk::md5_file(curl_file) != *entry.md5) std::cerr << "curl download differs\n";
        md5_alone = std::min(md5_alone, seconds_since(start));
        fs::remove(curl_file);
    }

    const double mib = static_cast<double>(size_mb);
    std::printf("upload   ours %7.1f MiB/s  curl %7.1f MiB/s  ratio %.2f (target >= 0.80)\n", mib / ours_up,
                mib / curl_up, curl_up / ours_up);
    std::printf("download ours %7.1f MiB/s  curl %7.1f MiB/s  ratio %.2f (target >= 0.80)\n", mib / ours_down,
                mib / curl_down, curl_down / ours_down);
    std::printf("         curl then its file flushed to disk %7.1f MiB/s (ratio %.2f); MD5 of the same bytes "
                "alone %7.1f MiB/s\n",
                mib / (curl_down + curl_flush), (curl_down + curl_flush) / ours_down, mib / md5_alone);
    const double limit_mib = static_cast<double>(chunk_mb) + 64.0;
    std::printf("memory   idle %.1f MiB; peak above idle: upload %.1f MiB, download %.1f MiB (target <= %.0f MiB)\n",
                static_cast<double>(idle_kib) / 1024.0, static_cast<double>(up_peak - idle_kib) / 1024.0,
                static_cast<double>(down_peak - idle_kib) / 1024.0, limit_mib);

    // Snapshot of the seeded tree.
    transport->count = 0;
    const auto start = Clock::now();
    const auto snap = client.snapshot(s.tree_root);
    const double snap_time = seconds_since(start);
    std::printf("snapshot %zu entries (%d folders, %d files): %ld requests, %.2f s\n", snap.size(), folders, files,
                transport->count, snap_time);

    close(hold[1]);
    waitpid(child, nullptr, 0);
    fs::remove_all(work);
    return 0;
}

#endif
