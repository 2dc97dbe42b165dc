/*
 * Computes MD5 digests of memory, of whole files and of streams. BackgroundMd5 fills a block on
 * the caller's thread, queues it when full, and has its own thread hash the queue in order and
 * return the emptied blocks for reuse. One mutex and one condition variable serve both sides. The
 * caller's side must be used by one thread at a time, because update fills its block without the
 * lock.
 */
#include "core/md5.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#else
#include <fstream>
#endif

#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"

namespace pelk {
namespace {

[[noreturn]] void fail_read(const std::filesystem::path& path, int err) {
    throw PelkError("Não foi possível ler o arquivo " + path_utf8(path) + ": " + std::strerror(err));
}

}  // namespace

struct Md5Digest::Context {
    HashDigest digest{HashAlgorithm::MD5};
};

Md5Digest::Md5Digest() : ctx_(std::make_unique<Context>()) {}

// Defined here because unique_ptr needs the complete Context to delete it.
Md5Digest::~Md5Digest() = default;

void Md5Digest::update(const void* data, std::size_t n) { ctx_->digest.update(data, n); }

void Md5Digest::reset() { ctx_->digest.reset(); }

std::string Md5Digest::hex() { return to_hex(ctx_->digest.finish()); }

std::string md5_file(const std::filesystem::path& path, std::size_t chunk_size) {
    if (chunk_size == 0) chunk_size = 1048576;
    Md5Digest md5;
    // Sized to the file (most are small) and left unfilled: a megabyte
    // cleared for every small file costs more than hashing it.
    std::error_code size_error;
    const auto file_size = std::filesystem::file_size(path, size_error);
    // A 10000-byte file gets 10001 bytes, and one of 10 MiB gets chunk_size. The size is only a
    // hint: reading goes on to the end, so a file that has grown is still hashed whole.
    const std::size_t buffer_size =
        size_error ? chunk_size : std::clamp<std::size_t>(static_cast<std::size_t>(file_size) + 1, 4096, chunk_size);
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
#ifndef _WIN32
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_read(path, errno);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        ssize_t n = ::read(fd, buffer.get(), buffer_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            fail_read(path, err);
        }
        if (n == 0) break;
        md5.update(buffer.get(), static_cast<std::size_t>(n));
    }
    ::close(fd);
#else
    // open_file shares delete access: hashing a file never blocks a rename over it.
    std::FILE* in = open_file(path, "rb");
    if (!in) fail_read(path, errno);
    std::size_t n;
    while ((n = std::fread(buffer.get(), 1, buffer_size, in)) > 0) md5.update(buffer.get(), n);
    // fread returns 0 both at the end and on an error, so this tells them apart, and it must be
    // asked before the file is closed.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) fail_read(path, EIO);
#endif
    return md5.hex();
}

BackgroundMd5::BackgroundMd5(std::size_t block_size, std::size_t blocks)
    : block_size_(block_size == 0 ? 1048576 : block_size) {
    // Starts at 1 because filling_ is one of the blocks: 4 means three free ones. At least two are
    // needed, or the first hand_off would wait for a free block that never comes.
    for (std::size_t i = 1; i < std::max<std::size_t>(blocks, 2); ++i) free_.emplace_back().reserve(block_size_);
    filling_.reserve(block_size_);
    thread_ = std::thread([this] { run(); });
}

BackgroundMd5::~BackgroundMd5() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the thread can't miss it between its check and its sleep. Blocks
        // already queued are still hashed before it ends.
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundMd5::update(const char* data, std::size_t n) {
    while (n > 0) {
        // With 1000000 bytes in a block of 1048576, a piece of 100000 is split: 48576 complete the
        // block and 51424 start the next.
        const std::size_t take = std::min(n, block_size_ - filling_.size());
        filling_.insert(filling_.end(), data, data + take);
        data += take;
        n -= take;
        if (filling_.size() == block_size_) hand_off();
    }
}

void BackgroundMd5::hand_off() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    queued_.push_back(std::move(filling_));
    filling_ = std::move(free_.back());
    free_.pop_back();
    filling_.clear();
    changed_.notify_all();
}

void BackgroundMd5::drain(std::unique_lock<std::mutex>& lock) {
    // An empty queue isn't enough: run takes a block out before hashing it, and hashing_ covers
    // that time.
    changed_.wait(lock, [&] { return queued_.empty() && !hashing_; });
}

std::string BackgroundMd5::hex() {
    std::unique_lock lock(mutex_);
    drain(lock);
    // The last, partly filled block is hashed here, after the queued ones, as MD5 depends on byte
    // order.
    digest_.update(filling_.data(), filling_.size());
    filling_.clear();
    return digest_.hex();
}

void BackgroundMd5::reset() {
    std::unique_lock lock(mutex_);
    drain(lock);
    filling_.clear();
    digest_.reset();
}

void BackgroundMd5::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !queued_.empty(); });
        if (queued_.empty()) return;  // stopping with nothing left
        std::vector<char> block = std::move(queued_.front());
        queued_.pop_front();
        hashing_ = true;
        // Hashing runs unlocked so that update can go on queueing blocks meanwhile.
        lock.unlock();
        digest_.update(block.data(), block.size());
        lock.lock();
        hashing_ = false;
        block.clear();
        free_.push_back(std::move(block));
        changed_.notify_all();
    }
}

}  // namespace pelk
