// One directory handle watches the whole tree (ReadDirectoryChangesW with
// bWatchSubtree), so folders need no watches of their own and there is no
// per-user limit to reach.
#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "sync/file_watcher.h"
#include "sync/service_log.h"
#include "sync/watcher_thread.h"

namespace pelk {
namespace {

// The two name flags bring additions, removals and renames; the attribute, size and time flags
// arrive as FILE_ACTION_MODIFIED, so one save may give several MODIFIED events.
constexpr DWORD NOTIFY_FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// 64 KiB: the largest buffer that also works for folders on network shares.
constexpr DWORD BUFFER_BYTES = 64 * 1024;

// Converts in two passes: the first call only returns the byte count, the second fills a string of
// that size. Empty text returns early because the call rejects a length of zero.
std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// FormatMessageW allocates the text itself, so it is copied and then released with LocalFree. A
// code without a system text gives an empty string.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : L"";
    if (text) ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    return utf8(message);
}

// setup() opens the folder and queues the first read, then run() blocks its thread until a stop or
// a failure, so request_stop() has to come from another thread. While a read is pending the system
// writes into buffer_ and overlapped_, which must stay alive and in place.
class WindowsCore {
public:
    FinishLatch finished;  // marked as run() ends

    // Trailing separators are cut, but three characters are kept so that "C:\" does not become
    // "C:", which means the drive's current folder. buffer_ counts DWORDs: 65536 / 4 = 16384
    // elements.
    WindowsCore(const std::filesystem::path& root, FileEventHandler handler, FileWatcherOptions options)
        : root_(std::filesystem::absolute(root).lexically_normal().wstring()),
          handler_(std::move(handler)),
          options_(std::move(options)),
          buffer_(BUFFER_BYTES / sizeof(DWORD)) {
        while (root_.size() > 3 && (root_.back() == L'\\' || root_.back() == L'/')) root_.pop_back();
    }

    // CreateFileW reports failure as INVALID_HANDLE_VALUE and CreateEventW as null, hence the
    // different tests; after a setup() that failed half-way only the handles really opened are
    // closed.
    ~WindowsCore() {
        if (dir_ != INVALID_HANDLE_VALUE) ::CloseHandle(dir_);
        if (io_event_) ::CloseHandle(io_event_);
        if (stop_event_) ::CloseHandle(stop_event_);
    }

    void setup() {
        // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and FILE_FLAG_OVERLAPPED
        // lets run() wait for changes and for a stop at once.
        dir_ = ::CreateFileW(root_.c_str(), FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (dir_ == INVALID_HANDLE_VALUE) fail(::GetLastError());
        // Both events are manual-reset: a stop requested before run() begins waiting stays
        // signalled, and io_event_ stays set until arm() clears it.
        io_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop_event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!io_event_ || !stop_event_) fail(::GetLastError());
        // Armed before start returns, so nothing done after start is missed.
        if (!arm()) fail(::GetLastError());
    }

    void run() {
        for (;;) {
            HANDLE handles[2] = {io_event_, stop_event_};
            // With both events set the lower index wins, so a batch that is already complete is
            // delivered before the stop is seen.
            DWORD which = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            // A stop or a failed wait ends here. CancelIoEx only asks for cancellation; the
            // blocking GetOverlappedResult then waits until the system has let go of buffer_ and
            // overlapped_.
            if (which != WAIT_OBJECT_0) {
                ::CancelIoEx(dir_, &overlapped_);
                DWORD ignored = 0;
                ::GetOverlappedResult(dir_, &overlapped_, &ignored, TRUE);
                break;
            }
            DWORD bytes = 0;
            if (!::GetOverlappedResult(dir_, &overlapped_, &bytes, FALSE)) {
                DWORD error = ::GetLastError();
                if (error == ERROR_OPERATION_ABORTED) break;
                if (error != ERROR_NOTIFY_ENUM_DIR) {
                    service_log()->error("Observação de arquivos interrompida: {}", system_message(error));
                    // Later changes will go unseen, so the handler is told that its view of the
                    // tree is no longer complete before the loop ends.
                    emit(FileEventKind::OVERFLOW, root_, true);
                    break;
                }
                bytes = 0;  // too many changes for the buffer
            }
            // A read that succeeds with zero bytes also means that the changes did not fit. The
            // single changes are lost, and one OVERFLOW for the root stands for them all.
            if (bytes == 0) {
                emit(FileEventKind::OVERFLOW, root_, true);
            } else {
                process(bytes);
            }
            // Re-armed only after process(), since the next read overwrites buffer_. Changes made
            // in between are kept by the system for the open handle.
            if (!arm()) {
                service_log()->error("Observação de arquivos interrompida: {}", system_message(::GetLastError()));
                break;
            }
        }
        finished.mark();
    }

