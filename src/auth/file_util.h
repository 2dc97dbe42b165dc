#pragma once
// File helpers of the sign-in code.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

// All bytes of a file; throws PelkError when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

// Writes `bytes` to "{path}.tmp" beside the target (created with its folder),
// restricts it to the owner (0600; a refusal is ignored), then renames it over
// the target, so readers see either the old or the new file whole.
void save_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pelk
