#pragma once
// The local trash of items the user deletes from the explorer:
// ".pelkdrive/lixeira/manual/{stamp}/{relative path}" inside the sync root,
// one stamp folder per moment of deletion (local time, YYYYMMDD-HHMMSS).
// Nothing empties it; the sync pass never reads it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace pelk {

// Shown when a move across volumes could not be completed; the item stays
// where it was.
inline constexpr const char* MSG_TRASH_COPY_INCOMPLETE =
    "A cópia para a lixeira local ficou incompleta; o item foi mantido no lugar.";

// The file-system steps of a move, replaceable by tests.
struct TrashMoves {
    // Renames without replacing anything; false with `ec` set. A refusal
    // because the two places are on different volumes sends the move
    // through `copy`.
    std::function<bool(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)> rename;
    // Copies a file or a whole folder (links as links) to a place where
    // nothing exists yet.
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> copy;
};

// The default steps: rename_no_replace and copy_tree.
TrashMoves system_trash_moves();

// Copies a file, or a folder with everything below it, keeping links as
// links, and flushes the copy to disk.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Entries and bytes of regular files at and below a path (links not followed).
struct TreeSize {
    std::uintmax_t entries = 0;
    std::uintmax_t bytes = 0;
    bool operator==(const TreeSize&) const = default;
};
TreeSize tree_size(const std::filesystem::path& path);

// The stamp folder of a deletion made at `stamp`, inside `root`.
std::filesystem::path manual_trash_folder(const std::filesystem::path& root, std::string_view stamp);

// Moves the item at `relative_path` (below `root`) into the stamp folder,
// keeping its relative path and creating the folders above it. Where that
// place is taken, the first free "{stem} ({n}){extension}" is used. A folder
// moves whole. Across volumes the item is copied, the copy's entries and
// bytes are compared with the original's, and only then is the original
// removed; an incomplete copy is removed instead and the original stays
// (MSG_TRASH_COPY_INCOMPLETE). Returns where the item went. Throws
// std::filesystem::filesystem_error with the system's error otherwise.
std::filesystem::path move_to_manual_trash(const std::filesystem::path& root, std::string_view relative_path,
                                           std::string_view stamp, const TrashMoves& moves = system_trash_moves());

// Whether a failed rename was refused because the two places lie on
// different volumes.
bool is_cross_volume(const std::error_code& ec);

}  // namespace pelk
