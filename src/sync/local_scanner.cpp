#include "sync/local_scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>
#include <system_error>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/errors.h"
#include "core/files.h"

namespace pelk {
namespace {

std::string join_rel(const std::string& base, const std::string& name) {
    return base.empty() ? name : base + "/" + name;
}

[[noreturn]] void fail_root(const std::filesystem::path& root, const std::string& why) {
    throw PelkError("Não foi possível ler a pasta sincronizada " + path_utf8(root) + ": " + why);
}

}  // namespace

LocalScanner::LocalScanner(const std::filesystem::path& root, const std::vector<std::string>& ignore_patterns)
    : _matcher(ignore_patterns) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(root, ec);
    if (ec) absolute = root;
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    _root = ec ? absolute : canonical;
}

#ifndef _WIN32

namespace {

// One item of a folder's listing: an entry, or (for a folder) the subtree
// below it, which sorts as its name followed by "/".
struct Child {
    LocalEntry entry;        // of a subtree: its folder's relative path and name only
    bool subtree = false;
    std::u32string folded;   // of a subtree: the folder's folded path
};

// Byte order of "name" or "name/": the order of the paths in the map, so that
// a walk taking each folder's children in this order meets the paths sorted.
bool before(const Child& a, const Child& b) {
    const std::string_view x = a.entry.name, y = b.entry.name;
    const std::size_t n = std::min(x.size(), y.size());
    if (const int c = n ? std::memcmp(x.data(), y.data(), n) : 0; c != 0) return c < 0;
    if (x.size() == y.size()) return !a.subtree && b.subtree;
    if (x.size() < y.size()) return !a.subtree || '/' < static_cast<unsigned char>(y[n]);
    return b.subtree && static_cast<unsigned char>(x[n]) < '/';
}

}  // namespace

std::map<std::string, LocalEntry> LocalScanner::snapshot() {
    _unreadable.clear();
    _left_alone.clear();
    std::error_code ec;
    std::filesystem::create_directories(_root, ec);
    if (ec) fail_root(_root, ec.message());

    std::map<std::string, LocalEntry> out;
    const std::string root_text = path_utf8(_root);
    std::string dir_abs;    // reused from folder to folder
    std::u32string folded;  // reused from entry to entry

    // Lists one folder into `children`, sorted; false when it cannot be read
    // whole (its errno in `failure`).
    int failure = 0;
    auto list = [&](const std::string& rel, const std::u32string& folder_folded, std::vector<Child>& children) {
        children.clear();
        dir_abs.assign(root_text);
        if (!rel.empty()) dir_abs.append("/").append(rel);
        DIR* dir = ::opendir(dir_abs.c_str());
        if (!dir) {
            failure = errno;
            return false;
        }
        const int dfd = ::dirfd(dir);
        const std::size_t left_before = _left_alone.size();
        bool broken = false;  // the listing or an entry's metadata failed: the folder's content is unknown
        for (;;) {
            errno = 0;
            dirent* de = ::readdir(dir);
            if (!de) {
                if (errno != 0) {
                    broken = true;
                    failure = errno;
                }
                break;
            }
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            folded.assign(folder_folded);
            if (_matcher.matches_child(folded, name)) continue;
            // Only regular files and folders take part. A link, a FIFO, a
            // socket or a device is never opened (a FIFO would block the
            // reader forever) nor followed, and its path is left alone; the
            // listing's type says so without a stat.
            const unsigned char type = de->d_type;
            if (type != DT_REG && type != DT_DIR && type != DT_UNKNOWN) {
                _left_alone.push_back(join_rel(rel, name));
                continue;
            }
            struct stat st{};
            if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // vanished meanwhile
                broken = true;                  // listable but not enterable, for instance
                failure = errno;
                break;
            }
            const bool is_folder = S_ISDIR(st.st_mode);
            if (!is_folder && !S_ISREG(st.st_mode)) {
                _left_alone.push_back(join_rel(rel, name));
                continue;
            }
            LocalEntry& e = children.emplace_back().entry;
            e.relative_path = join_rel(rel, name);
            e.absolute_path.reserve(root_text.size() + 1 + e.relative_path.size());
            e.absolute_path.append(root_text).append("/").append(e.relative_path);
            e.name = name;
            e.is_folder = is_folder;
            e.size = is_folder ? 0 : static_cast<std::int64_t>(st.st_size);
            e.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
            e.identity = file_identity(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
            if (is_folder) {
                Child& below = children.emplace_back();
                below.subtree = true;
                below.entry.relative_path = children[children.size() - 2].entry.relative_path;
                below.entry.name = name;
                if (!_matcher.empty()) below.folded = folded;
            }
        }
        ::closedir(dir);
        if (broken) {
            _left_alone.resize(left_before);
            children.clear();
            return false;
        }
        std::sort(children.begin(), children.end(), before);
        return true;
    };

    // Depth first, each folder's children in key order: every path reaches
    // the map in order and lands at its end, with no search through the tree.
    struct Listing {
        std::vector<Child> children;
        std::size_t next = 0;
    };
    std::vector<Listing> stack(1);
    if (!list("", {}, stack[0].children)) fail_root(_root, std::strerror(failure));
    while (!stack.empty()) {
        Listing& top = stack.back();
        if (top.next == top.children.size()) {
            stack.pop_back();
            continue;
        }
        Child& child = top.children[top.next++];
        if (!child.subtree) {
            std::string key = child.entry.relative_path;
            out.emplace_hint(out.end(), std::move(key), std::move(child.entry));
            continue;
        }
        const std::string rel = std::move(child.entry.relative_path);
        const std::u32string below = std::move(child.folded);
        Listing next;
        if (list(rel, below, next.children)) stack.push_back(std::move(next));
        else _unreadable.push_back(rel);
    }
    return out;
}

