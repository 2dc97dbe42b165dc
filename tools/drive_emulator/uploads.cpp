// Content: ranged media downloads and resumable upload sessions (creation
// and content replacement), streamed between the socket and the content
// directory so a file's bytes never sit in memory.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "drive_emulator/impl.h"

namespace drive_emulator {

namespace {
// Serves stored content, whole or by byte range, and takes in new content by single-request or
// resumable upload. The upload handler sends a request to upload_chunk, to simple_upload or into
// the creation of a session. Bytes go to a temporary file while an MD5 runs alongside, and
// finish_upload renames that file into place. prepare_upload checks the target on copies
// beforehand; finish_upload looks things up again, since the store may have changed. upload_chunk
// holds the session's mutex and takes the emulator's inside it, so code holding the emulator's
// mutex must not wait for a session's.
constexpr std::int64_t CHUNK_UNIT = 256 * 1024;
// Serves both as the size of the read buffer for downloads and as the fill mark at which
// upload_chunk writes its buffer out.
constexpr std::size_t IO_BLOCK = 1 << 20;

// Counters belong to the thread that handles the request. Input is added up piece by piece, while
// output is overwritten with the position reached in the response body; -1 stands until a provider
// here has sent something.
thread_local std::int64_t t_bytes_in = 0;
thread_local std::int64_t t_bytes_out = -1;

// One long-lived thread hashes uploaded bytes for every session, so MD5
// does not hold up receiving and writing. (Starting a thread per request
// measured a few milliseconds slower per 8 MiB piece.)
class HashWorker {
public:
    // The thread starts on first use and the static's destructor joins it at process exit. C++
    // makes this initialisation happen once even when several requests arrive together.
    static HashWorker& get() {
        static HashWorker worker;
        return worker;
    }
    // Jobs run one at a time in the order posted. A job must not throw, because an exception
    // leaving the thread function ends the process.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        // Notifying after the lock is released lets the woken thread take the mutex at once
        // instead of blocking on it again.
        changed_.notify_one();
    }

private:
    HashWorker() : thread_([this] { run(); }) {}
    // Jobs still queued are run before the join returns, because run() leaves only when the queue
    // is empty.
    ~HashWorker() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // The wait ends on a stop or on work, so an empty queue here can only mean a stop.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The lock is dropped while the job runs, so other requests can post meanwhile and the
            // job can take its BlockHasher's mutex without holding this one.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    // Declared last so that the mutex, the condition, the queue and the flag exist before run()
    // starts using them.
    std::thread thread_;
};

// The hashing of one request: the block being hashed and the one being filled.
class BlockHasher {
public:
    // Blocks hold block_capacity bytes without growing: growing them copied
    // megabytes per request.
    BlockHasher(Md5& md5, std::size_t block_capacity) : md5_(md5) { pending_.reserve(block_capacity); }
    // A posted job holds a pointer to this object, so early returns in upload_chunk must also wait
    // here until that job is over.
    ~BlockHasher() { finish(); }
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // Takes the block's bytes and hands back an empty block to fill.
    void add(std::vector<char>& block) {
        {
            // At most one block per request is being hashed. If hashing lags behind writing, the
            // caller waits here, which bounds memory to two blocks and keeps the digest in byte
            // order.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return !busy_; });
            // The swap trades a full block for the one already hashed, so two allocations
            // alternate for the whole request and no bytes are copied.
            pending_.swap(block);
            block.clear();
            busy_ = true;
        }
        // The job reads pending_ without the mutex; busy_ keeps add() away from it until the job
        // clears the flag.
        HashWorker::get().post([this] {
            md5_.update(pending_.data(), pending_.size());
            std::lock_guard lock(mutex_);
            pending_.clear();
            busy_ = false;
            // Notified with the mutex still held: otherwise finish() could see busy_ false, return
            // and let this object be destroyed before the notification is made.
            changed_.notify_all();
        });
    }
    // Waits until every block given is in the digest.
    void finish() {
        // After this returns the request thread may use the digest itself; taking the mutex also
        // makes the worker's updates visible to it.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !busy_; });
    }

private:
    Md5& md5_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char> pending_;
    bool busy_ = false;
};

// Owns a descriptor and closes it on destruction. Exactly one Fd may own a given descriptor, so it
// is kept as a local or behind a shared_ptr rather than copied.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Accepts plain digits only, so signs, spaces and an empty string fail and leave `out` untouched.
// Eighteen digits stay below 10^18, which fits in 64 bits, so stoll cannot overflow and throw.
bool parse_num(const std::string& s, std::int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stoll(s);
    return true;
}

// Strips spaces only; tabs and line breaks stay.
std::string trim(std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}
}  // namespace

// Both functions return a reference to the calling thread's own counter, so they must be used on
// the thread that served the request.
std::int64_t& request_bytes_in() { return t_bytes_in; }
std::int64_t& request_bytes_out() { return t_bytes_out; }

// Reads and discards the rest of the body, counting it, so that a client still sending can finish
// and then read the answer. Without a reader there is nothing left to take from the socket.
void drain(Call& call) {
    if (!call.reader) return;
    (*call.reader)([](const char*, std::size_t n) {
        t_bytes_in += static_cast<std::int64_t>(n);
        return true;
    });
}

