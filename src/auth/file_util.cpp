/*
 * Reads whole files and replaces files in one step. A save goes through a temporary file in the
 * target's own folder, and only a completely written one is renamed over the target. On failure
 * the temporary file is removed, the old target stays, and the caller gets a PelkError naming the
 * path.
 */
#include "auth/file_util.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/errors.h"

namespace pelk {

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PelkError("Não foi possível ler o arquivo " + path.string() + ".");
    // The extra parentheses keep this from being parsed as a function declaration. An empty file
    // gives an empty string.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PelkError("Não foi possível ler o arquivo " + path.string() + ".");
    return data;
}

namespace {

// Writes the temporary file; owner-only from its creation where the system allows.
bool write_private(const std::filesystem::path& tmp, std::string_view bytes) {
#ifndef _WIN32
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    (void)::fchmod(fd, 0600);  // an earlier temporary file may have other bits; a refusal is ignored
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write() may take fewer bytes than asked: of 100 bytes with 60 written, the next round
        // starts at offset 60 with 40 left.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (ok && ::fsync(fd) != 0) ok = false;
    // Some file systems report a write error only at close, so this result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
#else
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    const bool ok = static_cast<bool>(out);
    out.close();
    std::error_code ec;
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    return ok;
#endif
}

}  // namespace

void save_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::string failure = "Não foi possível gravar o arquivo " + path.string() + ".";
    std::error_code ec;
    // A bare file name has no parent, and create_directories would report an error for an empty
    // path.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw PelkError(failure);
    }
    std::filesystem::path tmp = path;
    // Appends instead of replacing the extension: "token.json" becomes "token.json.tmp". Staying
    // in the same folder keeps the rename within one file system.
    tmp += ".tmp";
    if (!write_private(tmp, bytes)) {
        std::filesystem::remove(tmp, ec);
        throw PelkError(failure);
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw PelkError(failure);
    }
}

}  // namespace pelk
