/*
 * Runs a command line through the shell with popen and gathers its output until the pipe closes.
 */
#include "support/run_command.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace pelk::testing {

CommandRun run_command(const std::string& command_line) {
    CommandRun r;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) r.out.append(buf.data(), n);
    // Waits for the command to end, so it must follow the read loop.
    const int status = ::pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace pelk::testing
