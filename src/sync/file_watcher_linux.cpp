// inotify watches one folder, not a tree: every folder below the root gets a
// watch of its own, added as folders appear and dropped as they go.
#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "sync/file_watcher.h"
#include "sync/service_log.h"
#include "sync/watcher_thread.h"

namespace pelk {
namespace {

constexpr std::uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// The two halves of a rename are queued one after the other, but a read may
// end between them; this is how long to wait for the second half before the
// first is taken as a move out of the tree.
constexpr int MOVE_PAIR_WAIT_MS = 20;

constexpr const char* MAX_WATCHES_FILE = "/proc/sys/fs/inotify/max_user_watches";

std::size_t read_system_watch_limit() {
    std::ifstream in(MAX_WATCHES_FILE);
    std::size_t value = 0;
    in >> value;
    return value;
}

class InotifyCore {
public:
    FinishLatch finished;  // marked as run() ends

    InotifyCore(std::filesystem::path root, FileEventHandler handler, FileWatcherOptions options)
        : root_(path_utf8(std::filesystem::absolute(root).lexically_normal())),
          handler_(std::move(handler)),
          options_(std::move(options)) {
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    }

    ~InotifyCore() {
        if (fd_ >= 0) ::close(fd_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
    }

    // Runs on the caller's thread, before the notification thread exists.
    void setup() {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            throw PelkError("Não foi possível observar a pasta " + root_ + ": " + std::strerror(errno));
        }
        stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_fd_ < 0) {
            throw PelkError("Não foi possível observar a pasta " + root_ + ": " + std::strerror(errno));
        }
        struct stat st {};
        int err = ::stat(root_.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
        if (err != 0) throw PelkError("Não foi possível observar a pasta " + root_ + ": " + std::strerror(err));
        // Watches never follow links, so a root reached through one is
        // watched where it really is.
        std::error_code ec;
        auto real = std::filesystem::canonical(root_, ec);
        if (!ec) root_ = path_utf8(real);
        if (add_watch(root_) == AddResult::SKIPPED) {
            throw PelkError("Não foi possível observar a pasta " + root_ + ": " + std::strerror(errno));
        }
        add_tree(root_, false);
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "pelk-watch");
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int r = ::poll(fds, 2, pending_move_ ? MOVE_PAIR_WAIT_MS : -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                service_log()->error("Observação de arquivos interrompida: {}", std::strerror(errno));
                break;
            }
            if (fds[1].revents != 0) break;
            if (r == 0) {
                flush_pending_move();
                continue;
            }
            if (fds[0].revents & POLLIN) {
                ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR) continue;
                    service_log()->error("Observação de arquivos interrompida: {}", std::strerror(errno));
                    break;
                }
                process(buffer_, static_cast<std::size_t>(n));
            } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                break;
            }
        }
        finished.mark();
    }

    void request_stop() {
        if (stop_fd_ < 0) return;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    }

    std::size_t watched() const { return count_.load(); }

