#pragma once
// The Drive and transfer-queue commands of pelkdrive-cli: thin wrappers over
// CloudManager and TransferQueue with the same configuration, sign-in and
// state database as the desktop program.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pelk {

class CloudCommands {
public:
    // Adds ls, search, trash, shared, mkdir, rename, rm, restore, link,
    // unlink, share, upload, download and queue to `app`.
    explicit CloudCommands(CLI::App& app);
    // The exit code of the chosen command, or nothing when none of these was
    // chosen. Failures throw, as the other commands do.
    std::optional<int> run();

private:
    CLI::App* ls_;
    CLI::App* search_;
    CLI::App* trash_;
    CLI::App* shared_;
    CLI::App* mkdir_;
    CLI::App* rename_;
    CLI::App* rm_;
    CLI::App* restore_;
    CLI::App* link_;
    CLI::App* unlink_;
    CLI::App* share_;
    CLI::App* upload_;
    CLI::App* download_;
    CLI::App* queue_;
    CLI::App* queue_list_;
    CLI::App* queue_run_;
    CLI::App* queue_pause_;
    CLI::App* queue_resume_;
    CLI::App* queue_cancel_;
    CLI::App* queue_clear_;

    bool json_ = false;
    bool writer_ = false;
    std::string id_;
    std::string text_;
    std::string in_;
    std::string to_;
    std::vector<std::string> paths_;
    long long job_ = 0;
};

}  // namespace pelk
