/*
 * Gives the rest of the program one behaviour for file calls that differ between Windows and
 * POSIX. Opening, renaming, swapping and flushing each have a branch per system, and errors come
 * back as errno or an error_code. The two functions that look for a free name build on this: one
 * repeats rename_no_replace, the other open_new_file, and both ask name_taken whether a failure
 * means "try the next candidate" or "give up".
 */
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
#include <cstring>
#include <vector>


namespace pelk {

#ifdef _WIN32
std::wstring utf8_to_wide(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures and the second fills the buffer. "é" is two bytes of UTF-8 and
    // gives n = 1. The length is passed explicitly, so `text` needs no terminator and none is
    // counted.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}
#endif

std::string path_utf8(const std::filesystem::path& path) {
    // u8string holds char8_t, so its bytes are copied unchanged into a plain string.
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string generic_path_utf8(const std::filesystem::path& path) {
    const auto text = path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path utf8_path(std::string_view text) {
    // The char8_t type is what tells the path constructor that the bytes are UTF-8.
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

#ifdef _WIN32
namespace {

// The errno of a failed Windows file call, for callers that report errno.
int errno_of(DWORD err) {
    // Callers compare the result with std::errc values, so errors that mean the same thing are
    // folded together; what has no entry becomes EIO.
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// A rename that another program's open handle holds up for a moment (a
// reader without FILE_SHARE_DELETE, a virus scanner) is worth another try.
bool busy(DWORD err) {
    return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

// Where the system offers it (Windows 10 1809 and later on NTFS), a rename
// with POSIX semantics replaces a target that others hold open with delete
// sharing, as our own readers do; MoveFileExW refuses that target.
bool replace_posix_style(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Renaming through a handle needs DELETE access to the source. A failure here or below only
    // returns false, and replace_file then goes on with MoveFileExW.
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // No root directory is given below, so the target is passed as a full path.
    const std::wstring target = std::filesystem::absolute(to).wstring();
    // FILE_RENAME_INFO ends in a one-character array, and the name runs on past it. A target of 20
    // characters adds 40 bytes to the structure's own size.
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // The flags share their place with ReplaceIfExists, whatever the headers call it.
    constexpr DWORD REPLACE_IF_EXISTS = 0x1, POSIX_SEMANTICS = 0x2;
    const DWORD flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    // Counted in bytes, not characters, and without a terminator: 40 for 20 characters.
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.c_str(), target.size() * sizeof(wchar_t));
    // FileRenameInfoEx, which older headers name only for newer targets.
    constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const bool ok = ::SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(bytes)) != 0;
    ::CloseHandle(h);
    return ok;
}

}  // namespace
#endif

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    // CreateFileW rather than _wfopen: _wfopen shares no delete access, so
    // while we read a file nobody (not even our other process) could rename
    // a new version over it or rotate it away.
    const std::string_view m(mode);
    // The fopen mode is translated by hand into access, disposition and descriptor flags. "rb"
    // becomes GENERIC_READ with OPEN_EXISTING, so a missing file fails; "a+b" becomes read and
    // write with OPEN_ALWAYS and _O_APPEND, so a missing file is created and writes go to the end.
    const bool plus = m.find('+') != std::string_view::npos;
    DWORD access = 0, disposition = 0;
    int flags = m.find('b') != std::string_view::npos ? _O_BINARY : _O_TEXT;
    switch (m.empty() ? 'r' : m[0]) {
        case 'r':
            access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
            disposition = OPEN_EXISTING;
            flags |= plus ? _O_RDWR : _O_RDONLY;
            break;
        case 'w':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = CREATE_ALWAYS;
            flags |= plus ? _O_RDWR : _O_WRONLY;
            break;
        case 'a':
            access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
            disposition = OPEN_ALWAYS;
            flags |= (plus ? _O_RDWR : _O_WRONLY) | _O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return nullptr;
    }
    // From here the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
    // Each failure therefore closes only the outermost owner that exists, since closing the handle
    // as well would close it twice.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
    if (fd < 0) {
        ::CloseHandle(h);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) ::_close(fd);
    return f;
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// The exclusive flag makes the check for an existing name and the creation a single step, so two
// processes trying the same name cannot both succeed. errno is left for the caller, and
// copy_to_free_name reads it.
std::FILE* open_new_file(const std::filesystem::path& path) {
#ifdef _WIN32
    int fd = -1;
    if (::_wsopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0)
        return nullptr;
    std::FILE* f = ::_fdopen(fd, "wb");
    if (!f) ::_close(fd);
    return f;
#else
    // The umask narrows 0666, as it does for a file made by fopen.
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
    // Buffered text must leave the stream before the cut, or it could be written into the emptied
    // file later.
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    if (::_chsize_s(::_fileno(file), 0) != 0) return false;
#else
    if (::ftruncate(::fileno(file), 0) != 0) return false;
#endif
    // Cutting the file does not move the position. Without this, the next write would land at the
    // old offset and leave a gap of zeros before it.
    return std::fseek(file, 0, SEEK_SET) == 0;
}

bool flush_to_disk(std::FILE* file) {
    // Two layers hold data back: this hands the stream's buffer to the system, and the call below
    // makes the system write it to the disk.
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
    // With no flags the move fails on a taken name, and it also fails instead of copying when the
    // target is on another volume.
    if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
    const DWORD err = ::GetLastError();
    // A taken name becomes the generic file_exists, the same as on Linux; other errors keep their
    // Windows code.
    ec = (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) ? std::make_error_code(std::errc::file_exists)
                                                                    : std::error_code(static_cast<int>(err), std::system_category());
    return false;
#else
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned NOREPLACE = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), NOREPLACE) == 0) return true;
    // These errors come from a kernel or file system without the flag, so the slower way below is
    // tried. Others, EEXIST among them, are the final answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
#endif
    // Without the flag: a file is linked under the new name (which fails when
    // the name is taken) and then unlinked; a folder cannot be linked, so it
    // is renamed after a check.
    struct stat st{};
    // lstat looks at a link itself, so a link to a folder does not count as a folder here.
    if (::lstat(from.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        // If the old name cannot be removed, the new one is taken away again so that the file does
        // not stay under both. The error is stored before that second unlink can change errno.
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

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
#ifdef _WIN32
    if (replace_posix_style(from, to)) return true;
    // Only errors that may pass are retried. Attempts run from 0 to REPLACE_ATTEMPTS, so with 40
    // there are 41 tries and 40 pauses of 25 ms, about one second of waiting.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        const DWORD err = ::GetLastError();
        if (!busy(err) || attempt >= REPLACE_ATTEMPTS) {
            ec = std::error_code(errno_of(err), std::generic_category());
            return false;
        }
        ::Sleep(REPLACE_PAUSE_MS);
    }
#else
    // A POSIX rename replaces the target even while others have it open, so no retry is needed.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    ec = std::error_code(errno, std::generic_category());
    return false;
#endif
}

bool exchange_files(const std::filesystem::path& a, const std::filesystem::path& b, std::error_code& ec) {
    ec.clear();
#ifdef _WIN32
    // With `a` named x and `b` named y, ReplaceFileW puts x's content at y and y's old content at
    // x.troca, which leaves the name x free. The move that follows brings x.troca to x. The backup
    // sits beside `a`, so that move stays in one folder.
    std::filesystem::path backup = a;
    backup += L".troca";
    if (!::ReplaceFileW(b.c_str(), a.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        ec = std::error_code(errno_of(::GetLastError()), std::generic_category());
        return false;
    }
    if (::MoveFileExW(backup.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    // `b` holds the new content; what it held stays at the backup name.
    ec = std::error_code(errno_of(::GetLastError()), std::generic_category());
    return false;
#elif defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned EXCHANGE = 2;  // RENAME_EXCHANGE
    // Both names must exist already. There is no substitute when the exchange is refused: the
    // caller gets the error and both files stay as they were.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), EXCHANGE) == 0) return true;
    ec = std::error_code(errno, std::generic_category());
    return false;
#else
    (void)a;
    (void)b;
    ec = std::make_error_code(std::errc::operation_not_supported);
    return false;
#endif
}

namespace {

// A name that is taken, as a file or a folder, or (ENOTDIR) whose own name
// is a file where the move needs a folder. A parent that is a file fails
// every candidate alike: that is no taken name but the move's failure.
bool name_taken(const std::error_code& ec, const std::filesystem::path& to) {
    if (ec == std::errc::not_a_directory) {
        std::error_code ignored;
        return std::filesystem::is_directory(to.parent_path(), ignored);
    }
    return ec == std::errc::file_exists || ec == std::errc::directory_not_empty || ec == std::errc::is_a_directory;
}

[[noreturn]] void fail_path(const char* what, const std::filesystem::path& path, std::error_code ec) {
    throw std::filesystem::filesystem_error(what, path, ec);
}

}  // namespace

std::filesystem::path move_to_free_name(const std::filesystem::path& from,
                                        const std::function<std::filesystem::path(int)>& candidate) {
    // No name is checked beforehand: the rename itself finds out whether it is free, so nothing
    // can slip in between a check and the move. The candidate must change with n, and after 10001
    // taken names the last error is thrown.
    for (int n = 1;; ++n) {
        const std::filesystem::path to = candidate(n);
        std::error_code ec;
        if (rename_no_replace(from, to, ec)) return to;
        if (!name_taken(ec, to) || n > 10000) fail_path("rename", from, ec);
    }
}

void flush_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;  // NTFS journals its directory entries
#else
    // Done as far as possible: a folder that cannot be opened or flushed is passed over silently,
    // since the change inside it has already happened.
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
    // Holds a reference to the caller's pointer, not a copy, so setting that pointer to null later
    // disarms it. It closes the file on every exit, including an exception thrown by candidate().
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
            // Creating a file where a folder stands may be reported as permission denied, as
            // Windows does. That counts as a taken name only if a folder is really there;
            // otherwise the folder is not writable and further candidates would not help.
            if (!name_taken(ec, to) && !(ec == std::errc::permission_denied && fs::is_directory(to)))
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
        // A short read means the end or an error, and ferror tells them apart. A file of 100000
        // bytes gives 65536 and then 34464, which ends the loop; one of exactly 65536 needs
        // another read that returns 0.
        if (n < sizeof buf) {
            ok = !std::ferror(in);
            break;
        }
    }
    ok = ok && flush_to_disk(out);
    // Closing can report a write error too, so its result counts towards success.
    const bool closed = std::fclose(out) == 0;
    // Keeps close_out from closing the stream a second time.
    out = nullptr;
    if (!ok || !closed) {
        // errno is read before the clean-up can change it, with EIO standing in when it is 0.
        const std::error_code ec(errno ? errno : EIO, std::generic_category());
        std::error_code ignored;
        // This call created the file, so removing the partial copy cannot delete anything that was
        // there before. It is closed by now, which Windows may require for the removal.
        fs::remove(to, ignored);
        fail_path("copy", to, ec);
    }
    // From here the content is complete and on disk, so failing to copy permissions or time does
    // not fail the copy.
    std::error_code ec;
    fs::permissions(to, fs::status(from, ec).permissions(), ec);
    const auto written = fs::last_write_time(from, ec);
    // Set after the last write, because writing would move the time forward again. Skipped if the
    // source's time could not be read.
    if (!ec) fs::last_write_time(to, written, ec);
    // The new name is an entry of the folder, which flushing the file alone need not save.
    flush_folder(to.parent_path());
    return to;
}

// These forms fill the caller's structure instead of a static one shared between threads. The
// Windows functions take the same two arguments in the opposite order.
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
    // The file clock's epoch is not fixed by the standard and differs between systems, so the time
    // is moved to the system clock before it is counted.
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

std::string file_identity(std::uint64_t device, std::uint64_t inode) {
    // The colon keeps pairs apart: 1 and 23 give "1:23", while 12 and 3 give "12:3".
    return std::to_string(device) + ":" + std::to_string(inode);
}

std::string file_identity(const std::filesystem::path& path) {
#ifdef _WIN32
    // FILE_FLAG_BACKUP_SEMANTICS opens folders too; FILE_FLAG_OPEN_REPARSE_POINT keeps links unfollowed.
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return {};
    // Windows returns the file ID in two 32-bit halves. The high one is widened before the shift,
    // so high 1 and low 5 make 4294967301.
    return file_identity(info.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
#else
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return file_identity(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
#endif
}

}  // namespace pelk
