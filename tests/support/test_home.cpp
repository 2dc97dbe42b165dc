/*
 * Gives a test its own home folders in a temporary tree by redirecting HOME and the XDG variables,
 * and puts the earlier values back at the end. Two helpers write and read whole files.
 */
#include "support/test_home.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pelk::testing {
namespace {
const char* const VARS[5] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
}

TestHome::TestHome() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("pelk-test-" + std::to_string(rd()));
        // Returns false when the folder already exists, so a name in use leads to a new draw and
        // not to a shared home.
        if (std::filesystem::create_directory(candidate)) {
            root_ = candidate;
            break;
        }
    }
    if (root_.empty()) throw std::runtime_error("no temporary home");
    const std::string subs[5] = {"home", "home/.config", "home/.local/share", "home/.local/state", "home/.cache"};
    for (int i = 0; i < 5; ++i) {
        if (const char* v = std::getenv(VARS[i])) {
            // Tells a variable that was unset from one set to empty text; the destructor unsets
            // only the former.
            had_[i] = true;
            saved_[i] = v;
        }
        auto dir = root_ / subs[i];
        std::filesystem::create_directories(dir);
        ::setenv(VARS[i], dir.c_str(), 1);
    }
}

TestHome::~TestHome() {
    for (int i = 0; i < 5; ++i) {
        if (had_[i]) ::setenv(VARS[i], saved_[i].c_str(), 1);
        else ::unsetenv(VARS[i]);
    }
    // With an error code, a failed deletion does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives empty text, not an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace pelk::testing
