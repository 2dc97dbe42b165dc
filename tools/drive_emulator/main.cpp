// drive-emulator: serves the Drive + OAuth emulator on 127.0.0.1 until
// interrupted.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "drive_emulator/emulator.h"

namespace {
// Turns the command line into Options, builds one emulator from them, fills it with the seeds and
// then serves until SIGINT or SIGTERM. The signal handler does nothing but set this flag, since
// very little is allowed inside a handler; main notices the flag and does the actual stopping in
// ordinary code. Exceptions from building, seeding or starting end in a message on stderr and exit
// status 1.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loopback stand-in for Google Drive v3 and Google OAuth"};
    drive_emulator::Options options;
    std::string seed_dir, seed_json, consent = "approve", client_id, client_secret, email, name;
    bool unlimited = false;
    app.add_option("--port", options.port, "port on 127.0.0.1 (0 picks a free one and prints it)");
    app.add_option("--seed", seed_dir, "a folder whose content becomes My Drive content")->check(CLI::ExistingDirectory);
    app.add_option("--seed-json", seed_json, "a JSON description of items to create")->check(CLI::ExistingFile);
    app.add_option("--requests-log", options.requests_log, "append one JSON line per request to this file");
    app.add_option("--auto-consent", consent, "answer of the consent screen")->check(CLI::IsMember({"approve", "deny"}));
    app.add_option("--content-dir", options.content_dir, "where file content is kept (default: a temporary folder)");
    app.add_option("--token-lifetime", options.access_token_lifetime_seconds, "access-token lifetime in seconds");
    app.add_option("--client-id", client_id, "OAuth client ID to accept (with --client-secret)");
    app.add_option("--client-secret", client_secret, "secret of --client-id");
    app.add_option("--user-email", email, "e-mail of the signed-in account");
    app.add_option("--user-name", name, "display name of the signed-in account");
    app.add_option("--max-page-size", options.max_page_size, "cut listing pages to at most this many items");
    app.add_option("--latency-ms", options.latency_ms, "delay before every answer, taken by each request on its own")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--threads", options.threads, "requests served at once (one per open connection)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--unlimited-quota", unlimited, "report no storage limit");
    // The macro returns from main itself for --help or a rejected argument, so the code below sees
    // options that already passed their checks.
    CLI11_PARSE(app, argc, argv);

    // IsMember has limited the text to two values, so whatever is not "deny" is "approve".
    options.consent = consent == "deny" ? drive_emulator::Consent::Deny : drive_emulator::Consent::Approve;
    // A secret given without --client-id has no effect. The empty checks here and below keep the
    // defaults of Options when a flag is absent.
    if (!client_id.empty()) options.clients[client_id] = client_secret;
    if (!email.empty()) options.user.email = email;
    if (!name.empty()) options.user.display_name = name;
    if (unlimited) options.quota_limit.reset();
    try {
        drive_emulator::DriveEmulator emulator(options);
        if (!seed_dir.empty()) emulator.seed_folder(seed_dir);
        if (!seed_json.empty()) {
            std::ifstream in(seed_json);
            // Malformed JSON throws here and ends the program through the catch below, before a
            // port is opened.
            emulator.seed_json(nlohmann::json::parse(in));
        }
        // Seeding comes first, so the first request already finds the items.
        emulator.start();
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        // The address is printed after start() because --port 0 leaves the number open until then.
        // std::endl flushes, so a parent process reading a pipe gets the line at once.
        std::cout << "drive-emulator listening on " << emulator.base_url() << std::endl;
        std::cout << "port " << emulator.port() << std::endl;
        while (!g_stop) ::pause();
        emulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "drive-emulator: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
