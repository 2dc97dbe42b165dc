#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace pelk {

// MD5 of a file's bytes as 32 lower-case hex characters, read in pieces of
// chunk_size bytes so memory does not grow with the file. For comparing
// contents with Drive's md5Checksum, not for security. Throws PelkError when
// the file cannot be read.
std::string md5_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

}  // namespace pelk