private:
    enum class AddResult { ADDED, SKIPPED, LIMIT };

    struct PendingMove {
        std::uint32_t cookie;
        std::string path;
        bool is_dir;
    };

    void emit(FileEventKind kind, const std::string& src, bool is_dir, const std::string& dest = {}) {
        try {
            handler_(FileEvent{kind, src, dest, is_dir});
        } catch (const std::exception& e) {
            service_log()->error("Falha ao tratar alteração em {}: {}", src, e.what());
        }
    }

    // "" for the root, the "/"-separated rest for a path below it.
    std::string relative(const std::string& path) const {
        if (path.size() <= root_.size()) return {};
        return path.substr(root_.size() + 1);
    }

    bool skipped(const std::string& path) const {
        if (!options_.skip_folder || path == root_) return false;
        return options_.skip_folder(relative(path));
    }

    void warn_limit(std::size_t limit) {
        if (limit_warned_) return;
        limit_warned_ = true;
        std::size_t suggested = std::max<std::size_t>(524288, limit * 2);
        service_log()->warn(
            "Limite de pastas observadas atingido ({} por usuário, em {}); as demais pastas de {} não serão "
            "observadas e as alterações nelas serão vistas na sincronização periódica. Para aumentar o limite: "
            "sudo sysctl fs.inotify.max_user_watches={} (para manter após reiniciar, grave "
            "fs.inotify.max_user_watches={} em /etc/sysctl.d/90-pelkdrive.conf).",
            limit, MAX_WATCHES_FILE, root_, suggested, suggested);
    }

    AddResult add_watch(const std::string& dir) {
        if (options_.watch_limit && count_.load() >= *options_.watch_limit) {
            warn_limit(*options_.watch_limit);
            return AddResult::LIMIT;
        }
        int wd = ::inotify_add_watch(fd_, dir.c_str(), WATCH_MASK);
        if (wd < 0) {
            if (errno == ENOSPC) {
                warn_limit(read_system_watch_limit());
                return AddResult::LIMIT;
            }
            // Gone already, not a folder any more, or not readable: nothing to watch.
            return AddResult::SKIPPED;
        }
        auto known = wd_to_path_.find(wd);
        if (known != wd_to_path_.end()) {
            // The same folder again (a rescan, or a folder seen both by its
            // creation event and by the scan of its parent).
            if (known->second != dir) {
                path_to_wd_.erase(known->second);
                known->second = dir;
                path_to_wd_[dir] = wd;
            }
            return AddResult::ADDED;
        }
        wd_to_path_.emplace(wd, dir);
        path_to_wd_[dir] = wd;
        count_.fetch_add(1);
        return AddResult::ADDED;
    }

    // Watches `top` and every folder below it. A folder created inside a new
    // folder before that folder's watch existed produced no event, so with
    // `report` the scan reports what it finds as created.
    void add_tree(const std::string& top, bool report) {
        std::vector<std::string> stack{top};
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            if (skipped(dir)) continue;
            AddResult added = add_watch(dir);
            if (added == AddResult::LIMIT) return;
            if (added == AddResult::SKIPPED) continue;
            DIR* d = ::opendir(dir.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                const char* name = e->d_name;
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
                std::string child = dir + "/" + name;
                bool is_dir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
                }
                if (report) emit(FileEventKind::CREATED, child, is_dir);
                if (is_dir) stack.push_back(std::move(child));
            }
            ::closedir(d);
        }
    }

    template <class F>
    void for_subtree(const std::string& top, F&& f) {
        std::vector<std::pair<std::string, int>> hits;
        auto it = path_to_wd_.find(top);
        if (it != path_to_wd_.end()) hits.emplace_back(*it);
        std::string prefix = top + "/";
        for (it = path_to_wd_.lower_bound(prefix); it != path_to_wd_.end() && it->first.starts_with(prefix); ++it) {
            hits.emplace_back(*it);
        }
        for (auto& [path, wd] : hits) f(path, wd);
    }

    void drop_watches(const std::string& top) {
        for_subtree(top, [&](const std::string& path, int wd) {
            ::inotify_rm_watch(fd_, wd);
            path_to_wd_.erase(path);
            if (wd_to_path_.erase(wd) > 0) count_.fetch_sub(1);
        });
    }

    // A folder moved inside the tree keeps its watches (they follow the
    // folder, not its name); only the paths they stand for change.
    void move_watches(const std::string& from, const std::string& to) {
        for_subtree(from, [&](const std::string& path, int wd) {
            std::string moved = to + path.substr(from.size());
            path_to_wd_.erase(path);
            path_to_wd_[moved] = wd;
            wd_to_path_[wd] = moved;
        });
    }

    void forget(int wd) {
        auto it = wd_to_path_.find(wd);
        if (it == wd_to_path_.end()) return;
        auto p = path_to_wd_.find(it->second);
        if (p != path_to_wd_.end() && p->second == wd) path_to_wd_.erase(p);
        wd_to_path_.erase(it);
        count_.fetch_sub(1);
    }

    void flush_pending_move() {
        if (!pending_move_) return;
        PendingMove gone = std::move(*pending_move_);
        pending_move_.reset();
        emit(FileEventKind::DELETED, gone.path, gone.is_dir);
        // The kernel keeps watching a folder moved out of the tree; its events
        // would come back under a path that no longer holds it.
        if (gone.is_dir) drop_watches(gone.path);
    }

    void process(const char* data, std::size_t size) {
        std::size_t offset = 0;
        while (offset + sizeof(inotify_event) <= size) {
            const auto* ev = reinterpret_cast<const inotify_event*>(data + offset);
            offset += sizeof(inotify_event) + ev->len;
            handle(*ev);
        }
    }

    void handle(const inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            flush_pending_move();
            // Folders created while events were lost have no watch yet; they
            // get one before anyone hears of the overflow.
            add_tree(root_, false);
            emit(FileEventKind::OVERFLOW, root_, true);
            return;
        }
        if (ev.mask & IN_IGNORED) {
            forget(ev.wd);
            return;
        }
        auto it = wd_to_path_.find(ev.wd);
        if (it == wd_to_path_.end()) return;
        const std::string dir = it->second;
        if (ev.len == 0 || ev.name[0] == 0) {
            // About the watched folder itself; its parent reports the same
            // change by name, except for the root.
            if (dir == root_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
                flush_pending_move();
                emit(FileEventKind::DELETED, root_, true);
            }
            return;
        }
        const std::string path = dir + "/" + ev.name;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;

        if (ev.mask & IN_MOVED_TO) {
            if (pending_move_ && pending_move_->cookie == ev.cookie) {
                std::string from = std::move(pending_move_->path);
                pending_move_.reset();
                emit(FileEventKind::MOVED, from, is_dir, path);
                if (is_dir) {
                    if (skipped(path)) {
                        drop_watches(from);
                    } else {
                        move_watches(from, path);
                        if (!path_to_wd_.contains(path)) add_tree(path, true);
                    }
                }
            } else {
                flush_pending_move();
                emit(FileEventKind::CREATED, path, is_dir);
                if (is_dir) add_tree(path, true);
            }
            return;
        }
        flush_pending_move();
        if (ev.mask & IN_MOVED_FROM) {
            pending_move_ = PendingMove{ev.cookie, path, is_dir};
        } else if (ev.mask & IN_CREATE) {
            emit(FileEventKind::CREATED, path, is_dir);
            if (is_dir) add_tree(path, true);
        } else if (ev.mask & IN_DELETE) {
            emit(FileEventKind::DELETED, path, is_dir);
            if (is_dir) drop_watches(path);
        } else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            emit(FileEventKind::MODIFIED, path, is_dir);
        }
    }

    std::string root_;
    FileEventHandler handler_;
    FileWatcherOptions options_;
    int fd_ = -1;
    int stop_fd_ = -1;
    std::unordered_map<int, std::string> wd_to_path_;
    std::map<std::string, int> path_to_wd_;  // ordered: a folder's subtree is one range
    std::atomic<std::size_t> count_{0};
    std::optional<PendingMove> pending_move_;
    bool limit_warned_ = false;
    alignas(inotify_event) char buffer_[64 * 1024];
};

}  // namespace

std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& root, FileEventHandler handler,
                                               const FileWatcherOptions& options) {
    return std::make_unique<ThreadedWatcher<InotifyCore>>(
        std::make_shared<InotifyCore>(root, std::move(handler), options));
}

}  // namespace pelk

#endif  // __linux__
