#pragma once
// File and clock calls whose system forms differ between Windows and POSIX,
// so the code above them has one spelling.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>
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
// On Windows the file is opened sharing read, write and delete access, as a
// POSIX file is: another handle may read it, write it, or rename over it.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// A new file for writing, created here or not at all (nullptr and errno
// EEXIST when the name is taken): nothing is ever replaced.
std::FILE* open_new_file(const std::filesystem::path& path);
// 64-bit seek from the start of the file.
bool seek_file(std::FILE* file, std::int64_t offset);
// Empties an open file.
bool truncate_file(std::FILE* file);
// What was written reaches the disk before this returns.
bool flush_to_disk(std::FILE* file);

// Renames `from` to `to` only when nothing exists at `to`: a file that
// appeared there meanwhile is never replaced. Returns false with `ec` set
// (EEXIST when the name is taken). Linux: renameat2(RENAME_NOREPLACE), or a
// link and unlink where the file system lacks it; Windows: MoveFileExW
// without MOVEFILE_REPLACE_EXISTING.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Renames `from` over `to`, replacing what is there in one step. On Windows a
// target that another program holds open without delete sharing refuses
// the rename for as long as it is open: the rename is retried for about a
// second (REPLACE_ATTEMPTS x REPLACE_PAUSE_MS) before it fails.
inline constexpr int REPLACE_ATTEMPTS = 40;
inline constexpr unsigned REPLACE_PAUSE_MS = 25;
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Swaps what two names hold in one step: afterwards `b` holds what `a` held
// and `a` what `b` held, so a save to `b` up to that moment is found at `a`
// instead of being replaced. Linux: renameat2(RENAME_EXCHANGE); Windows:
// ReplaceFileW, which moves the replaced file to a backup name, then that
// backup to `a`. False with `ec` set where it cannot (EINVAL or ENOTSUP
// from a file system without the exchange, a name that is gone).
bool exchange_files(const std::filesystem::path& a, const std::filesystem::path& b, std::error_code& ec);

// Moves `from` to the first free candidate(n), n = 1, 2, …, never replacing
// anything, and returns where it went. A name that a folder or file already
// holds is passed over; other errors throw, a parent that is a file among
// them (no candidate in it could ever be free).
std::filesystem::path move_to_free_name(const std::filesystem::path& from,
                                        const std::function<std::filesystem::path(int)>& candidate);

// Copies a file to the first free candidate(n) (created exclusively, so
// nothing is replaced), with the source's times and permission bits, and
// flushes the copy and its folder to disk before returning its path.
std::filesystem::path copy_to_free_name(const std::filesystem::path& from,
                                        const std::function<std::filesystem::path(int)>& candidate);

// Flushes a folder's entries (a rename or creation inside it) to disk; a
// no-op where the system has no such call.
void flush_folder(const std::filesystem::path& folder);

// Broken-down UTC and local time of a moment.
std::tm utc_time(std::time_t t);
std::tm local_time(std::time_t t);

// A file time as nanoseconds since the Unix epoch.
std::int64_t file_time_ns(std::filesystem::file_time_type t);

// The file system's own identity of a file or folder, the same for as long
// as the item lives, across renames and moves within its volume: device and
// inode, or volume serial number and file ID on Windows. Links are not
// followed. Empty when it cannot be read.
std::string file_identity(const std::filesystem::path& path);
std::string file_identity(std::uint64_t device, std::uint64_t inode);

}  // namespace pelk
