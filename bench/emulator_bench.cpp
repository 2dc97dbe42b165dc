// Drive emulator throughput: listing a large folder in pages of 1000, and a
// large media download and resumable upload with the curl program as client.
// Each figure is printed beside a reference measured in the same run.
//
//   emulator_bench [CHILDREN [MEGABYTES]]
//   (or PELK_BENCH_EMULATOR_CHILDREN / PELK_BENCH_EMULATOR_MB; defaults 100000 and 1024)
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "drive_emulator/emulator.h"
#include "support/bench_support.h"

using namespace pelk::bench;

namespace {

// Collects the command's standard output only. A failed popen gives an empty string and the exit
// status is not passed on, so callers judge success from the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Write callback for libcurl; `out` is the string given as CURLOPT_WRITEDATA. It must return the
// full byte count, as any other value makes curl abort the transfer.
std::size_t append(char* p, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

}  // namespace

int main(int argc, char** argv) {
    long long children = argc > 1 ? std::atoll(argv[1]) : env_int("PELK_BENCH_EMULATOR_CHILDREN", 100000);
    long long megabytes = argc > 2 ? std::atoll(argv[2]) : env_int("PELK_BENCH_EMULATOR_MB", 1024);
    auto work = std::filesystem::temp_directory_path() / ("emulator-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);

    // The emulator lives in this process, so the memory figures printed at the end include it,
    // while the curl programs run as separate processes.
    drive_emulator::Options options;
    options.content_dir = work / "content";
    drive_emulator::DriveEmulator emulator(options);
    emulator.start();
    auto token = emulator.issue_tokens({drive_emulator::DRIVE_SCOPE}).access_token;
    auto base = emulator.base_url();
    std::cout << "emulator at " << base << "; " << children << " children, " << megabytes << " MiB transfers\n";

    // ---- listing ---------------------------------------------------------------------------
    auto t0 = Clock::now();
    auto folder = emulator.add_folder("Big");
    for (long long i = 0; i < children; ++i)
        emulator.add_native("doc " + std::to_string(i), drive_emulator::DOCUMENT_MIME, folder);
    std::cout << "seeded in " << seconds_since(t0) << " s\n";

    CURL* curl = curl_easy_init();
    // The asterisk turns proxies off for every host, so a proxy set in the environment cannot get
    // between the client and the emulator.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    // curl keeps the pointer to this list instead of copying it, so the list is freed only after
    // the last request of the reference loop.
    struct curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    std::string fields = "nextPageToken,files(id,name,mimeType,parents,size,md5Checksum,modifiedTime,trashed)";
    // The query holds spaces, quotes and an equals sign, so it must be escaped to fit in a URL.
    // Length 0 makes curl measure the string itself. Both results belong to curl and are released
    // once list_url has copied them.
    char* q = curl_easy_escape(curl, ("'" + folder + "' in parents and trashed = false").c_str(), 0);
    char* f = curl_easy_escape(curl, fields.c_str(), 0);
    std::string list_url = base + "/drive/v3/files?pageSize=1000&orderBy=folder,name_natural&q=" + q + "&fields=" + f;
    curl_free(q);
    curl_free(f);
    std::string token_param;
    long pages = 0, items = 0;
    std::size_t listed_bytes = 0;
    t0 = Clock::now();
    // Follows nextPageToken until a page comes without one. 100000 children at 1000 a page take
    // 100 requests. The body is new on each turn, so WRITEDATA has to be set again each time.
    for (;;) {
        std::string body;
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_URL, (list_url + token_param).c_str());
        if (curl_easy_perform(curl) != CURLE_OK) {
            std::cerr << "listing failed\n";
            return 1;
        }
        listed_bytes += body.size();
        auto j = nlohmann::json::parse(body);
        ++pages;
        items += static_cast<long>(j["files"].size());
        if (!j.contains("nextPageToken")) break;
        // Appended to the unchanged list_url, replacing the previous token; it is empty for the
        // first page.
        token_param = "&pageToken=" + j["nextPageToken"].get<std::string>();
    }
    double list_s = seconds_since(t0);
    // Reference: the same number of requests and bytes as a plain media download of one page's size.
    auto page_blob = emulator.add_file_of_size("page.bin", static_cast<std::int64_t>(listed_bytes / std::max(1L, pages)));
    t0 = Clock::now();
    // Reuses the same handle and headers and fetches a blob of the average page size, so the gap
    // between the two times is what building the listing costs.
    for (long i = 0; i < pages; ++i) {
        std::string body;
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_URL, (base + "/drive/v3/files/" + page_blob + "?alt=media").c_str());
        curl_easy_perform(curl);
    }
    double blob_s = seconds_since(t0);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The last ratio divides the two rates, and the page counts cancel out: a listing of 4 s
    // against 1 s of plain media gives 0.25. At 100 pages, those 4 s are 25 pages/s, or x1.25 of
    // the target.
    std::printf("listing: %ld items in %ld pages, %.2f s, %.1f pages/s (target 20: x%.2f); "
                "same requests as plain media: %.1f pages/s (listing/plain = %.2f)\n",
                items, pages, list_s, pages / list_s, pages / list_s / 20.0, pages / blob_s, blob_s / list_s);

