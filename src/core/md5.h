#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelk {

// MD5 for comparing contents with Drive's md5Checksum, not for security.
// Digests are 32 lower-case hex characters.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void update(const void* data, std::size_t n);
    // The digest of everything since the last reset; the digest starts over.
    std::string hex();
    void reset();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// MD5 of a file's bytes, read in pieces of chunk_size bytes so memory does not
// grow with the file. Throws PelkError when the file cannot be read.
std::string md5_file(const std::filesystem::path& path, std::size_t chunk_size = 1048576);

// An MD5 computed on a thread of its own, so hashing a stream overlaps with
// receiving and writing it: on a fast link the hash, not the network, is the
// slowest step. Bytes are copied into blocks; update() waits only when every
// block is still queued, so memory stays at block_size * blocks.
class BackgroundMd5 {
public:
    explicit BackgroundMd5(std::size_t block_size = 1048576, std::size_t blocks = 4);
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    void update(const char* data, std::size_t n);
    // Waits for the queued bytes, then returns the digest; the digest starts over.
    std::string hex();
    // Forgets every byte given so far.
    void reset();

private:
    void hand_off();  // caller holds no lock
    void drain(std::unique_lock<std::mutex>& lock);
    void run();

    const std::size_t block_size_;
    Md5Digest digest_;  // touched only by the hashing thread, or under mutex_ once drained
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queued_;
    std::vector<std::vector<char>> free_;
    std::vector<char> filling_;
    bool hashing_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace pelk
