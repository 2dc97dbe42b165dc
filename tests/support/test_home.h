#pragma once
// A temporary home for one test: the XDG variables and HOME point into a
// fresh directory that is removed afterwards, so tests run in parallel
// without touching the user's real files.
#include <filesystem>
#include <string>

namespace pelk::testing {

class TestHome {
public:
    TestHome();
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path path(const std::string& rel) const { return root_ / rel; }

private:
    std::filesystem::path root_;
    std::string saved_[5];
    bool had_[5] = {};
};

// Writes text to a file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace pelk::testing