#else

std::map<std::string, LocalEntry> LocalScanner::snapshot() {
    namespace fs = std::filesystem;
    _unreadable.clear();
    _left_alone.clear();
    std::error_code ec;
    fs::create_directories(_root, ec);
    if (ec) fail_root(_root, ec.message());
    std::map<std::string, LocalEntry> out;
    std::deque<std::string> queue{""};
    bool at_root = true;
    while (!queue.empty()) {
        const std::string rel = std::move(queue.front());
        queue.pop_front();
        fs::path dir_abs = rel.empty() ? _root : _root / utf8_path(rel);
        fs::directory_iterator it(dir_abs, ec);
        if (ec) {
            if (at_root) fail_root(_root, ec.message());
            _unreadable.push_back(rel);
            continue;
        }
        std::vector<std::string> subfolders;
        std::vector<LocalEntry> entries;
        std::vector<std::string> left_alone;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto& de = *it;
            const std::string name = path_utf8(de.path().filename());
            std::string child_rel = join_rel(rel, name);
            if (_matcher.matches(child_rel)) continue;
            std::error_code e1;
            const bool link = de.is_symlink(e1);
            const bool dir = de.is_directory(e1);
            const bool regular = de.is_regular_file(e1);
            // Links (and junctions) and anything but files and folders are left alone.
            if (link || (!dir && !regular)) {
                left_alone.push_back(std::move(child_rel));
                continue;
            }
            LocalEntry e;
            e.relative_path = child_rel;
            e.absolute_path = path_utf8(dir_abs / de.path().filename());
            e.name = name;
            e.is_folder = dir;
            e.size = dir ? 0 : static_cast<std::int64_t>(de.file_size(e1));
            if (e1) continue;
            auto t = de.last_write_time(e1);
            if (e1) continue;
            e.modified_ns = file_time_ns(t);
            // Folders only: reading a file's identity costs a handle per file,
            // and only a folder's identity decides anything.
            if (dir) e.identity = file_identity(de.path());
            if (dir) subfolders.push_back(child_rel);
            entries.push_back(std::move(e));
        }
        if (ec) {
            // A listing that failed part-way says nothing about what it missed.
            if (at_root) fail_root(_root, ec.message());
            _unreadable.push_back(rel);
            continue;
        }
        at_root = false;
        for (auto& e : entries) {
            std::string key = e.relative_path;
            out.emplace(std::move(key), std::move(e));
        }
        for (auto& p : left_alone) _left_alone.push_back(std::move(p));
        for (auto& s : subfolders) queue.push_back(std::move(s));
    }
    return out;
}

#endif

}  // namespace pelk
