#pragma once
// The process log: "{local time} | {LEVEL} | {logger} | {message}" lines at
// INFO and above, to pelk-drive.log in the log directory (rotated before a
// write that would bring it to 5 MiB, five numbered copies) and to stderr.
//
// Every logger obtained from get_logger writes through the same shared sinks,
// so a logger made before setup_logging still reaches the file afterwards.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace pelk {

inline constexpr std::uint64_t LOG_MAX_BYTES = 5242880;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Installs the file sink (in log_dir()) and the stderr sink. Called once,
// first thing at start; a later call only sets the level to INFO again.
void setup_logging();
// The same with an explicit log folder and an optional stderr sink (tests,
// the command line).
void setup_logging(const std::filesystem::path& directory, bool to_stderr = true);

// The logger of one module ("gui.main_window", "sync.engine", …), created on
// first use and kept in spdlog's registry.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The exception's trace lines: its type and message, then each nested
// exception ("caused by …"), then the call stack at the point of logging.
std::string exception_trace(const std::exception& error);
// Writes `message` at ERROR followed by the trace of `error` on the next
// lines, as one record. With no exception (null pointer) only the message.
void log_exception(spdlog::logger& logger, std::string_view message,
                   std::exception_ptr error = std::current_exception());

// A file sink that rotates by our rules: before a record that would bring the
// file to `max_bytes` or more, `name.N` moves to `name.N+1` for N from
// backups-1 down to 1 (the oldest is deleted), the file becomes `name.1`,
// and writing goes on in a fresh file. Each record is written whole, in one
// write, under the sink's lock.
//
// A rotation that cannot proceed (another program holds the file open, as
// happens on Windows) changes no copy and writing goes on in the live file;
// it is tried again after some more writing. A file that cannot be opened
// again costs the records until it can: the sink never fails or crashes.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Renames a file; an error leaves both names as they were. Tests replace it.
    using RenameFile = std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>;
    // After a rotation that could not proceed, this much more is written before the next try.
    static constexpr std::uint64_t ROTATION_RETRY_BYTES = 64 * 1024;

    // Throws when the file cannot be opened at first.
    RotatingFileSink(std::filesystem::path file, std::uint64_t max_bytes, int backups, RenameFile rename = nullptr);
    ~RotatingFileSink() override;
    const std::filesystem::path& file() const { return file_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool open_();
    bool rotate_();
    std::filesystem::path numbered_(int n) const;

    std::filesystem::path file_;
    std::uint64_t max_bytes_;
    int backups_;
    RenameFile rename_;
    std::FILE* out_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t next_try_ = 0;  // size from which a failed rotation is tried again
};

}  // namespace pelk
