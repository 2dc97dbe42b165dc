#include "core/files.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <cerrno>


namespace pelk {

#ifdef _WIN32
std::wstring utf8_to_wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}
#endif

std::string path_utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string generic_path_utf8(const std::filesystem::path& path) {
    const auto text = path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wide_mode;
    for (const char* m = mode; *m; ++m) wide_mode.push_back(static_cast<wchar_t>(*m));
    return ::_wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

std::FILE* open_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
    int fd = -1;
    if (::_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    std::FILE* f = ::_fdopen(fd, "wb");
    if (!f) ::_close(fd);
    return f;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
#endif
}

bool seek_file(std::FILE* file, std::int64_t offset) {
#ifdef _WIN32
    return ::_fseeki64(file, offset, SEEK_SET) == 0;
#else
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

bool truncate_file(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    if (::_chsize_s(::_fileno(file), 0) != 0) return false;
#else
    if (::ftruncate(::fileno(file), 0) != 0) return false;
#endif
    return std::fseek(file, 0, SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return ::_commit(::_fileno(file)) == 0;
#else
    return ::fsync(::fileno(file)) == 0;
#endif
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
#ifdef _WIN32
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
    const DWORD err = ::GetLastError();
    ec = (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) ? std::make_error_code(std::errc::file_exists)
                                                                    : std::error_code(static_cast<int>(err), std::system_category());
    return false;
#else
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned NOREPLACE = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
#endif
    // Without the flag: a file is linked under the new name (which fails when
    // the name is taken) and then unlinked; a folder cannot be linked, so it
    // is renamed after a check.
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        if (::unlink(from.c_str()) != 0) {
            ec = std::error_code(errno, std::generic_category());
            ::unlink(to.c_str());
            return false;
        }
        return true;
    }
    struct stat there{};
    if (::lstat(to.c_str(), &there) == 0) {
        ec = std::make_error_code(std::errc::file_exists);
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
#endif
}

namespace {

// A name that is taken, as a file or a folder, or whose parent is a file.
bool name_taken(const std::error_code& ec) {
    return ec == std::errc::file_exists || ec == std::errc::directory_not_empty || ec == std::errc::is_a_directory ||
           ec == std::errc::not_a_directory;
}

[[noreturn]] void fail_path(const char* what, const std::filesystem::path& path, std::error_code ec) {
    throw std::filesystem::filesystem_error(what, path, ec);
}

}  // namespace

std::filesystem::path move_to_free_name(const std::filesystem::path& from,
                                        const std::function<std::filesystem::path(int)>& candidate) {
    for (int n = 1;; ++n) {
        const std::filesystem::path to = candidate(n);
        std::error_code ec;
        if (rename_no_replace(from, to, ec)) return to;
        if (!name_taken(ec) || n > 10000) fail_path("rename", from, ec);
    }
}

void flush_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;  // NTFS journals its directory entries
#else
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
#endif
}

std::filesystem::path copy_to_free_name(const std::filesystem::path& from,
                                        const std::function<std::filesystem::path(int)>& candidate) {
    namespace fs = std::filesystem;
    std::FILE* in = open_file(from, "rb");
    if (!in) fail_path("open", from, std::error_code(errno, std::generic_category()));
    struct Closer {
        std::FILE*& f;
        ~Closer() {
            if (f) std::fclose(f);
        }
    } close_in{in};
    fs::path to;
    std::FILE* out = nullptr;
    for (int n = 1; !out; ++n) {
        to = candidate(n);
        // "x": created here or not at all, so nothing is ever replaced.
        out = open_new_file(to);
        if (!out) {
            const std::error_code ec(errno, std::generic_category());
            if (!name_taken(ec) && !(ec == std::errc::permission_denied && fs::is_directory(to)))
                fail_path("create", to, ec);
            if (n > 10000) fail_path("create", to, ec);
        }
    }
    struct Closer close_out{out};
    char buf[65536];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < sizeof buf) {
            ok = !std::ferror(in);
            break;
        }
    }
    ok = ok && flush_to_disk(out);
    const bool closed = std::fclose(out) == 0;
    out = nullptr;
    if (!ok || !closed) {
        const std::error_code ec(errno ? errno : EIO, std::generic_category());
        std::error_code ignored;
        fs::remove(to, ignored);
        fail_path("copy", to, ec);
    }
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    const auto written = fs::last_write_time(from, ec);
    if (!ec) fs::last_write_time(to, written, ec);
    flush_folder(to.parent_path());
    return to;
}

std::tm utc_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &t);
#else
    ::gmtime_r(&t, &tm);
#endif
    return tm;
}

std::tm local_time(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    ::localtime_s(&tm, &t);
#else
    ::localtime_r(&t, &tm);
#endif
    return tm;
}

std::int64_t file_time_ns(std::filesystem::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

}  // namespace pelk
