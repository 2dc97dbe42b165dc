/*
 * Sends the records of all named loggers through one shared distributing sink to a rotating file
 * and, if wanted, stderr. get_logger attaches loggers to that sink and setup_logging fills it, so
 * the two may run in either order, though records logged before the setup reach no output. An
 * empty sink list doubles as the mark that setup hasn't happened, and one mutex guards both the
 * list and the creation of loggers. Exceptions are turned into text by describe and stack_lines,
 * then logged as a single record.
 */
#include "core/logging.h"

#include <cstdio>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/files.h"
#include "core/paths.h"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define PELK_HAVE_BACKTRACE 1
#endif

namespace fs = std::filesystem;

namespace pelk {
namespace {

const char* const LOG_PATTERN = "%Y-%m-%d %H:%M:%S | %* | %n | %v";

// The level names of our log lines, in capitals with WARNING spelt out.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: name = "NOTSET"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // A pattern formatter copies its custom flags through clone when it is itself cloned, so this
    // must return the same kind of flag.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set: setting it compiles the pattern, and '*'
    // must be known by then.
    f->add_flag<LevelNameFlag>('*').set_pattern(LOG_PATTERN);
    return f;
}

// The sinks every logger writes through; filled by setup_logging.
std::shared_ptr<spdlog::sinks::dist_sink_mt>& root_sinks() {
    // Loggers keep this pointer, so sinks must be added to this very object; replacing it would
    // leave existing loggers writing to the old one.
    static auto sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sinks;
}

// Not recursive: code that holds it must not call get_logger or setup_logging, which lock it
// themselves.
std::mutex& setup_mutex() {
    static std::mutex m;
    return m;
}

std::string demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // The demangled text is allocated with malloc, hence the free. A name that isn't mangled, such
    // as "main", gives a non-zero status and is returned as it is.
    if (status == 0 && out) {
        std::string s(out);
        std::free(out);
        return s;
    }
#endif
    return name;
}

void describe(const std::exception& e, std::string& out, bool nested) {
    out += nested ? "\n  caused by " : "\n  ";
    out += demangle(typeid(e).name());
    out += ": ";
    out += e.what();
    try {
        // Does nothing when there is no nested exception, which is what ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        describe(inner, out, true);
    } catch (...) {
        out += "\n  caused by an exception of unknown type";
    }
}

std::string stack_lines() {
    std::string out;
#ifdef PELK_HAVE_BACKTRACE
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return out;
    // Skip the frames of the logging helpers themselves.
    for (int i = 2; i < n; ++i) {
        std::string line = symbols[i];
        // "binary(mangled+0x1f) [0x…]": show the demangled name when there is one.
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // For "app(_Z3foov+0x1f) [0x1]", open is 3 and plus is 11, so the 7 characters between
        // them are demangled and the line becomes "app(foo()+0x1f) [0x1]". A frame without a
        // symbol, "app(+0x1f)", has plus right after open and stays unchanged.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            std::string shown = line.substr(0, open + 1);
            shown.append(demangle(mangled.c_str()));
            shown.append(line, plus, std::string::npos);
            line = std::move(shown);
        }
        out.append("\n    at ");
        out.append(line);
    }
    // The strings lie in the same block as the array, so one free releases them all.
    std::free(symbols);
#endif
    return out;
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path file, std::uint64_t max_bytes, int backups, RenameFile rename)
    : file_(std::move(file)), max_bytes_(max_bytes), backups_(backups), rename_(std::move(rename)) {
    if (!rename_) {
        rename_ = [](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
    }
    set_formatter_(make_formatter());
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path());
    if (!open_())
        throw fs::filesystem_error("cannot open log file", file_, std::error_code(errno, std::generic_category()));
}

RotatingFileSink::~RotatingFileSink() {
    if (out_) std::fclose(out_);
}

bool RotatingFileSink::open_() {
    std::error_code ec;
    if (file_.has_parent_path()) fs::create_directories(file_.parent_path(), ec);
    out_ = open_file(file_, "ab");
    if (!out_) return false;
    const auto size = fs::file_size(file_, ec);
    // The file is opened for appending, so what an earlier run left counts towards the limit. A
    // size that can't be read counts as 0.
    size_ = ec ? 0 : size;
    return true;
}

fs::path RotatingFileSink::numbered_(int n) const {
    fs::path p = file_;
    p += "." + std::to_string(n);
    return p;
}

