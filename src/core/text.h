#pragma once
// Text and file helpers shared by the configuration, the stores, the sync
// pass and the cloud and explorer actions.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pelk {

// A file name split for inserting text between the two parts. The extension
// runs from the last dot to the end when that dot is neither the first nor
// the last character; otherwise it is empty. ".env" → (".env", ""),
// "x.tar.gz" → ("x.tar", ".gz"), "a." → ("a.", "").
struct NameParts {
    std::string stem;
    std::string extension;
};
NameParts split_name(std::string_view name);
std::string name_stem(std::string_view name);
std::string name_extension(std::string_view name);

// "{stem} ({n}){extension}".
std::string numbered_name(std::string_view name, int n);

// `name` itself when `exists(name)` is false, else the first numbered name
// (n = 2, 3, …) for which `exists` is false. Serves local folders and Drive
// folders alike: the predicate says what "exists" means.
std::string free_numbered_name(std::string_view name, const std::function<bool(const std::string&)>& exists);

// The same rule for a local path: nothing may exist there, not even a
// dangling link. The result stays in the path's folder.
std::filesystem::path free_local_path(const std::filesystem::path& path);

// The candidates of that rule, for moves and copies that claim a name
// atomically: candidate(1) is the path itself, candidate(n) its numbered name.
std::function<std::filesystem::path(int)> numbered_candidates(const std::filesystem::path& path);

// Writes `content` to `target` atomically: a temporary file beside it named
// target + ".tmp" (replacing an earlier one), restricted to the owner (0600;
// a refusal is ignored) before any byte is written, flushed to disk, then
// renamed over the target. A reader sees the old file or the new one, never
// a partial one. Creates the target's folder when missing. Throws
// std::filesystem::filesystem_error with the system's error.
void save_file_atomically(const std::filesystem::path& target, std::string_view content);

// Whole file as bytes; throws std::filesystem::filesystem_error when it
// cannot be read.
std::string read_file_bytes(const std::filesystem::path& path);

// White space removed at both ends: ASCII white space and the Unicode space
// separators (UTF-8).
std::string trim_whitespace(std::string_view text);

// Number of Unicode characters in UTF-8 text (continuation bytes not counted).
std::size_t utf8_length(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace pelk
