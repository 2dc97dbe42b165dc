/*
 * Moves one item into a stamped trash folder below the sync root: by rename where the system
 * allows it, otherwise by copying, comparing and then removing. The rename and copy steps arrive
 * in a TrashMoves, while the loop in move_to_manual_trash picks the destination name and decides
 * what each error means. No state is kept between calls. The one order that matters is across
 * volumes, where the source goes only after tree_size gives equal totals for both sides.
 */
#include "sync/manual_trash.h"

#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace pelk {

namespace {

// A place that is taken, as a file or a folder.
bool place_taken(const std::error_code& ec) {
    return ec == std::errc::file_exists || ec == std::errc::directory_not_empty || ec == std::errc::is_a_directory ||
           ec == std::errc::not_a_directory;
}

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Best effort: a copy whose bytes are still in the cache when the original
// is removed would not survive a power cut.
void flush_file(const fs::path& path) {
    std::FILE* file = open_file(path, "rb+");
    // Some systems flush only through a handle open for writing, so that is tried first; a
    // read-only copy cannot be opened that way and falls back to reading.
    if (!file) file = open_file(path, "rb");
    if (!file) return;
    (void)flush_to_disk(file);
    std::fclose(file);
}

}  // namespace

bool is_cross_volume(const std::error_code& ec) {
    if (ec == std::errc::cross_device_link) return true;
#ifdef _WIN32
    constexpr int NOT_SAME_DEVICE = 17;  // ERROR_NOT_SAME_DEVICE
    // The number has this meaning only in the system category: in the generic one, 17 is commonly
    // EEXIST, a taken name.
    return ec.category() == std::system_category() && ec.value() == NOT_SAME_DEVICE;
#else
    return false;
#endif
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Without this return a copied link would reach flush_file, which opens the link's target
    // instead of the copy.
    if (fs::is_symlink(fs::symlink_status(to))) return;
    if (!fs::is_directory(fs::symlink_status(to))) {
        flush_file(to);
        return;
    }
    for (auto it = fs::recursive_directory_iterator(to); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_regular_file(status)) flush_file(it->path());
        else if (fs::is_directory(status)) flush_folder(it->path());
    }
    // The iterator visits what is below the folder but not the folder itself.
    flush_folder(to);
}

TrashMoves system_trash_moves() { return {rename_no_replace, copy_tree}; }

// A 5-byte file gives {1, 5}; a folder holding files of 3 and 4 bytes gives {3, 7}; a missing path
// gives {0, 0}. Links add an entry but no bytes.
TreeSize tree_size(const fs::path& path) {
    TreeSize size;
    const fs::file_status top = fs::symlink_status(path);
    if (!fs::exists(top)) return size;
    size.entries = 1;
    if (fs::is_regular_file(top)) {
        size.bytes = fs::file_size(path);
        return size;
    }
    if (!fs::is_directory(top)) return size;
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
        ++size.entries;
        if (fs::is_regular_file(it->symlink_status())) size.bytes += it->file_size();
    }
    return size;
}

fs::path manual_trash_folder(const fs::path& root, std::string_view stamp) {
    return root / utf8_path(PELK_FOLDER) / "lixeira" / "manual" / utf8_path(stamp);
}

fs::path move_to_manual_trash(const fs::path& root, std::string_view relative_path, std::string_view stamp,
                              const TrashMoves& moves) {
    fs::path from = root;
    fs::path target = manual_trash_folder(root, stamp);
    for (const auto& part : utf8_path(relative_path)) {
        from /= part;
        target /= part;
    }
    // Only the folders above the item are made; its own place has to stay free for the rename.
    fs::create_directories(target.parent_path());
    const auto candidate = numbered_candidates(target);
    for (int n = 1;; ++n) {
        const fs::path to = candidate(n);
        std::error_code ec;
        if (moves.rename(from, to, ec)) {
            flush_folder(to.parent_path());
            return to;
        }
        // The rename itself finds out whether a name is taken, so there is no gap between a check
        // and the move. At n = 10000 a taken name falls through to the throw below, which ends the
        // search.
        if (place_taken(ec) && n < 10000) continue;
        if (!is_cross_volume(ec)) throw fs::filesystem_error("rename", from, to, ec);
        // A cross-volume refusal does not tell whether the name is free, and the copy needs a
        // place where nothing exists.
        if (exists_here(to)) continue;
        // Across volumes: the original goes only once a whole copy is on the
        // other side, so an interrupted delete never leaves the item nowhere.
        const TreeSize original = tree_size(from);
        try {
            moves.copy(from, to);
        } catch (...) {
            // A failed clean-up is ignored so that the caller gets the copy's own error.
            std::error_code ignored;
            fs::remove_all(to, ignored);
            throw;
        }
        if (tree_size(to) != original) {
            std::error_code ignored;
            fs::remove_all(to, ignored);
            throw PelkError(MSG_TRASH_COPY_INCOMPLETE);
        }
        fs::remove_all(from);
        return to;
    }
}

}  // namespace pelk
