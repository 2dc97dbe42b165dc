#include "core/single_instance.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace pelk {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::error_code ec) {
    throw fs::filesystem_error(what, path, ec);
}

}  // namespace

SingleInstance::SingleInstance(fs::path path) : path_(std::move(path)) {}

SingleInstance::~SingleInstance() { release(); }

#ifdef _WIN32

namespace {
// The lock stands on a byte far past the PID: a byte-range lock refuses
// other handles' reads of the bytes it covers, and the PID is there to be read.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
}  // namespace

bool SingleInstance::held() const { return handle_ != nullptr; }

bool SingleInstance::acquire() {
    if (handle_) return true;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("cannot open lock file", path_, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    DWORD written = 0;
    OVERLAPPED ov{};
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        CloseHandle(h);
        return false;
    }
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(h);
    const std::string pid = std::to_string(GetCurrentProcessId());
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    FlushFileBuffers(h);
    handle_ = h;
    return true;
}

void SingleInstance::release() {
    if (!handle_) return;
    HANDLE h = static_cast<HANDLE>(handle_);
    OVERLAPPED ov{};
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    handle_ = nullptr;
}

#else

bool SingleInstance::held() const { return fd_ >= 0; }

bool SingleInstance::acquire() {
    if (fd_ >= 0) return true;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open lock file", path_, std::error_code(errno, std::generic_category()));
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        if (::write(fd, "0", 1) < 0) { /* the lock does not depend on the content */ }
        ::fsync(fd);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK || err == EAGAIN) return false;
        fail("cannot lock file", path_, std::error_code(err, std::generic_category()));
    }
    // Appending writes land at offset 0 once the file is emptied.
    if (::ftruncate(fd, 0) == 0) {
        const std::string pid = std::to_string(::getpid());
        if (::write(fd, pid.data(), pid.size()) < 0) { /* informative only */ }
        ::fsync(fd);
    }
    fd_ = fd;
    return true;
}

void SingleInstance::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

#endif

}  // namespace pelk
