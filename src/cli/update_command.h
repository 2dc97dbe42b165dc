#pragma once
// `pelkdrive-cli update [--download [--to DIR]]`: the program's update check
// from the command line, and the verified download of the installer.
#include <string>

#include <CLI/CLI.hpp>

namespace pelk {

struct UpdateCommandOptions {
    bool download = false;
    std::string to_dir;  // empty: the Downloads folder in the home folder
};

CLI::App* add_update_command(CLI::App& app, UpdateCommandOptions& options);

// Exit code 0, or throws with the message to show.
int cmd_update(const UpdateCommandOptions& options);

}  // namespace pelk