    // ---- media download and resumable upload with the curl program ------------------------------
    long long size = megabytes * 1024 * 1024;
    // Read before the large file is seeded, so memory held on to by the seeding shows up as growth
    // too.
    long rss_before = static_cast<long>(status_kib("VmRSS:"));
    t0 = Clock::now();
    auto big = emulator.add_file_of_size("big.bin", size);
    std::printf("seeded %lld MiB in %.2f s\n", megabytes, seconds_since(t0));
    // The stored file on disk serves three times: for the disk-read reference, as input to md5sum
    // and as the source of the upload.
    auto content = emulator.content_path(big).value();
    auto auth = "-H 'Authorization: Bearer " + token + "'";

    // The time includes starting the shell and the program, which weighs on references and
    // transfers alike.
    auto timed = [](const std::string& cmd) {
        auto t = Clock::now();
        auto out = run(cmd);
        return std::make_pair(seconds_since(t), out);
    };
    auto [ref_read_s, ignored1] = timed("curl -s -o /dev/null file://" + content.string());
    // The body is discarded, so -w is all that reaches the output: a complete 1024 MiB download
    // reads "200 1073741824".
    auto [down_s, down_out] = timed("curl -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' " + auth +
                                    " '" + base + "/drive/v3/files/" + big + "?alt=media'");
    // Decimal megabytes, unlike the MiB of the size argument: 1024 MiB is about 1073.7 MB, so a 4
    // s transfer counts as 268 MB/s.
    double mb = static_cast<double>(size) / 1e6;
    std::printf("download: %s in %.2f s = %.0f MB/s (target 300: x%.2f); curl reading the same file from disk: "
                "%.0f MB/s (download/disk = %.2f)\n",
                down_out.c_str(), down_s, mb / down_s, mb / down_s / 300.0, mb / ref_read_s, ref_read_s / down_s);

    // Opens the upload session. The -i option puts the response headers in the output, which is
    // where the session address comes back.
    auto init = run("curl -s --noproxy '*' -i -X POST " + auth +
                    " -H 'Content-Type: application/json; charset=UTF-8' -H 'X-Upload-Content-Length: " +
                    std::to_string(size) + "' -d '{\"name\":\"uploaded.bin\"}' '" + base +
                    "/upload/drive/v3/files?uploadType=resumable&fields=id,size,md5Checksum'");
    std::string location;
    // Accepts either capitalisation and skips the 10 characters of the header name, colon and
    // space. HTTP lines end in CRLF and getline removes only the LF, so the CR is trimmed
    // afterwards; left in, it would spoil the address.
    std::istringstream lines(init);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0) location = line.substr(10);
    while (!location.empty() && (location.back() == '\r' || location.back() == '\n')) location.pop_back();
    if (location.empty()) {
        std::cerr << "upload initiation failed:\n" << init << "\n";
        return 1;
    }
    // Hashing the same bytes gives both the speed reference for the upload and the digest it is
    // checked against.
    auto [md5_s, md5_out] = timed("md5sum " + content.string());
    // The empty Expect header stops curl from waiting for a 100 Continue before it sends the body.
    auto [up_s, up_out] = timed("curl -s --noproxy '*' -H 'Expect:' -T " + content.string() + " '" + location + "'");
    // Parsing without exceptions turns a reply that is not JSON into a non-object. The run then
    // counts as a mismatch and the raw reply is printed instead of a size.
    auto uploaded = nlohmann::json::parse(up_out, nullptr, false);
    bool same = uploaded.is_object() && uploaded.value("md5Checksum", "") == md5_out.substr(0, 32);
    std::printf("upload: %s in %.2f s = %.0f MB/s (target 300: x%.2f); md5sum of the same file: %.0f MB/s "
                "(upload/md5sum = %.2f)%s\n",
                uploaded.is_object() ? uploaded.value("size", "?").c_str() : up_out.c_str(), up_s, mb / up_s,
                mb / up_s / 300.0, mb / md5_s, md5_s / up_s, same ? "" : " MD5 MISMATCH");
    long rss_after = static_cast<long>(status_kib("VmRSS:"));
    // The high-water mark covers the whole life of the process, so seeding and listing the
    // children can set it as well as the transfers.
    long peak = static_cast<long>(status_kib("VmHWM:"));
    std::printf("memory: resident %ld MiB before the transfers, %ld MiB after, peak %ld MiB, for %lld MiB moved "
                "each way\n",
                rss_before / 1024, rss_after / 1024, peak / 1024, megabytes);

    // Stopped before its content directory is deleted. The error code keeps a failed deletion from
    // throwing and hiding the result.
    emulator.stop();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    // Only the MD5 comparison decides the exit code; missing a speed target does not fail the run.
    return same ? 0 : 1;
}
