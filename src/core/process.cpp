/*
 * Starts a program directly from its argument list and returns without waiting for it to finish.
 * On Windows the child's handles are closed at once, which leaves the child running. On POSIX the
 * PID joins a list shared by all callers, and the next start first collects those that have ended.
 */
#include "core/process.h"

#ifdef _WIN32
#include <windows.h>

#include "core/files.h"
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

extern char** environ;
#endif

namespace pelk {

#ifdef _WIN32

bool start_program(const std::vector<std::string>& argv, bool) {
    // Every part quoted: addresses are percent-encoded, so none holds a quote.
    std::wstring command;
    for (const auto& arg : argv) {
        if (!command.empty()) command += L' ';
        command += L"\"" + utf8_to_wide(arg) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

#else

namespace {

std::mutex& started_mutex() {
    static std::mutex m;
    return m;
}

std::vector<pid_t>& started() {
    static std::vector<pid_t> pids;
    return pids;
}

// Collects the programs that have ended, so none lingers as a zombie.
void reap_ended() {
    auto& pids = started();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) {
                                  int status = 0;
                                  // With WNOHANG, waitpid gives 0 while the child still runs, so
                                  // only then does its PID stay. An ended child gives its PID, an
                                  // error gives -1, and both drop the entry.
                                  return ::waitpid(pid, &status, WNOHANG) != 0;
                              }),
               pids.end());
}

}  // namespace

bool start_program(const std::vector<std::string>& argv, bool output_to_stderr) {
    if (argv.empty()) return false;
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    // The spawn call finds the end of the list by this null pointer.
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output_to_stderr) posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // Held from the reaping to the push_back, because callers on several threads share the list.
    std::lock_guard lock(started_mutex());
    reap_ended();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    started().push_back(pid);
    return true;
}

#endif

}  // namespace pelk
