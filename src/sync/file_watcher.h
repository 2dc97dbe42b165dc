#pragma once
// Recursive change notification for one folder tree. Events are hints that
// something below the root changed; they decide nothing by themselves, and an
// OVERFLOW means "some changes were lost: look at everything".
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#ifdef _WIN32
// MinGW's <math.h> defines OVERFLOW as a macro outside strict mode, and the
// enum below uses the name: the header comes in first, then the macro goes.
#include <cmath>
#undef OVERFLOW
#endif

namespace pelk {

enum class FileEventKind { CREATED, DELETED, MODIFIED, MOVED, OVERFLOW };

struct FileEvent {
    FileEventKind kind = FileEventKind::MODIFIED;
    // UTF-8 absolute paths with the platform's separators. For MOVED,
    // src_path is where the item was and dest_path where it is now; an item
    // moved in from outside the tree is CREATED at its new path and one moved
    // out is DELETED at its old path. OVERFLOW carries the root.
    std::string src_path;
    std::string dest_path;
    bool is_directory = false;
};

using FileEventHandler = std::function<void(const FileEvent&)>;

struct FileWatcherOptions {
    // Folders (given by their "/"-separated path below the root) for which
    // this returns true are not watched inside; changes to the folder itself
    // are still reported by its parent.
    std::function<bool(const std::string& relative_path)> skip_folder;
    // Treat this many watches as the system's limit (the real limit still
    // applies). Lets the limit handling be exercised without changing the
    // machine's settings.
    std::optional<std::size_t> watch_limit;
};

class FileWatcher {
public:
    virtual ~FileWatcher() = default;

    // Sets up the watches for the whole tree, then delivers events on a
    // thread of the watcher's own until stopped. Throws when the root cannot
    // be watched at all. Calling it again while running does nothing.
    virtual void start() = 0;
    // Asks the notification thread to end; returns at once.
    virtual void stop() = 0;
    // Waits at most `timeout` for the notification thread to end; true when
    // it has ended (or never started).
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    // Folders currently watched (the root included); 1 on platforms that
    // watch a tree through one handle.
    virtual std::size_t watched_folder_count() const = 0;
};

using FileWatcherFactory = std::function<std::unique_ptr<FileWatcher>(
    const std::filesystem::path& root, FileEventHandler handler, const FileWatcherOptions& options)>;

// The platform's watcher: inotify on Linux, ReadDirectoryChangesW on Windows.
// The handler runs on the watcher's thread and must be quick.
std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& root, FileEventHandler handler,
                                               const FileWatcherOptions& options = {});

}  // namespace pelk