// Needs an open file, and returns with out_ null whether it succeeds or not; sink_it_ then opens
// the file again, which is a new one only after a success.
bool RotatingFileSink::rotate_() {
    // Closed first: Windows renames no open file.
    std::fclose(out_);
    out_ = nullptr;
    // The live file steps aside before any copy moves: if it cannot, no copy
    // has been shifted or deleted and writing goes on in it.
    fs::path aside = file_;
    aside += ".rotating";
    std::error_code ec;
    if (rename_(file_, aside)) return false;
    bool shifted = true;
    if (fs::exists(numbered_(backups_), ec)) fs::remove(numbered_(backups_), ec);
    // Runs downwards so that each copy moves to a number already vacated: with five backups, 4
    // goes to 5, then 3 to 4, 2 to 3 and 1 to 2, leaving 1 for the live file.
    for (int n = backups_ - 1; n >= 1 && shifted; --n) {
        if (fs::exists(numbered_(n), ec) && rename_(numbered_(n), numbered_(n + 1))) shifted = false;
    }
    if (!shifted || rename_(aside, numbered_(1))) {
        // A copy could not move: the live file comes back under its own name.
        rename_(aside, file_);
        return false;
    }
    return true;
}

// Runs with the base sink's mutex held, so out_, size_ and next_try_ need no lock of their own.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // An empty file is not rotated: a record larger than the limit goes into
    // it as it is rather than pushing empty copies down the chain.
    if (out_ && size_ > 0 && size_ + line.size() >= max_bytes_ && size_ >= next_try_) {
        if (rotate_()) {
            next_try_ = 0;
        } else {
            // Without this every record past the limit would close the file and try the renames
            // again. A try that fails at 5242800 bytes sets the next one at 5308336, which is
            // 65536 bytes later.
            next_try_ = size_ + ROTATION_RETRY_BYTES;
        }
    }
    if (!out_) {
        const std::uint64_t retry_at = next_try_;
        if (!open_()) return;  // the record is lost; the next one tries again
        // open_ has just set size_ from the file on disk. After a failed rotation the mark still
        // lies ahead and is kept; if the file is already past it, 0 allows a try at the next
        // record.
        next_try_ = retry_at > size_ ? retry_at : 0;
    }
    if (std::fwrite(line.data(), 1, line.size(), out_) != line.size())
        throw spdlog::spdlog_ex("cannot write log file", errno);
    std::fflush(out_);
    size_ += line.size();
}

void RotatingFileSink::flush_() {
    if (out_) std::fflush(out_);
}

void setup_logging() {
    {
        // The lock ends with this block because the overload below takes the same mutex. That
        // overload checks the list again, so a setup by another thread in between adds no second
        // set of sinks.
        std::lock_guard lock(setup_mutex());
        if (!root_sinks()->sinks().empty()) {
            spdlog::set_level(spdlog::level::info);
            return;
        }
    }
    setup_logging(log_dir(), true);
}

void setup_logging(const fs::path& directory, bool to_stderr) {
    std::lock_guard lock(setup_mutex());
    spdlog::set_level(spdlog::level::info);
    auto& root = root_sinks();
    if (!root->sinks().empty()) return;
    // If the file can't be opened, the constructor throws before anything is added, so the list
    // stays empty and setup can be tried again.
    root->add_sink(std::make_shared<RotatingFileSink>(directory / "pelk-drive.log", LOG_MAX_BYTES, LOG_BACKUP_COUNT));
    if (to_stderr) {
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        err->set_formatter(make_formatter());
        root->add_sink(err);
    }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    std::lock_guard lock(setup_mutex());
    // Lookup and registration happen under one lock, since registering a name twice throws.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, root_sinks());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

std::string exception_trace(const std::exception& error) {
    std::string out = "Trace:";
    describe(error, out, false);
    out += stack_lines();
    return out;
}

void log_exception(spdlog::logger& logger, std::string_view message, std::exception_ptr error) {
    std::string text(message);
    if (error) {
        try {
            // An exception_ptr can't be inspected directly; throwing it again is the way to get at
            // the object and its type.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text.append("\n");
            text.append(exception_trace(e));
        } catch (...) {
            text.append("\nTrace:\n  an exception of unknown type");
            text.append(stack_lines());
        }
    }
    // Passed as an argument, not as the format, so braces in a message or path are printed
    // literally.
    logger.error("{}", text);
}

}  // namespace pelk