// Finds the request's socket by walking the process's open descriptors under /proc, which ties
// this to Linux. Only IPv4 sockets are matched; if the directory cannot be opened, nothing
// happens.
void drop_connection(const httplib::Request& req, int server_port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        int fd = std::atoi(e->d_name);
        // Passes over the standard streams, and also "." and "..", for which atoi gives 0.
        if (fd <= 2) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        // The listening socket has the same local port but no peer, so it drops out here.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
        auto lp = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        auto pp = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        // Both ports must match. With server port 8080 and remote port 50000, the accepted socket
        // shows 8080/50000, while a client socket inside this same process shows 50000/8080 and is
        // left alone.
        if (lp == server_port && pp == req.remote_port) {
            // A reset, as a server that goes away sends: the peer's pending
            // send fails at once. A plain shutdown left a client that was
            // still writing its body blocked until TCP gave up (minutes).
            linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::shutdown(fd, SHUT_RDWR);
            // The descriptor is shut down but not closed, because httplib owns it and closes it;
            // the zero linger time takes effect at that close.
            break;
        }
    }
    ::closedir(dir);
}

// Announces the full body length but delivers at most `keep` bytes, so the client sees the
// response break off. For a 100-byte body and keep 40, the first call writes 40 bytes and returns
// false; with keep 150 all 100 go out and it returns true. A negative keep counts as 0.
void DriveEmulator::Impl::cut_response(Call& call, std::int64_t keep) {
    // The provider runs after the handler has returned, so the body moves into a shared_ptr that
    // the lambda keeps alive.
    auto body = std::make_shared<std::string>(std::move(call.res.body));
    call.res.body.clear();
    auto type = call.res.get_header_value("Content-Type");
    auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, keep));
    call.res.set_content_provider(body->size(), type,
                                  [body, limit](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      // Ends the response when nothing may be sent, and keeps the
                                      // unsigned subtraction below from wrapping.
                                      if (offset >= limit) return false;
                                      auto n = std::min(limit, body->size()) - offset;
                                      sink.write(body->data() + offset, n);
                                      t_bytes_out = static_cast<std::int64_t>(offset + n);
                                      return offset + n >= body->size();
                                  });
}