    void request_stop() {
        if (stop_event_) ::SetEvent(stop_event_);
    }

    // One handle covers the whole tree.
    std::size_t watched() const { return 1; }

private:
    // Takes the code as an argument so that it is read before the message is built, whose own
    // Windows calls could replace the last error.
    [[noreturn]] void fail(DWORD error) {
        throw PelkError("Não foi possível observar a pasta " + utf8(root_) + ": " + system_message(error));
    }

    // Must not be called while a read is pending, as it clears overlapped_. True means only that
    // the read was queued; its outcome comes through io_event_.
    bool arm() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = io_event_;
        ::ResetEvent(io_event_);
        return ::ReadDirectoryChangesW(dir_, buffer_.data(), BUFFER_BYTES, TRUE, NOTIFY_FILTER, nullptr,
                                       &overlapped_, nullptr) != 0;
    }

    // Runs the handler on the thread of run(), so a slow handler delays the next read. A
    // std::exception is logged and dropped, so one failed event does not end the watch.
    void emit(FileEventKind kind, const std::wstring& src, bool is_dir, const std::wstring& dest = {}) {
        try {
            handler_(FileEvent{kind, utf8(src), utf8(dest), is_dir});
        } catch (const std::exception& e) {
            service_log()->error("Falha ao tratar alteração em {}: {}", utf8(src), e.what());
        }
    }

    // The records do not say whether an item is a folder, so the disk is asked. A path that has
    // already gone gives false.
    static bool is_directory(const std::wstring& path) {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    // Changes inside skipped folders still arrive (the watch covers the
    // whole tree); they are dropped here instead.
    bool skipped(const std::wstring& relative) const {
        if (!options_.skip_folder) return false;
        std::string rel = utf8(relative);
        for (auto& c : rel) {
            if (c == '\\') c = '/';
        }
        auto slash = rel.rfind('/');
        // Only the parent folder is asked about: "build\x.o" asks for "build", while an event for
        // "build" itself has no slash and passes.
        return slash != std::string::npos && options_.skip_folder(rel.substr(0, slash));
    }

    void process(DWORD bytes) {
        const auto* base = reinterpret_cast<const std::byte*>(buffer_.data());
        std::size_t offset = 0;
        std::optional<std::wstring> renamed_from;
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            // FileNameLength is in bytes and the name has no terminator: 10 bytes are 5
            // characters.
            std::wstring relative(info->FileName, info->FileNameLength / sizeof(WCHAR));
            std::wstring path = root_ + L"\\" + relative;
            if (!skipped(relative)) {
                switch (info->Action) {
                    case FILE_ACTION_ADDED:
                        emit(FileEventKind::CREATED, path, is_directory(path));
                        break;
                    case FILE_ACTION_REMOVED:
                        emit(FileEventKind::DELETED, path, false);
                        break;
                    case FILE_ACTION_MODIFIED:
                        emit(FileEventKind::MODIFIED, path, is_directory(path));
                        break;
                    case FILE_ACTION_RENAMED_OLD_NAME:
                        renamed_from = path;
                        break;
                    case FILE_ACTION_RENAMED_NEW_NAME:
                        // Without a remembered old name, the item came from a skipped folder or
                        // its old name was in an earlier batch, so it counts as new.
                        if (renamed_from) {
                            emit(FileEventKind::MOVED, *renamed_from, is_directory(path), path);
                            renamed_from.reset();
                        } else {
                            emit(FileEventKind::CREATED, path, is_directory(path));
                        }
                        break;
                    default:
                        break;
                }
            }
            // The offset is relative to this record and zero in the last one.
            if (info->NextEntryOffset == 0 || offset + info->NextEntryOffset >= bytes) break;
            offset += info->NextEntryOffset;
        }
        // An old name still waiting here was moved into a skipped folder or lost its partner to
        // the next batch; for the handler it is gone.
        if (renamed_from) emit(FileEventKind::DELETED, *renamed_from, false);
    }

    std::wstring root_;
    FileEventHandler handler_;
    FileWatcherOptions options_;
    std::vector<DWORD> buffer_;  // DWORD-aligned, as the call requires
    HANDLE dir_ = INVALID_HANDLE_VALUE;
    HANDLE io_event_ = nullptr;
    HANDLE stop_event_ = nullptr;
    OVERLAPPED overlapped_{};
};

}  // namespace

// Building the core opens nothing; a folder that cannot be opened makes setup() throw.
std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& root, FileEventHandler handler,
                                               const FileWatcherOptions& options) {
    return std::make_unique<ThreadedWatcher<WindowsCore>>(
        std::make_shared<WindowsCore>(root, std::move(handler), options));
}

}  // namespace pelk

#endif  // _WIN32
