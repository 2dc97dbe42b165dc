// Starting a program without a shell and without a thread that waits for it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/process.h"
#include "support/test_home.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

// This process's children that have ended and not been collected.
int zombie_children() {
    int n = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, parent;
        if (!(stat >> pid >> name >> state >> parent)) continue;
        if (parent == self && state == "Z") ++n;
    }
    return n;
}

TEST(StartProgram, ArgumentsArriveWholeAndEndedProgramsAreCollected) {
    testing::TestHome home;
    const fs::path out = home.path("saida.txt");
    // One argument with blanks and shell characters, not read by any shell.
    ASSERT_TRUE(start_program({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "a b; $(não) *", out.string()}));
    for (int i = 0; i < 200 && !(fs::exists(out) && fs::file_size(out) > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testing::read_file(out), "a b; $(não) *");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(start_program({"programa-que-nao-existe-pelk"}));
    EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace pelk
