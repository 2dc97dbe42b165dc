#pragma once
// What the benchmarks share: clocks and best-of rounds, memory figures of
// this process, commands run beside ours, a fixed access token, a counting
// transport, test files, and the Drive emulator served from a child process
// (so that the memory and CPU figures are ours alone).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "drive/http_transport.h"
#include "drive/request_executor.h"

namespace drive_emulator {
class DriveEmulator;
struct Options;
}  // namespace drive_emulator

namespace pelk::bench {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t MIB = 1048576;

double seconds_since(Clock::time_point start);

template <class F>
double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return seconds_since(start);
}

// Best of `rounds` runs: the figure least disturbed by other work on the machine.
template <class F>
double best_of(int rounds, F&& f) {
    double best = 1e18;
    for (int i = 0; i < rounds; ++i) best = std::min(best, seconds(f));
    return best;
}

// A shell command's wall time; a failure is reported on stderr.
double run_command(const std::string& command);

// An integer from the environment, or `fallback` when unset or empty.
long long env_int(const char* name, long long fallback);

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
std::int64_t status_kib(const char* key);
// Starts a new peak for VmHWM.
void reset_peak();
// CPU time of this process alone, which other work on the machine does not
// stretch the way it stretches wall time.
double cpu_seconds();
// The machine's load averages as `uptime` shows them, for the figures' context.
std::string load_average();

// A file of `mib` MiB of varied bytes, each MiB different.
void write_test_file(const std::filesystem::path& path, std::int64_t mib);

class FixedToken : public AccessTokenSource {
public:
    explicit FixedToken(std::string token) : token_(std::move(token)) {}
    std::string access_token() override { return token_; }
    void refresh() override {}

private:
    std::string token_;
};

// Counts the requests sent through it.
class CountingTransport : public HttpTransport {
public:
    HttpResponse perform(const HttpRequest& request) override;
    CurlTransport inner;
    long count = 0;
};

// The emulator served by a forked child until this object goes. `seed` runs
// in the child before it reports; the text it returns comes back as extra().
// The constructor points PELKDRIVE_GOOGLE_ENDPOINT at the child.
class EmulatorProcess {
public:
    using Seed = std::function<std::string(drive_emulator::DriveEmulator&)>;
    EmulatorProcess(const drive_emulator::Options& options, const Seed& seed = nullptr);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base_url() const;
    // A Drive access token for the signed-in account.
    const std::string& token() const { return token_; }
    const std::string& extra() const { return extra_; }

private:
    pid_t child_ = -1;
    int hold_fd_ = -1;
    int port_ = 0;
    std::string token_;
    std::string extra_;
};

}  // namespace pelk::bench
