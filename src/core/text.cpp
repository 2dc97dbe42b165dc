/*
 * Splits and numbers file names, finds free ones, writes and reads whole files, and examines UTF-8
 * text. The naming functions all build on split_name, so local files and other callers get the
 * same numbering. Saving goes through a temporary file and a rename, and file errors leave as
 * filesystem_error. Validation and trimming share one decoder, which reports a malformed sequence
 * as length 0.
 */
#include "core/text.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/files.h"

namespace fs = std::filesystem;

namespace pelk {

NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string name_stem(std::string_view name) { return split_name(name).stem; }
std::string name_extension(std::string_view name) { return split_name(name).extension; }

std::string numbered_name(std::string_view name, int n) {
    const NameParts parts = split_name(name);
    // The number goes before the last extension only: "x.tar.gz" with 2 gives "x.tar (2).gz", and
    // ".env" gives ".env (2)".
    return parts.stem + " (" + std::to_string(n) + ")" + parts.extension;
}

std::string free_numbered_name(std::string_view name, const std::function<bool(const std::string&)>& exists) {
    std::string candidate(name);
    // Each candidate is built from the original name, so "a.txt" is followed by "a (2).txt" and "a
    // (3).txt", not by "a (2) (2).txt".
    for (int n = 2; exists(candidate); ++n) candidate = numbered_name(name, n);
    return candidate;
}

fs::path free_local_path(const fs::path& path) {
    const fs::path folder = path.parent_path();
    const std::string name = free_numbered_name(path_utf8(path.filename()), [&](const std::string& candidate) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(folder / utf8_path(candidate), ec));
    });
    return folder / utf8_path(name);
}

std::function<fs::path(int)> numbered_candidates(const fs::path& path) {
    // The folder and the name are captured by value, so the returned function may outlive `path`.
    return [folder = path.parent_path(), name = path_utf8(path.filename())](int n) {
        return n == 1 ? folder / utf8_path(name) : folder / utf8_path(numbered_name(name, n));
    };
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace

void save_file_atomically(const fs::path& target, std::string_view content) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    fs::path tmp = target;
    tmp += ".tmp";
#ifdef _WIN32
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) fail("cannot create temporary file", tmp, EACCES);
        std::error_code ec;
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);  // refusal ignored
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) fail("cannot write temporary file", tmp, EIO);
    }
#else
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot create temporary file", tmp, errno);
    (void)::fchmod(fd, 0600);  // an earlier temporary file keeps its mode otherwise; a refusal is ignored
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was taken. EINTR
        // means a signal arrived before anything was written, and the same bytes are tried again.
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            fail("cannot write temporary file", tmp, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename; otherwise a power cut could leave the
    // target's name on an incomplete file.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot flush temporary file", tmp, err);
    }
    if (::close(fd) != 0) fail("cannot close temporary file", tmp, errno);
#endif
    fs::rename(tmp, target);  // one rename: readers see the old or the new file
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open file", path, errno ? errno : EACCES);
    std::ostringstream ss;
    // An empty file sets the fail bit of ss, not of in, and so gives an empty string instead of an
    // error.
    ss << in.rdbuf();
    if (in.bad()) fail("cannot read file", path, EIO);
    return ss.str();
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length (0 when invalid).
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) { cp = b0; return 1; }
    // The lead byte gives the length, its own payload bits and the smallest code point that needs
    // that length. For 0xC3 0xA9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, "é".
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else return 0;
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. 0xC0 0x80 decodes to
    // 0, below the minimum 0x80 for two bytes, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_space(char32_t c) {
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = decode(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space character
    bool seen = false;
    char32_t cp;
    // One forward pass, because UTF-8 is decoded from its lead bytes. For " a b " begin becomes 1
    // at "a" and end moves to 2, then to 4 at "b", so the inner space stays and the result is "a
    // b".
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decode(text, i, cp);
        const bool space = n != 0 && is_space(cp);
        if (n == 0) n = 1;  // an invalid byte is kept as text
        if (!space) {
            if (!seen) begin = i;
            seen = true;
            end = i + n;
        }
        i += n;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace pelk
