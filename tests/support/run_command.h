#pragma once
// Runs a shell command line as a user would and keeps its exit code and
// standard output (add "2>&1" to the line to keep its errors too).
#include <string>

namespace pelk::testing {

struct CommandRun {
    int code = -1;  // -1: could not run or did not exit normally
    std::string out;
};

CommandRun run_command(const std::string& command_line);

}  // namespace pelk::testing
