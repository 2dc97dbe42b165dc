#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include <spdlog/logger.h>

#include "core/logging.h"
#include "support/test_home.h"

using namespace pelk;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Logging is set up once per process, so the tests that go through
// setup_logging share one folder and each reads the lines it added.
class ProcessLog : public ::testing::Test {
protected:
    static fs::path dir() {
        static const fs::path d = [] {
            auto p = fs::temp_directory_path() / ("pelk-log-test-" + std::to_string(::getpid()));
            fs::remove_all(p);
            return p;
        }();
        return d;
    }
    static void TearDownTestSuite() { fs::remove_all(dir()); }
    void SetUp() override {
        setup_logging(dir(), false);
        first_line_ = lines_of(file()).size();
    }
    static fs::path file() { return dir() / "pelk-drive.log"; }
    std::vector<std::string> new_lines() const {
        auto all = lines_of(file());
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first_line_, all.size())), all.end()};
    }

private:
    std::size_t first_line_ = 0;
};

TEST_F(ProcessLog, LinesCarryTimeLevelLoggerAndMessage) {
    pelk::testing::TestHome home;
    setup_logging(home.path("elsewhere"), false);  // sinks exist already: nothing new
    auto log = get_logger("sync.engine");
    EXPECT_EQ(log.get(), get_logger("sync.engine").get());
    log->debug("dropped");
    log->info("Sincronização concluída");
    log->warn("aviso");
    log->critical("grave");
    const auto lines = new_lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex line_re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|WARNING|CRITICAL) \| sync\.engine \| .*)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line_re)) << l;
    EXPECT_NE(lines[0].find("| INFO | sync.engine | Sincronização concluída"), std::string::npos);
    EXPECT_NE(lines[1].find("| WARNING |"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.path("elsewhere/pelk-drive.log")));
}

TEST_F(ProcessLog, ExceptionTraceFollowsTheRecord) {
    auto log = get_logger("transfers.queue");
    try {
        try {
            throw std::runtime_error("disco cheio");
        } catch (...) {
            std::throw_with_nested(std::logic_error("falha ao enviar"));
        }
    } catch (...) {
        log_exception(*log, "Erro na fila");
    }
    log->info("depois");
    const auto lines = new_lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_NE(lines[0].find("| ERROR | transfers.queue | Erro na fila"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "Trace:");
    EXPECT_NE(lines[2].find("logic_error"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("falha ao enviar"), std::string::npos);
    EXPECT_NE(lines[3].find("caused by std::runtime_error: disco cheio"), std::string::npos) << lines[3];
    EXPECT_NE(lines.back().find("| INFO | transfers.queue | depois"), std::string::npos);
}

TEST(Logging, RotationKeepsSixFilesAndWholeRecords) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("log/pelk-drive.log");
    constexpr std::uint64_t MAX = 4096;
    auto sink = std::make_shared<RotatingFileSink>(file, MAX, LOG_BACKUP_COUNT);
    auto log = std::make_shared<spdlog::logger>("rotation", sink);
    constexpr int THREADS = 4, RECORDS = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < RECORDS; ++i) {
                // Varying lengths; the payload ends with its own length so a split record shows.
                const std::string payload(static_cast<std::size_t>(10 + (i * 37 + t * 11) % 180), 'x');
                log->info("t{} r{} {} {}", t, i, payload, payload.size());
            }
        });
    for (auto& th : threads) th.join();
    log->flush();

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"pelk-drive.log", "pelk-drive.log.1", "pelk-drive.log.2",
                                            "pelk-drive.log.3", "pelk-drive.log.4", "pelk-drive.log.5"}));
    const std::regex record_re(R"(.* \| INFO \| rotation \| t\d r\d+ (x+) (\d+))");
    for (const auto& name : names) {
        const fs::path p = file.parent_path() / name;
        EXPECT_LT(fs::file_size(p), MAX) << name;
        if (name != "pelk-drive.log") {
            EXPECT_GT(fs::file_size(p), MAX - 300) << name;
        }
        for (const auto& line : lines_of(p)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, record_re)) << name << ": " << line;
            EXPECT_EQ(m[1].length(), std::stol(m[2].str())) << line;
        }
    }
    // The newest records are in the live file, older ones further down the chain.
    EXPECT_FALSE(lines_of(file).empty());
}

