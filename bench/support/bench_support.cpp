/*
 * Times code and shell commands, reads this process's memory and CPU figures, writes test files,
 * and serves the Drive emulator from a forked child. Two pipes join child and parent: over the
 * first the child sends a single report of port, token and seed text, and the second only keeps
 * the child alive until the parent's end closes. Once forked, the constructor blocks until the
 * report pipe is closed, and the destructor must release the child before waiting for it.
 */
#include "support/bench_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/google_endpoint.h"
#include "drive_emulator/emulator.h"

namespace pelk::bench {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_command(const std::string& command) {
    return seconds([&] {
        if (std::system(command.c_str()) != 0) std::cerr << "command failed: " << command << "\n";
    });
}

long long env_int(const char* name, long long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoll(v) : fallback;
}

std::int64_t status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix(key);
    // The key must open the line; stoll then skips the blanks and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

void write_test_file(const std::filesystem::path& path, std::int64_t mib) {
    std::ofstream out(path, std::ios::binary);
    std::string block(static_cast<std::size_t>(MIB), '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    for (std::int64_t i = 0; i < mib; ++i) {
        // The first two bytes hold the low and high byte of the index, so block 258 starts with 2
        // and 1.
        block[0] = static_cast<char>(i);
        block[1] = static_cast<char>(i >> 8);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

HttpResponse CountingTransport::perform(const HttpRequest& request) {
    ++count;
    return inner.perform(request);
}

EmulatorProcess::EmulatorProcess(const drive_emulator::Options& options, const Seed& seed) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) return;
    child_ = fork();
    if (child_ == 0) {
        close(report[0]);
        // If the child kept this write end, its own read below would never see end of file.
        close(hold[1]);
        std::string text = "0\n";
        {
            drive_emulator::DriveEmulator emulator(options);
            emulator.start();
            std::ostringstream out;
            out << emulator.port() << ' ' << emulator.issue_tokens().access_token << '\n';
            if (seed) out << seed(emulator);
            text = out.str();
            if (write(report[1], text.data(), text.size()) < 0) _exit(1);
            // Closing gives the parent its end of file, which ends the parent's read loop.
            close(report[1]);
            char c;
            while (read(hold[0], &c, 1) > 0) {
            }
            emulator.stop();
        }
        // _exit skips exit handlers and the stdio buffers copied from the parent; the scope above
        // has already destroyed the emulator.
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    hold_fd_ = hold[1];
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(report[0]);
    std::istringstream in(text);
    in >> port_ >> token_;
    // Skips the newline after the token, so that extra_ starts with the seed's text and may span
    // several lines.
    in.get();
    std::getline(in, extra_, '\0');
    if (port_ > 0) setenv(std::string(GOOGLE_ENDPOINT_VARIABLE).c_str(), base_url().c_str(), 1);
}

EmulatorProcess::~EmulatorProcess() {
    // Closing comes first: it ends the child's blocking read, without which waitpid would wait
    // forever.
    if (hold_fd_ >= 0) close(hold_fd_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
}

std::string EmulatorProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace pelk::bench
