// The log shared by two writers (the window and the command line), as on
// Windows, where an open file could not be renamed by the other one.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <spdlog/details/log_msg.h>

#include "core/logging.h"
#include "windows_fixture.h"

namespace fs = std::filesystem;
using namespace pelk;

TEST_F(WindowsFolder, TwoWritersKeepTheLogWithinItsLimit) {
    const fs::path file = dir / "pelk-drive.log";
    constexpr std::uint64_t limit = 4096;
    // Two sinks hold the file through handles of their own, as two processes do.
    auto a = std::make_shared<RotatingFileSink>(file, limit, 3);
    auto b = std::make_shared<RotatingFileSink>(file, limit, 3);
    const std::string payload(100, 'x');
    for (int i = 0; i < 400; ++i) {
        spdlog::details::log_msg msg("teste", spdlog::level::info, payload);
        (i % 2 ? a : b)->log(msg);
    }
    a.reset();
    b.reset();
    EXPECT_TRUE(fs::exists(dir / "pelk-drive.log.1"));
    EXPECT_TRUE(fs::exists(dir / "pelk-drive.log.3"));
    // 400 records of ~140 bytes are far past the limit: each writer's file
    // went on by rotation, not by growth. A writer may finish the record
    // that crosses the limit in the file the other one moved aside.
    for (const auto& name : {"pelk-drive.log", "pelk-drive.log.1", "pelk-drive.log.2"})
        EXPECT_LT(fs::file_size(dir / name), 2 * limit) << name;
}