TEST(Logging, RotationHappensBeforeAWriteThatWouldReachTheLimit) {
    pelk::testing::TestHome home;
    const fs::path file = home.path("log/pelk-drive.log");
    auto sink = std::make_shared<RotatingFileSink>(file, 100, 5);
    auto log = std::make_shared<spdlog::logger>("r", sink);
    sink->set_pattern("%v");  // record = message + newline: sizes are exact
    log->info("{}", std::string(49, 'a'));  // 50 bytes
    log->info("{}", std::string(48, 'b'));  // 99 bytes in total: stays
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    log->info("c");  // would make 101: rotate first
    ASSERT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_EQ(fs::file_size(file.string() + ".1"), 99u);
    EXPECT_EQ(fs::file_size(file), 2u);
    log->info("{}", std::string(97, 'd'));  // 2 + 98 = 100 reaches the limit: rotate
    EXPECT_EQ(fs::file_size(file), 98u);
    EXPECT_EQ(fs::file_size(file.string() + ".2"), 99u);
}

// A sink over a log folder whose copies 1 to 5 exist, with a rename that can
// be refused for the live file (as Windows refuses while another program
// holds the file open).
struct HeldLog {
    pelk::testing::TestHome home;
    fs::path file = home.path("log/pelk-drive.log");
    bool live_locked = false;
    bool block_reopen = false;
    std::shared_ptr<RotatingFileSink> sink;
    std::shared_ptr<spdlog::logger> log;

    HeldLog() {
        fs::create_directories(file.parent_path());
        for (int n = 1; n <= 5; ++n) std::ofstream(copy(n)) << "copia " << n << "\n";
        sink = std::make_shared<RotatingFileSink>(
            file, 100, 5, [this](const fs::path& from, const fs::path& to) {
                if (from == file && live_locked) return std::make_error_code(std::errc::permission_denied);
                std::error_code ec;
                fs::rename(from, to, ec);
                // Something takes the live name at once: the fresh file cannot be opened.
                if (!ec && from == file && block_reopen) fs::create_directory(file);
                return ec;
            });
        sink->set_pattern("%v");
        log = std::make_shared<spdlog::logger>("held", sink);
    }
    fs::path copy(int n) const { return file.string() + "." + std::to_string(n); }
    std::string content(const fs::path& p) const {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(Logging, RotationThatCannotRenameTheLiveFileKeepsEveryCopyAndWritesOn) {
    HeldLog h;
    h.live_locked = true;
    h.log->info("{}", std::string(59, 'a'));
    h.log->info("{}", std::string(59, 'b'));  // would reach 100: rotation is tried and refused
    h.log->info("{}", std::string(59, 'c'));
    for (int n = 1; n <= 5; ++n) EXPECT_EQ(h.content(h.copy(n)), "copia " + std::to_string(n) + "\n") << n;
    EXPECT_EQ(h.content(h.file), std::string(59, 'a') + "\n" + std::string(59, 'b') + "\n" + std::string(59, 'c') + "\n");

    // Once the file is free, the next try (after some more writing) rotates as usual.
    h.live_locked = false;
    const std::size_t lines = RotatingFileSink::ROTATION_RETRY_BYTES / 60 + 2;
    std::size_t written = 0;
    while (written < lines && h.content(h.copy(2)) != "copia 1\n") {
        h.log->info("{}", std::string(59, 'd'));
        ++written;
    }
    EXPECT_GE(written, lines - 3);  // not at every record while the file was held
    EXPECT_EQ(h.content(h.copy(2)), "copia 1\n");
    EXPECT_EQ(h.content(h.copy(5)), "copia 4\n");
    EXPECT_EQ(h.content(h.copy(1)).substr(0, 60), std::string(59, 'a') + "\n");
    EXPECT_LT(fs::file_size(h.file), 100u);
}

TEST(Logging, ALiveFileThatCannotBeOpenedAgainLosesRecordsButNeverTheProgram) {
    HeldLog h;
    h.block_reopen = true;
    h.log->info("{}", std::string(59, 'a'));
    h.log->info("{}", std::string(59, 'b'));  // rotates; the fresh file cannot be opened
    h.log->info("perdido");
    EXPECT_TRUE(fs::is_directory(h.file));
    EXPECT_EQ(h.content(h.copy(1)), std::string(59, 'a') + "\n");
    fs::remove(h.file);
    h.block_reopen = false;
    h.log->info("de volta");
    EXPECT_EQ(h.content(h.file), "de volta\n");
}

}  // namespace
