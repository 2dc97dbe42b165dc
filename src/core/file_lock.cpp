/*
 * Takes an exclusive lock on a file without waiting, and keeps it for as long as the handle or
 * descriptor stays open. The open handle doubles as the object's state: held, try_lock and unlock
 * all judge by it. The holder's text is written only after the lock is won, and it stays in the
 * file after unlock, where holder_text can still read it.
 */
#include "core/file_lock.h"

#include <cerrno>
#include <system_error>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelk {
namespace {

[[noreturn]] void cannot_open(const fs::path& path, std::error_code code) { throw LockFileError(path, code); }

}  // namespace

LockFileError::LockFileError(const fs::path& path, std::error_code code)
    : PelkError("Não foi possível abrir o arquivo de trava " + path_utf8(path) + "."), code_(code) {}

FileLock::FileLock(fs::path path) : path_(std::move(path)) {}

FileLock::~FileLock() { unlock(); }

// Takes no lock, so it can be called while another process holds the file. A file system error on
// reading gives an empty text.
std::string FileLock::holder_text() const {
    try {
        return read_file_bytes(path_);
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

#ifdef _WIN32

namespace {
// The lock stands on a byte far past the text, so that readers of the
// holder's text are never refused by the lock itself.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
}  // namespace

bool FileLock::held() const { return handle_ != nullptr; }

bool FileLock::try_lock(const std::string& holder) {
    // Already held by this object: the text in the file stays as it was, even if `holder` differs
    // now.
    if (handle_) return true;
    std::error_code ec;
    // An error here is not reported by itself; if the folder is really missing, opening the file
    // fails next and throws.
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        cannot_open(path_, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    OVERLAPPED ov{};
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return false;
    }
    // The old text is cut only with the lock in hand, so a process that loses the race never
    // erases the holder's name.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    DWORD written = 0;
    WriteFile(h, holder.data(), static_cast<DWORD>(holder.size()), &written, nullptr);
    handle_ = h;
    return true;
}

void FileLock::unlock() {
    if (!handle_) return;
    HANDLE h = static_cast<HANDLE>(handle_);
    OVERLAPPED ov{};
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    // The range must be the very one that was locked: one byte at the same offset.
    UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    handle_ = nullptr;
}

std::string program_name() {
    // 32768 characters cover the longest path Windows allows. The stem then drops the ".exe".
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return path_utf8(fs::path(buf).stem());
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

#else

bool FileLock::held() const { return fd_ >= 0; }

bool FileLock::try_lock(const std::string& holder) {
    if (fd_ >= 0) return true;
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    // O_CLOEXEC matters for the lock: a program started by this one would otherwise inherit the
    // descriptor and keep the lock alive after our process ends.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) cannot_open(path_, std::error_code(errno, std::generic_category()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        // Only these two mean that someone else holds the lock; other failures throw.
        if (err == EWOULDBLOCK || err == EAGAIN) return false;
        cannot_open(path_, std::error_code(err, std::generic_category()));
    }
    if (::ftruncate(fd, 0) == 0) {
        // Informative only: the lock does not depend on the text.
        if (::pwrite(fd, holder.data(), holder.size(), 0) < 0) {
        }
    }
    fd_ = fd;
    return true;
}

void FileLock::unlock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

std::string program_name() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "pelkdrive";
    return exe.filename().string();
}

long process_id() { return static_cast<long>(::getpid()); }

#endif

}  // namespace pelk