// Decides status, headers and range now, and leaves the bytes to a provider that runs later. The
// provider captures no reference to the item, so it does not depend on the mutex or on the item
// still existing.
void DriveEmulator::Impl::serve_media(Call& call, const Item& item) {
    // Called with `mutex` held.
    if (is_native(item))
        return send_error(call.res, 403, "fileNotDownloadable",
                          "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                          "alt");
    // Only an owner, or a shared drive's organizer, may take such a file.
    bool may_acknowledge = item.drive_id.empty() ? item.owner == me() : role_of(item) == "organizer";
    if (item.abusive && (call.param("acknowledgeAbuse") != "true" || !may_acknowledge))
        return send_error(call.res, 403, "cannotDownloadAbusiveFile",
                          "This file has been identified as malware or spam and cannot be downloaded.");
    int raw = ::open(item.content.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return send_error(call.res, 500, "backendError", "Internal Error");
    // Shared with the provider so the file stays open until the response is over. On Linux an open
    // file stays readable after finish_upload removes it, so a running download keeps getting the
    // old content.
    auto fd = std::make_shared<Fd>(raw);
    std::int64_t size = item.size;
    // Both ends are inclusive, as in the Range header; an empty file gives last = -1.
    std::int64_t first = 0, last = size - 1;
    bool partial = false;
    auto range = call.req.get_header_value("Range");
    if (!range.empty()) {
        // One range of bytes; anything else is served whole, as a plain GET.
        bool ok = false;
        if (starts_with(range, "bytes=") && range.find(',') == std::string::npos) {
            auto spec = trim(range.substr(6));
            auto dash = spec.find('-');
            if (dash != std::string::npos) {
                auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
                std::int64_t x = 0, y = 0;
                // A suffix range asks for the final bytes: "bytes=-500" on 2000 bytes gives 1500
                // to 1999. A suffix longer than the file starts at 0.
                if (a.empty() && parse_num(b, y)) {
                    ok = true;
                    if (y == 0 || size == 0) {
                        first = size;  // unsatisfiable
                    } else {
                        first = std::max<std::int64_t>(0, size - y);
                        last = size - 1;
                    }
                } else if (parse_num(a, x) && (b.empty() || (parse_num(b, y) && y >= x))) {
                    ok = true;
                    first = x;
                    // An open or overlong end is cut to the last byte: "bytes=0-999" on 500 bytes
                    // gives 0 to 499. A reversed range such as "bytes=5-2" fails the test above
                    // and the file is served whole.
                    last = b.empty() ? size - 1 : std::min(y, size - 1);
                }
            }
        }
        if (ok) {
            // Any well-formed range on an empty file ends here too, since first is then at least
            // equal to the size.
            if (first >= size) {
                call.res.status = 416;
                call.res.set_header("Content-Range", "bytes */" + std::to_string(size));
                send_json(call.res, 416,
                          error_body(416, "requestedRangeNotSatisfiable", "Request range not satisfiable", "Range",
                                     "header"));
                return;
            }
            partial = true;
        } else {
            first = 0;
            last = size - 1;
        }
    }
    std::int64_t length = size == 0 ? 0 : last - first + 1;
    // Counted from the start of the response body, not of the file; -1 means no cut.
    std::int64_t drop_at = -1;
    if (call.fault && call.fault->drop_after_bytes) {
        drop_at = *call.fault->drop_after_bytes;
        call.fault_used = true;
    }
    call.res.status = partial ? 206 : 200;
    if (partial)
        call.res.set_header("Content-Range",
                            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    call.res.set_header("Accept-Ranges", "bytes");
    // Handled apart because the provider below treats a read of 0 bytes as a failure.
    if (length == 0) {
        call.res.set_content("", item.mime);
        return;
    }
    // One block is allocated per response and reused by the provider's successive calls.
    auto buffer = std::make_shared<std::vector<char>>(IO_BLOCK);
    call.res.set_content_provider(
        static_cast<std::size_t>(length), item.mime,
        [fd, buffer, first, drop_at](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
            // Sending less than `want` is fine: httplib calls again with the offset moved on by
            // what was written.
            std::size_t n = std::min(want, buffer->size());
            // Shortens the read that would cross the cut. With drop_at 1500000 and full blocks,
            // the first call sends 1048576 bytes, the second 451424, and the third has nothing
            // left and returns false, which breaks off the response.
            if (drop_at >= 0 && static_cast<std::int64_t>(offset + n) > drop_at) {
                n = offset < static_cast<std::size_t>(drop_at) ? static_cast<std::size_t>(drop_at) - offset : 0;
                if (n == 0) return false;
            }
            // The position is computed afresh from the response offset, so no file position has to
            // be kept between calls. A result of 0 means the file is shorter than item.size;
            // returning false avoids being called for ever.
            auto got = ::pread(fd->fd, buffer->data(), n, static_cast<off_t>(first + static_cast<std::int64_t>(offset)));
            if (got <= 0) return false;
            if (!sink.write(buffer->data(), static_cast<std::size_t>(got))) return false;
            t_bytes_out = static_cast<std::int64_t>(offset) + got;
            return true;
        });
}

// Returns false once an error answer has been set. Otherwise it fills in the session but changes
// nothing in the store; finish_upload applies the metadata for real.
bool DriveEmulator::Impl::prepare_upload(Call& call, const Json& meta, UploadSession& session) {
    // Called with `mutex` held. Checks the target and the metadata now, so a
    // refused body fails before any byte of content is taken.
    bool update = call.req.matches.size() > 1 && call.req.matches[1].matched;
    if (update) {
        auto id = call.req.matches[1].str();
        Item* item = writable_item(call, id);
        if (!item) return false;
        if (is_native(*item)) {
            send_error(call.res, 403, "fileNotDownloadable",
                       "Content of Google Docs Editors files cannot be replaced by an upload.");
            return false;
        }
        // The checks run on a copy, so a refusal, or an upload that is never finished, leaves the
        // real item as it was.
        Item probe = *item;
        if (!apply_metadata(call, probe, meta, false)) return false;
        std::string new_parent;
        if (!resolve_parents(call, probe, call.param("addParents"), call.param("removeParents"), new_parent))
            return false;
        session.update = true;
        // The id is kept rather than the pointer, as the item may be gone by the time the last
        // chunk arrives.
        session.file_id = item->id;
    } else {
        std::string unused_parent;
        if (!create_parent(call, meta, unused_parent)) return false;
        Item probe;
        probe.owner = me();
        Json rest = meta;
        // The type is left out of the trial run and checked on its own below; finish_upload
        // likewise hands it to create_item instead of apply_metadata.
        rest.erase("mimeType");
        if (!apply_metadata(call, probe, rest, true)) return false;
        if (meta.contains("mimeType") && meta["mimeType"].is_string() &&
            starts_with(meta["mimeType"].get<std::string>(), "application/vnd.google-apps.")) {
            send_error(call.res, 400, "badRequest", "Uploads that convert to Google Docs Editors formats are not supported.");
            return false;
        }
    }
    // Later requests to the session carry just its own URI, so fields, addParents, removeParents
    // and supportsAllDrives must be remembered from here. If a parameter is repeated, the last
    // value stays.
    for (const auto& [k, v] : call.req.params) session.params[k] = v;
    session.metadata = meta;
    return true;
}

namespace {
// The body of a simple upload as it arrives: with uploadType=media all of it
// is content; with multipart the metadata part is kept apart and the media
// part goes to the file, its closing delimiter held back until the end.
class SimpleBody {
public:
    SimpleBody(int fd, Md5& md5, std::string boundary) : fd_(fd), md5_(md5), boundary_(std::move(boundary)) {
        // An empty boundary means a plain media body, where content starts at the first byte.
        media_ = boundary_.empty();
    }

    // Until the media part begins, pieces are gathered and the head is parsed again from its start
    // each time. Returns false when the head outgrows its limit or a write has failed.
    bool add(const char* data, std::size_t n) {
        if (!media_) {
            head_.append(data, n);
            // A malformed head cannot be told from an incomplete one yet, so it is accepted up to
            // the limit and reported by finish().
            if (!parse_head()) return head_.size() <= HEAD_LIMIT;
            // Bytes behind the media headers already belong to the content and would be lost if
            // only later pieces were written.
            std::string rest = head_.substr(media_start_);
            head_.clear();
            return take(rest.data(), rest.size());
        }
        return take(data, n);
    }
    // Empty when the body was whole; otherwise what is wrong with it.
    std::string finish() {
        if (!media_) return head_.size() > HEAD_LIMIT ? "Metadata too large." : "Malformed multipart body.";
        if (!boundary_.empty()) {
            // Takes the last closing delimiter, since the content may hold similar text. The line
            // break before it is part of the delimiter: for "abc\r\n--b--" the match is at 4, the
            // carriage return moves it to 3, and "abc" remains.
            auto end = tail_.rfind("\n--" + boundary_ + "--");
            if (end == std::string::npos) return "Malformed multipart body: no closing delimiter.";
            if (end > 0 && tail_[end - 1] == '\r') --end;
            tail_.resize(end);
        }
        write(tail_.data(), tail_.size());
        tail_.clear();
        // Write errors from earlier pieces surface here as well, because ok_ never goes back to
        // true.
        return ok_ ? "" : "Internal Error";
    }
    const std::string& metadata() const { return metadata_; }
    const std::string& media_type() const { return media_type_; }
    std::int64_t size() const { return written_; }

private:
    // Bounds the memory used while looking for the media part: 1048576 + 65536 = 1114112 bytes.
    static constexpr std::size_t HEAD_LIMIT = (1u << 20) + 65536;
    static constexpr std::size_t TAIL = 4096;  // room for the closing delimiter and an epilogue

    // Finds the end of a header block from `from`; npos while incomplete.
    static std::size_t headers_end(const std::string& text, std::size_t from, std::size_t& body_start) {
        for (std::size_t i = from; i < text.size(); ++i) {
            // Returns where the blank line starts and stores where the text after it begins. Bare
            // line feeds are accepted as well as CRLF.
            if (text.compare(i, 4, "\r\n\r\n") == 0) return body_start = i + 4, i;
            if (text.compare(i, 2, "\n\n") == 0) return body_start = i + 2, i;
        }
        return std::string::npos;
    }
    // Returns the value of the first line with that name, ignoring case, or an empty string if
    // there is none.
    static std::string header_value(const std::string& block, const std::string& name) {
        std::size_t pos = 0;
        while (pos < block.size()) {
            auto eol = block.find('\n', pos);
            if (eol == std::string::npos) eol = block.size();
            auto line = block.substr(pos, eol - pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon != std::string::npos && to_lower(line.substr(0, colon)) == to_lower(name)) {
                auto v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(v.begin());
                return v;
            }
            pos = eol + 1;
        }
        return "";
    }
    // multipart/related: --b, headers, JSON, --b, headers, then the media.
    bool parse_head() {
        const std::string delimiter = "--" + boundary_;
        // Each missing piece returns false before any member is set, so add() can try again with
        // more bytes. The members change together at the end, once both header blocks have been
        // found.
        auto first = head_.find(delimiter);
        if (first == std::string::npos) return false;
        auto line_end = head_.find('\n', first);
        if (line_end == std::string::npos) return false;
        std::size_t json_start = 0;
        // The search starts at the delimiter line's own line break, so a part without headers is
        // found too: in "--b\r\n\r\n{}" that break is the first half of the blank line.
        if (headers_end(head_, line_end - (head_[line_end - 1] == '\r' ? 1 : 0), json_start) == std::string::npos)
            return false;
        // The line break before the delimiter belongs to it and is cut from the JSON, together
        // with a carriage return if there is one.
        auto second = head_.find("\n" + delimiter, json_start);
        if (second == std::string::npos) return false;
        auto json_end = second > json_start && head_[second - 1] == '\r' ? second - 1 : second;
        auto after = second + 1 + delimiter.size();
        auto line2 = head_.find('\n', after);
        // Two dashes after the second delimiter close the body, so there is no media part;
        // finish() then reports it as malformed.
        if (line2 == std::string::npos || head_.compare(after, 2, "--") == 0) return false;
        std::size_t media_start = 0;
        auto hend = headers_end(head_, line2 - (head_[line2 - 1] == '\r' ? 1 : 0), media_start);
        if (hend == std::string::npos) return false;
        metadata_ = head_.substr(json_start, json_end - json_start);
        media_type_ = header_value(head_.substr(line2 + 1, hend - line2), "Content-Type");
        media_start_ = media_start;
        media_ = true;
        return true;
    }
    bool take(const char* data, std::size_t n) {
        if (boundary_.empty()) {
            write(data, n);
            return ok_;
        }
        tail_.append(data, n);
        // Everything but the last 4096 bytes can be written, as the closing delimiter is looked
        // for only there. With 10000 bytes held, 5904 are written and 4096 stay. Waiting for twice
        // that amount avoids a tiny write per piece.
        if (tail_.size() > 2 * TAIL) {
            write(tail_.data(), tail_.size() - TAIL);
            tail_.erase(0, tail_.size() - TAIL);
        }
        return ok_;
    }
    // Continues after short writes and hashes just the bytes that reached the file, so digest,
    // count and file agree. After a failure further calls do nothing.
    void write(const char* data, std::size_t n) {
        while (n > 0 && ok_) {
            auto w = ::pwrite(fd_, data, n, static_cast<off_t>(written_));
            if (w <= 0) {
                ok_ = false;
                return;
            }
            md5_.update(data, static_cast<std::size_t>(w));
            written_ += w;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    // Borrowed: the caller's Fd closes it after this object is gone.
    int fd_;
    Md5& md5_;
    std::string boundary_;
    bool media_ = false;
    bool ok_ = true;
    // head_ gathers bytes until the media part begins; tail_ holds the latest multipart content
    // not yet known to be free of the closing delimiter.
    std::string head_, tail_, metadata_, media_type_;
    std::size_t media_start_ = 0;
    std::int64_t written_ = 0;
};

// Returns an empty string for any other content type or when no boundary is given, which
// simple_upload answers with an error.
std::string multipart_boundary(const std::string& content_type) {
    if (!starts_with(to_lower(content_type), "multipart/related")) return "";
    auto at = to_lower(content_type).find("boundary=");
    if (at == std::string::npos) return "";
    // The position comes from a lower-case copy but the value from the original, because
    // boundaries are case-sensitive. For `boundary="a_B"; x=1` the result is a_B.
    auto b = content_type.substr(at + 9);
    b = b.substr(0, b.find(';'));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    return b;
}
}  // namespace

// Takes the whole body into a temporary file first and then checks authorisation, format and
// target in that order, so an error answer meets a client that has finished sending. The session
// exists for this request only and is not entered in `sessions`.
void DriveEmulator::Impl::simple_upload(Call& call, bool multipart) {
    auto session = std::make_shared<UploadSession>();
    std::string boundary;
    if (multipart) {
        boundary = multipart_boundary(call.req.get_header_value("Content-Type"));
        if (boundary.empty()) {
            drain(call);
            return send_error(call.res, 400, "badRequest",
                              "Multipart uploads need the content type multipart/related with a boundary.");
        }
    }
    std::filesystem::create_directories(content_dir / "uploads");
    session->temp = content_dir / "uploads" / ("simple-" + ids.token(24));
    int raw = ::open(session->temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) {
        drain(call);
        return send_error(call.res, 500, "backendError", "Internal Error");
    }
    // The file is removed unless the finished upload moved it into place.
    struct Cleanup {
        std::filesystem::path path;
        // Runs on each way out below. After a successful rename there is nothing at the path, and
        // the error_code form of remove does not throw.
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } cleanup{session->temp};
    std::string problem;
    bool dropped = false;
    {
        // This scope closes the file before finish_upload renames it.
        Fd fd(raw);
        SimpleBody body(fd.fd, session->md5, boundary);
        std::int64_t drop_after = -1, seen = 0;
        if (call.fault && call.fault->drop_after_bytes) {
            call.fault_used = true;
            drop_after = *call.fault->drop_after_bytes;
        }
        bool accepted = true;
        auto receive = [&](const char* data, std::size_t n) {
            t_bytes_in += static_cast<std::int64_t>(n);
            // The piece that reaches the mark is dropped whole: with a mark of 1000 and pieces of
            // 600 bytes, the second one ends the reading after 600 bytes were taken.
            if (drop_after >= 0 && seen + static_cast<std::int64_t>(n) >= drop_after) {
                dropped = true;
                return false;
            }
            seen += static_cast<std::int64_t>(n);
            if (accepted) accepted = body.add(data, n);
            return true;  // read to the end, so the answer reaches the client
        };
        if (call.reader) (*call.reader)(receive);
        else receive(call.req.body.data(), call.req.body.size());
        if (!dropped) problem = body.finish();
        // Read after finish(), which writes the held-back tail; before that the size would be too
        // small for multipart.
        session->received = body.size();
        session->content_type = multipart ? body.media_type() : call.req.get_header_value("Content-Type");
        if (!dropped && problem.empty() && multipart && !body.metadata().empty()) {
            try {
                session->metadata = Json::parse(body.metadata());
            } catch (const std::exception&) {
                problem = "Invalid JSON payload received.";
            }
            if (problem.empty() && !session->metadata.is_object()) problem = "Invalid JSON payload received.";
        }
    }
    if (dropped) {
        drop_connection(call.req, port);
        call.res.status = 500;
        return;
    }
    if (!check_auth(call, true)) return;
    if (!problem.empty()) return send_error(call.res, 400, "badRequest", problem);
    Json meta = session->metadata.is_object() ? session->metadata : Json::object();
    {
        // Held for the check only, because finish_upload takes the same mutex itself.
        std::lock_guard lock(mutex);
        if (!prepare_upload(call, meta, *session)) return;
    }
    finish_upload(call, *session);
}

// One handler serves both paths and the methods below; the query parameters, not the method,
// choose what happens.
void DriveEmulator::Impl::install_upload_routes() {
    auto upload = [this](Call& call) {
        // Looked at before uploadType, because a session's URI also carries uploadType=resumable
        // and would otherwise open a new session with each chunk.
        auto upload_id = call.param("upload_id");
        if (!upload_id.empty()) {
            std::shared_ptr<UploadSession> session;
            {
                std::lock_guard lock(mutex);
                auto it = sessions.find(upload_id);
                // The copied shared_ptr keeps the session alive after the mutex is released, which
                // must happen before upload_chunk takes the session's own.
                if (it != sessions.end() && !it->second->expired) session = it->second;
            }
            if (!session) {
                drain(call);
                return send_error(call.res, 404, "notFound", "Upload session not found or expired.");
            }
            call.res.set_header("X-GUploader-UploadID", upload_id);
            // The session URI carries none of the initiation's parameters; its flags still hold.
            auto flag = session->params.find("supportsAllDrives");  // params never change after initiation
            if (flag != session->params.end()) call.all_drives = flag->second == "true";
            return upload_chunk(call, session);
        }
        auto type = call.param("uploadType");
        if (type == "media" || type == "multipart") return simple_upload(call, type == "multipart");
        // Initiation of a resumable session: a small JSON body of metadata.
        std::string body;
        bool too_big = false;
        if (call.reader)
            (*call.reader)([&](const char* data, std::size_t n) {
                // Reading goes on past 1 MiB without storing, so the client gets its error after
                // sending the body.
                t_bytes_in += static_cast<std::int64_t>(n);
                if (body.size() + n > (1u << 20)) too_big = true;
                else body.append(data, n);
                return true;
            });
        if (!check_auth(call, true)) return;
        if (type != "resumable")
            return send_error(call.res, 400, "badRequest",
                              "Invalid upload type '" + type + "': use media, multipart or resumable.", "uploadType");
        if (too_big) return send_error(call.res, 400, "badRequest", "Metadata too large.");
        Json meta = Json::object();
        if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
            try {
                meta = Json::parse(body);
            } catch (const std::exception&) {
                return send_error(call.res, 400, "parseError", "Invalid JSON payload received.");
            }
            if (!meta.is_object()) return send_error(call.res, 400, "parseError", "Invalid JSON payload received.");
        }
        std::optional<FieldSelection> sel;
        // The selection is checked here so a wrong one fails before any content is sent;
        // finish_upload parses it again from the remembered parameters.
        if (!fields_for(call, "File", "kind,id,name,mimeType", sel)) return;
        auto session = std::make_shared<UploadSession>();
        // Held until the handler returns, so the check of the target and the registration of the
        // session form one step.
        std::lock_guard lock(mutex);
        if (!prepare_upload(call, meta, *session)) return;
        // The declared length is optional. When given, it fixes the total that later Content-Range
        // headers must match and allows an early quota check; finish_upload checks the quota again
        // with the real size.
        auto declared = call.req.get_header_value("X-Upload-Content-Length");
        if (!declared.empty()) {
            std::int64_t n = 0;
            if (!parse_num(declared, n))
                return send_error(call.res, 400, "badRequest", "Invalid X-Upload-Content-Length header.");
            session->total = n;
            if (options.quota_limit && usage_in_drive(false) + options.quota_usage_outside_drive + n > *options.quota_limit)
                return send_error(call.res, 403, "storageQuotaExceeded",
                                  "The user's Drive storage quota has been exceeded.");
        }
        session->id = "AUj" + ids.token(60);
        session->content_type = call.req.get_header_value("X-Upload-Content-Type");
        std::filesystem::create_directories(content_dir / "uploads");
        session->temp = content_dir / "uploads" / session->id;
        { std::ofstream(session->temp, std::ios::binary).flush(); }
        // The session becomes reachable only after its empty file exists, since upload_chunk opens
        // the file without creating it.
        sessions[session->id] = session;
        // The address repeats the host the client used, so that it can reach the session the same
        // way; loopback is the fallback.
        auto host = call.req.get_header_value("Host");
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        std::string location = "http://" + host + "/upload/drive/v3/files" + (session->update ? "/" + session->file_id : "") +
                               "?uploadType=resumable&upload_id=" + session->id;
        call.res.status = 200;
        call.res.set_header("Location", location);
        call.res.set_header("X-GUploader-UploadID", session->id);
        call.res.set_content("", "text/plain; charset=utf-8");
    };
    // Chunks may arrive on any of these routes, as the handler looks for upload_id first.
    route("POST", R"(/upload/drive/v3/files)", upload, true);
    route("PUT", R"(/upload/drive/v3/files)", upload, true);
    // The captured id is what prepare_upload reads as matches[1].
    route("PATCH", R"(/upload/drive/v3/files/([^/]+))", upload, true);
    route("PUT", R"(/upload/drive/v3/files/([^/]+))", upload, true);
    route("POST", R"(/upload/drive/v3/files/([^/]+))", upload, true);
}

// Handles a status query, a chunk or the whole content in one request. The session's mutex is held
// throughout, including the reading of the body, so requests for one session run one after
// another.
void DriveEmulator::Impl::upload_chunk(Call& call, const std::shared_ptr<UploadSession>& sp) {
    UploadSession& s = *sp;
    std::lock_guard session_lock(s.mutex);
    // Tells the client how much is held: 262144 bytes give "bytes=0-262143". With nothing held the
    // Range header is left out, as an inclusive range cannot express zero bytes.
    auto incomplete = [&]() {
        if (call.req.get_header_value("X-GUploader-No-308") == "yes") {
            call.res.status = 200;
            call.res.set_header("X-HTTP-Status-Code-Override", "308");
        } else {
            call.res.status = 308;
        }
        if (s.received > 0) call.res.set_header("Range", "bytes=0-" + std::to_string(s.received - 1));
        call.res.set_content("", "text/plain; charset=utf-8");
    };
    auto bad = [&](const std::string& message) {
        drain(call);
        send_error(call.res, 400, "badRequest", message);
    };
    // A request repeated after completion, for instance when the answer was lost, gets the
    // finished file again instead of creating another.
    if (s.done) {
        drain(call);
        std::lock_guard lock(mutex);
        const Item* item = find(s.file_id);
        if (!item) return send_error(call.res, 404, "notFound", file_not_found(s.file_id), "fileId");
        std::string bad_sel;
        auto sel = FieldSelection::parse(s.params.count("fields") ? s.params["fields"] : "kind,id,name,mimeType", "File",
                                         bad_sel);
        return send_json(call.res, 200, sel ? sel->apply(file_json(*item)) : file_json(*item));
    }
    auto content_range = trim(call.req.get_header_value("Content-Range"));
    // Stays -1 when the header is absent, as with a chunked transfer.
    std::int64_t length = -1;
    if (call.req.has_header("Content-Length") && !parse_num(call.req.get_header_value("Content-Length"), length))
        return bad("Invalid Content-Length header.");
    bool status_query = false;
    std::int64_t first = 0, last = -1;
    std::optional<std::int64_t> total;
    if (content_range.empty()) {
        // The whole content in one request (an empty body: an empty file).
        if (length < 0 && call.req.get_header_value("Transfer-Encoding").empty()) length = 0;
        first = 0;
        if (s.received > 0) {  // starts over
            s.md5.hex_digest();
            // File and count go back to zero together, because writing below resumes at
            // s.received.
            std::filesystem::resize_file(s.temp, 0);
            s.received = 0;
        }
        // An empty body gives last = -1 and total = 0, which passes as a final chunk and finishes
        // as an empty file.
        if (length >= 0) {
            last = length - 1;
            total = length;
        }
    } else {
        if (!starts_with(content_range, "bytes ")) return bad("Failed to parse Content-Range header.");
        auto spec = trim(content_range.substr(6));
        auto slash = spec.find('/');
        if (slash == std::string::npos) return bad("Failed to parse Content-Range header.");
        auto range = spec.substr(0, slash), tot = spec.substr(slash + 1);
        // "bytes 0-262143/1048576" names the total; "*" in its place leaves it open for a later
        // request.
        if (tot != "*") {
            std::int64_t t = 0;
            if (!parse_num(tot, t)) return bad("Failed to parse Content-Range header.");
            total = t;
        }
        if (range == "*") {
            status_query = true;
        } else {
            auto dash = range.find('-');
            if (dash == std::string::npos || !parse_num(range.substr(0, dash), first) ||
                !parse_num(range.substr(dash + 1), last) || last < first)
                return bad("Failed to parse Content-Range header.");
            if (length >= 0 && length != last - first + 1)
                return bad("Content-Range and Content-Length disagree: the range holds " +
                           std::to_string(last - first + 1) + " bytes, the body " + std::to_string(length) + ".");
            if (total && last >= *total) return bad("Failed to parse Content-Range header.");
        }
    }
    // The first request to name the total fixes it; later ones must repeat it or leave it open.
    if (total) {
        if (s.total && *s.total != *total) {
            return bad("Invalid request. According to the Content-Range header, the final size of the upload is " +
                       std::to_string(*total) + " byte(s). This does not match the expected size of " +
                       std::to_string(*s.total) + " byte(s).");
        }
        if (*total < s.received) return bad("Invalid request. The final size is smaller than the bytes already uploaded.");
        s.total = total;
    }
    if (status_query) {
        drain(call);
        if (s.total && s.received == *s.total) return finish_upload(call, s);
        return incomplete();
    }
    // A gap is refused, while an offset below s.received is allowed: the bytes already held are
    // skipped as they arrive.
    if (first > s.received) {
        return bad("Invalid request. According to the Content-Range header, the upload offset is " +
                   std::to_string(first) + " byte(s), which exceeds already uploaded size of " +
                   std::to_string(s.received) + " byte(s).");
    }
    std::int64_t chunk = last - first + 1;
    // Only the chunk that reaches the known total may have an odd size. 300000 bytes leave 37856
    // over a unit of 262144 and are refused unless they end the file.
    bool final_chunk = s.total && last + 1 == *s.total;
    if (!final_chunk && last >= 0 && chunk % CHUNK_UNIT != 0 && !content_range.empty()) {
        return bad("Invalid request. The number of bytes uploaded is required to be equal or greater than 262144, "
                   "except for the final request (it's recommended to be the exact multiple of 262144). The "
                   "received request contained " +
                   std::to_string(chunk) + " bytes, which does not meet this requirement.");
    }
    // Bytes below `keep_until` are stored; the rest of the body is read and forgotten.
    bool unknown_length = content_range.empty() && length < 0;
    // An absolute offset, exclusive. With an unknown length the end of the body sets the limit
    // instead.
    std::int64_t keep_until = unknown_length ? INT64_MAX : last + 1;
    std::int64_t drop_after = -1;
    bool shortened = false;
    if (call.fault && call.fault->short_range_keep && !unknown_length) {
        call.fault_used = true;
        shortened = true;
        // Keeps part of the chunk, so the client must send the rest again. For bytes 0 to 262143
        // and a keep value of 300000, the minimum is the whole chunk, and the next line lowers it
        // to 262143.
        keep_until = std::min(keep_until, first + std::max<std::int64_t>(0, *call.fault->short_range_keep));
        if (keep_until > first && keep_until == last + 1) keep_until = last;  // strictly shorter
    }
    if (call.fault && call.fault->drop_after_bytes) {
        call.fault_used = true;
        // A cut request returns before s.received is updated, so storing a block beforehand would
        // leave the digest ahead of the count.
        drop_after = *call.fault->drop_after_bytes;
        keep_until = s.received;  // a dropped chunk leaves nothing behind
    }
    // Opened without O_TRUNC, since the earlier chunks are in this file.
    int raw = ::open(s.temp.c_str(), O_WRONLY | O_CLOEXEC);
    if (raw < 0) {
        drain(call);
        return send_error(call.res, 500, "backendError", "Internal Error");
    }
    Fd fd(raw);
    // A block is written once it reaches IO_BLOCK; the room above that takes
    // the last piece of body that crossed the mark.
    const std::size_t capacity = IO_BLOCK + 256 * 1024;
    std::vector<char> buffer;
    buffer.reserve(capacity);
    std::int64_t pos = first;         // absolute offset of the next body byte
    // The buffer holds the bytes that belong at write_pos onwards, so write_pos plus its size is
    // the next offset wanted.
    std::int64_t write_pos = s.received;
    bool io_ok = true;
    bool dropped = false;
    // Declared after the session lock, so on every return its destructor waits for the worker
    // before another request can get at the session's digest.
    BlockHasher hasher(s.md5, capacity);
    // Writes the buffer at write_pos, going on after short writes, then swaps it for an empty
    // block that is ready to fill.
    auto flush = [&]() {
        if (buffer.empty()) return;
        const char* p = buffer.data();
        std::size_t left = buffer.size();
        while (left > 0) {
            auto w = ::pwrite(fd.fd, p, left, static_cast<off_t>(write_pos));
            if (w <= 0) {
                io_ok = false;
                break;
            }
            write_pos += w;
            p += w;
            left -= static_cast<std::size_t>(w);
        }
        // Only the bytes written count, so the digest always covers exactly what is held.
        buffer.resize(buffer.size() - left);
        hasher.add(buffer);
    };
    std::int64_t seen = 0;
    auto receive = [&](const char* data, std::size_t n) {
        t_bytes_in += static_cast<std::int64_t>(n);
        if (drop_after >= 0 && seen + static_cast<std::int64_t>(n) >= drop_after) {
            dropped = true;
            return false;
        }
        seen += static_cast<std::int64_t>(n);
        std::int64_t start = pos, end = pos + static_cast<std::int64_t>(n);
        pos = end;
        // Skips what is already held: with 262144 bytes stored and a piece covering 0 to 300000
        // exclusive, from is 262144 and 37856 bytes are copied.
        std::int64_t from = std::max(start, write_pos + static_cast<std::int64_t>(buffer.size()));
        std::int64_t to = std::min(end, keep_until);
        if (to > from) {
            buffer.insert(buffer.end(), data + (from - start), data + (to - start));
            if (buffer.size() >= IO_BLOCK) flush();
        }
        // False after a failed write stops the reader, as nothing further could be stored in
        // order.
        return io_ok;
    };
    if (call.reader) (*call.reader)(receive);
    else receive(call.req.body.data(), call.req.body.size());
    if (dropped) {
        drop_connection(call.req, port);
        call.res.status = 500;
        return;
    }
    // Writes the last partial block. The wait that follows must come before finish_upload reads
    // the digest.
    flush();
    hasher.finish();
    // Updated even when a write failed, so the client can ask for the state and resume from what
    // was stored.
    s.received = write_pos;
    if (!io_ok) return send_error(call.res, 500, "backendError", "Internal Error");
    // Without a declared length, the end of the body is what defines the total.
    if (unknown_length) s.total = s.received;
    // A shortened request is answered as incomplete even when nothing is outstanding, as with an
    // empty file.
    if (s.total && s.received == *s.total && !shortened) return finish_upload(call, s);
    incomplete();
}

// Turns the received bytes into a file's content. It takes the emulator's mutex itself, so the
// caller must not hold it, and repeats the checks because other requests may have run since
// prepare_upload.
void DriveEmulator::Impl::finish_upload(Call& call, UploadSession& s) {
    std::lock_guard lock(mutex);
    std::string fields = s.params.count("fields") ? s.params["fields"] : "";
    std::string bad;
    auto sel = FieldSelection::parse(fields.empty() ? "kind,id,name,mimeType" : fields, "File", bad);
    if (!sel) return send_error(call.res, 400, "invalidParameter", "Invalid field selection " + bad, "fields");
    if (options.quota_limit &&
        usage_in_drive(false) + options.quota_usage_outside_drive + s.received > *options.quota_limit)
        return send_error(call.res, 403, "storageQuotaExceeded", "The user's Drive storage quota has been exceeded.");
    Item* item = nullptr;
    auto md5 = s.md5.hex_digest();
    if (s.update) {
        item = find(s.file_id);
        if (!item) return send_error(call.res, 404, "notFound", file_not_found(s.file_id), "fileId");
        // Noted before the metadata is applied, so the change can be detected below.
        bool was_trashed = is_trashed(*item);
        auto old_parent = item->parent;
        if (!apply_metadata(call, *item, s.metadata, false)) return;
        if (!apply_parents(call, *item, s.params["addParents"], s.params["removeParents"])) return;
        // Applied after the metadata, so the content type sent with the upload has the last word
        // on a replacement.
        if (!s.content_type.empty()) item->mime = s.content_type;
        if (!item->content.empty()) {
            std::error_code ec;
            std::filesystem::remove(item->content, ec);
        }
        // A time given by the client is kept; otherwise the replacement counts as a modification
        // now.
        if (!s.metadata.contains("modifiedTime")) item->modified_ms = tick();
        item->version++;
        if (is_folder(*item) && (is_trashed(*item) != was_trashed || old_parent != item->parent))
            record_subtree_change(item->id);
    } else {
        // Without a parents list the file goes into the root; with one, its first entry is used.
        std::string parent = root;
        if (s.metadata.contains("parents") && s.metadata["parents"].is_array() && !s.metadata["parents"].empty()) {
            const Item* p = find(s.metadata["parents"][0].get<std::string>());
            if (!p) return send_error(call.res, 404, "notFound",
                                      file_not_found(s.metadata["parents"][0].get<std::string>()), "fileId");
            parent = p->id;
        }
        std::string name = s.metadata.contains("name") && s.metadata["name"].is_string()
                               ? s.metadata["name"].get<std::string>()
                               : "Untitled";
        // The metadata's type comes first, then the content type of the upload, then a generic
        // binary type.
        std::string mime = s.metadata.contains("mimeType") && s.metadata["mimeType"].is_string()
                               ? s.metadata["mimeType"].get<std::string>()
                               : (!s.content_type.empty() ? s.content_type : "application/octet-stream");
        item = &create_item(name, mime, parent, me());
        // Type and parent were already given to create_item, so they are taken out of what
        // apply_metadata sees.
        Json rest = s.metadata;
        rest.erase("mimeType");
        rest.erase("parents");
        apply_metadata(call, *item, rest, true);
        if (!s.metadata.contains("modifiedTime")) item->modified_ms = item->created_ms;
        // Lets the finished branch of upload_chunk find the new file when a request is repeated.
        s.file_id = item->id;
    }
    item->content = new_content_path(item->id);
    std::error_code ec;
    // Moves the file without copying its bytes. Size, digest and revision are set only after this
    // succeeds, so they describe content that is in place.
    std::filesystem::rename(s.temp, item->content, ec);
    if (ec) return send_error(call.res, 500, "backendError", "Internal Error");
    item->size = s.received;
    item->md5 = md5;
    item->head_revision = "0B" + ids.token(30);
    item->last_modifier = me();
    // From here on a repeated request is answered from the stored item.
    s.done = true;
    record_change(item->id);
    send_json(call.res, 200, sel->apply(file_json(*item)));
}

}  // namespace drive_emulator
