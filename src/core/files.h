#pragma once
// File and clock calls whose system forms differ between Windows and POSIX,
// so the code above them has one spelling.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelk {

#ifdef _WIN32
// UTF-8 text as the wide characters Windows calls take.
std::wstring utf8_to_wide(std::string_view text);
#endif

// A path's text as UTF-8 (path::string() would use the ANSI code page on Windows).
std::string path_utf8(const std::filesystem::path& path);

// The same with '/' between the parts on every system.
std::string generic_path_utf8(const std::filesystem::path& path);
// A path from UTF-8 text (a std::string would be read in the ANSI code page on Windows).
std::filesystem::path utf8_path(std::string_view text);

// std::fopen for a path as the system names it (wide characters on Windows).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// 64-bit seek from the start of the file.
bool seek_file(std::FILE* file, std::int64_t offset);
// Empties an open file.
bool truncate_file(std::FILE* file);
// What was written reaches the disk before this returns.
bool flush_to_disk(std::FILE* file);

// Broken-down UTC and local time of a moment.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);

// A file time as nanoseconds since the Unix epoch.
std::int64_t file_time_ns(std::filesystem::file_time_type t);

}  // namespace pelk
