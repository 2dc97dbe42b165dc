/*
 * Carries out one HTTP request per perform() call on a single reused libcurl handle and reports
 * network failures in the returned response. Each call puts its working state in an Exchange on
 * the stack, hands its address to libcurl's C callbacks, and lets them fill the response while
 * curl_easy_perform() runs. The callbacks send the body from memory or a file, collect headers,
 * and route the answer's body to memory or to the request's sink. Exceptions cannot travel through
 * libcurl, so callbacks park them in Exchange::failure and perform() rethrows them afterwards.
 * Because the handle is reset and refilled on each call, calls on one transport must not overlap.
 */
#include "drive/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/constants.h"
#include "core/files.h"
#include "drive/network_messages.h"

namespace pelk {

namespace {

// HTTP header names ignore case, so "content-type" has to match "Content-Type". The casts to
// unsigned char are needed because std::tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Header lines arrive with their line ending, so " text/html\r\n" becomes "text/html". Text of
// nothing but blanks gives an empty string; past that check the search from the end must find a
// character, so e needs no test of its own.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Reduces libcurl's codes to the groups callers decide by: the executor retries CONNECT, TIMEOUT
// and DROPPED, and gives up on the rest. Moving a code to another group therefore changes whether
// its request is repeated.
TransportError map_error(CURLcode code) {
    switch (code) {
        case CURLE_OK: return TransportError::NONE;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return TransportError::CONNECT;
        case CURLE_OPERATION_TIMEDOUT: return TransportError::TIMEOUT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return TransportError::DROPPED;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: return TransportError::TLS;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK: return TransportError::LOCAL;
        default: return TransportError::OTHER;
    }
}

}  // namespace

// The failure as the user reads it; libcurl's English text goes to the log.
std::string transport_failure_text(int curl_code) {
    // Finer than map_error(): CURLE_PARTIAL_FILE and CURLE_GOT_NOTHING are both DROPPED there but
    // get different texts here. CURLE_OK has no text of its own, so call this only for a failure.
    const auto code = static_cast<CURLcode>(curl_code);
    namespace msg = network_messages;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return msg::SERVER_NOT_FOUND;
        case CURLE_COULDNT_CONNECT: return msg::CONNECTION_REFUSED;
        case CURLE_OPERATION_TIMEDOUT: return msg::TIMED_OUT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED: return msg::TLS_FAILED;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return msg::CERTIFICATE_REFUSED;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return msg::CONNECTION_LOST;
        case CURLE_PARTIAL_FILE: return msg::ANSWER_INCOMPLETE;
        case CURLE_GOT_NOTHING: return msg::NO_ANSWER;
        case CURLE_WRITE_ERROR:
        case CURLE_READ_ERROR: return msg::LOCAL_FAILURE;
        // The number keeps a rare failure identifiable, for instance "falha de rede (código 42)".
        default: return std::string(msg::OTHER_FAILURE) + " (código " + std::to_string(curl_code) + ")";
    }
}

namespace {

struct CurlGlobal {
    CurlGlobal() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    }
};

// Global setup has to come before the first handle and run once, whichever thread gets here first.
// If it throws, the flag stays unset and the next caller tries again.
void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { static CurlGlobal global; });
}

// Everything one perform() call needs inside libcurl's callbacks.
struct Exchange {
    CURL* handle = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse* response = nullptr;
    // True once on_body() has chosen between sink and memory for the current answer; on_header()
    // clears it when another answer starts.
    bool decided = false;
    bool to_sink = false;
    // An exception raised in a callback, held until libcurl has returned. When set, it takes
    // precedence over the CURLcode.
    std::exception_ptr failure;
    // Request body.
    std::string_view memory_body;
    std::size_t memory_pos = 0;
    std::FILE* file = nullptr;
    // Bytes of the slice still to send. The file may go on past the slice, so this count and not
    // the end of file ends the body.
    std::int64_t file_left = 0;
    const CancelToken* cancel = nullptr;
};

// Called by libcurl many times a second while a request runs, also while it
// waits for bytes: a cancel ends the request here.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    // A nonzero result makes curl_easy_perform() return CURLE_ABORTED_BY_CALLBACK, which perform()
    // turns into OperationCancelled. No exception is stored on this path.
    return ex->cancel && ex->cancel->cancelled() ? 1 : 0;
}

// libcurl passes one complete header line per call and treats a return value other than the full
// length as an error, so lines that are ignored also report their whole size.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer starts (after a 100 Continue or a followed redirect).
        ex->response->headers.clear();
        // The next answer has its own status and headers, so accept_body must be asked again for
        // it.
        ex->decided = false;
        return size * count;
    }
    // Splits at the first colon only, so a value such as "08:49:37" or a URL keeps its own colons.
    // The blank line that ends the headers has none and is skipped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * count;
}

// libcurl reads many buffers between two calls of on_transfer_info, so a
// stream also stops here, at its next buffer.
bool stop_if_cancelled(Exchange* ex) {
    if (!ex->cancel || !ex->cancel->cancelled()) return false;
    // Stored, not thrown, because the callers are C callbacks. They only need to return their
    // abort value.
    ex->failure = std::make_exception_ptr(OperationCancelled());
    return true;
}

// Receives the answer in pieces of varying size. Returning anything but n stops the transfer,
// which is how both a cancel and an exception end it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (stop_if_cancelled(ex)) return 0;
    try {
        // The choice waits for the first body bytes because the headers are complete by then. It
        // is made once per answer, so one body cannot be split between sink and memory.
        if (!ex->decided) {
            long code = 0;
            curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &code);
            ex->response->status = static_cast<int>(code);
            // Both functions must be set for the sink to be used. An answer that accept_body turns
            // down, such as a 403 with a JSON error, stays in memory where error_reason() can read
            // it.
            ex->to_sink = ex->request->accept_body && ex->request->body_sink &&
                          ex->request->accept_body(static_cast<int>(code), ex->response->headers);
            ex->decided = true;
        }
        if (ex->to_sink) {
            ex->request->body_sink(data, n);
            // Counted after the sink returns, so a piece whose write threw is not included.
            ex->response->sunk_bytes += static_cast<std::int64_t>(n);
        } else {
            ex->response->body.append(data, n);
        }
        return n;
    } catch (...) {
        ex->failure = std::current_exception();
        return 0;  // makes libcurl stop with a write error
    }
}

// Fills libcurl's buffer with the next part of the body. Returning 0 means the body is complete,
// so a failure must return CURL_READFUNC_ABORT instead.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t room = size * count;
    if (stop_if_cancelled(ex)) return CURL_READFUNC_ABORT;
    if (ex->file) {
        // With 100000 bytes left and room for 65536, the calls yield 65536, then 34464, then 0.
        // The minimum is taken in 64 bits before the cast, so a large slice is not cut where
        // size_t is narrower.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(ex->file_left, static_cast<std::int64_t>(room)));
        if (want == 0) return 0;
        const std::size_t got = std::fread(buffer, 1, want, ex->file);
        // At least one byte was wanted, so zero means a read error or a file that ends before its
        // slice does. Ending the body quietly here would send fewer bytes than the announced size.
        if (got == 0) {
            ex->failure = std::make_exception_ptr(
                std::runtime_error("Falha ao ler o arquivo local: " + path_utf8(ex->request->body_file->path)));
            return CURL_READFUNC_ABORT;
        }
        ex->file_left -= static_cast<std::int64_t>(got);
        return got;
    }
    const std::size_t left = ex->memory_body.size() - ex->memory_pos;
    const std::size_t n = std::min(left, room);
    std::copy_n(ex->memory_body.data() + ex->memory_pos, n, buffer);
    ex->memory_pos += n;
    return n;
}

// libcurl may rewind the body (a resent request on a reused connection).
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* ex = static_cast<Exchange*>(user);
    // Only absolute positions are handled. CANTSEEK tells libcurl that seeking is not possible
    // here but that it may try another way, while FAIL ends the transfer.
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (ex->file) {
        const auto& slice = *ex->request->body_file;
        // Positions count from the start of the slice, not of the file. For a slice at 1000 of
        // length 500, offset 200 moves the file to 1200 and leaves 300 bytes. An offset equal to
        // the length is valid and leaves nothing to send.
        if (offset < 0 || offset > slice.length) return CURL_SEEKFUNC_FAIL;
        if (!seek_file(ex->file, slice.offset + offset)) return CURL_SEEKFUNC_FAIL;
        ex->file_left = slice.length - offset;
        return CURL_SEEKFUNC_OK;
    }
    if (offset < 0 || static_cast<std::size_t>(offset) > ex->memory_body.size()) return CURL_SEEKFUNC_FAIL;
    ex->memory_pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

std::string user_agent() { return "PelkDrive/" + std::string(APP_VERSION); }

// Works byte by byte, so UTF-8 text needs no decoding: "ã" (C3 A3) becomes "%C3%A3" and a space
// "%20". A slash becomes "%2F", so a path has to be encoded one segment at a time.
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Taking bytes as unsigned keeps c >> 4 within 0 to 15, a valid index into hex, and gives
    // std::isalnum a value it accepts.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

struct CurlTransport::State {
    CURL* handle = nullptr;
    HttpSettings settings;
    // libcurl keeps the address it is given and writes here during a transfer, so the buffer lives
    // beside the handle and not in perform().
    char error_buffer[CURL_ERROR_SIZE] = {};
};

CurlTransport::CurlTransport(HttpSettings settings) : state_(std::make_unique<State>()) {
    // Must precede curl_easy_init(), which relies on the global setup.
    ensure_curl_global();
    state_->settings = settings;
    state_->handle = curl_easy_init();
    if (!state_->handle) throw std::runtime_error("libcurl could not create a handle");
}

CurlTransport::~CurlTransport() {
    if (state_ && state_->handle) curl_easy_cleanup(state_->handle);
}

HttpResponse CurlTransport::perform(const HttpRequest& request) {
    CURL* h = state_->handle;
    // Reset drops the previous options but keeps the open connections.
    curl_easy_reset(h);

    HttpResponse response;
    Exchange ex;
    ex.handle = h;
    ex.request = &request;
    ex.response = &response;
    ex.cancel = state_->settings.cancel.get();
    state_->error_buffer[0] = '\0';
    // Checked before the file is opened or a connection is made, so a request already cancelled
    // costs nothing.
    if (ex.cancel) ex.cancel->throw_if_cancelled();

    // Holds a reference to ex.file, so it can be declared before the file is opened and still
    // close it on each way out, including the throw after a failed seek.
    struct FileCloser {
        std::FILE*& f;
        ~FileCloser() { if (f) std::fclose(f); }
    } closer{ex.file};

    std::int64_t body_size = 0;
    if (request.body_file) {
        const auto& slice = *request.body_file;
        ex.file = open_file(slice.path, "rb");
        // A local file that cannot be opened or positioned throws at once. It is not a transport
        // failure and does not come back in the response.
        if (!ex.file || !seek_file(ex.file, slice.offset))
            throw std::runtime_error("Falha ao ler o arquivo local: " + path_utf8(slice.path));
        ex.file_left = slice.length;
        body_size = slice.length;
    } else {
        ex.memory_body = request.body;
        body_size = static_cast<std::int64_t>(request.body.size());
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, state_->error_buffer);
    // libcurl copies string options, so the temporary returned by user_agent() may end with this
    // statement. The header list and the callback data are not copied and must outlive the
    // transfer.
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca_file = path_utf8(state_->settings.ca_file);
    if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, state_->settings.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, state_->settings.stall_seconds);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // 64 KiB buffers: fewer callbacks than the default, yet still within the CPU cache
    // (512 KiB ones measured 20-30% slower on uploads).
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
    if (request.follow_redirects) {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }

    // Verbs other than GET, DELETE and HEAD count as having a body even when it is empty, so an
    // empty POST or PUT still announces a length of 0. A DELETE takes this path only if it carries
    // data.
    const bool has_body = request.body_file.has_value() || !request.body.empty() ||
                          (request.method != "GET" && request.method != "DELETE" && request.method != "HEAD");
    if (has_body) {
        // POST mode with our own read function; other verbs keep the body.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &ex);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        // An HEAD answer has headers only; without this option libcurl would wait for a body after
        // them.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* headers = nullptr;
    bool has_content_type = false;
    for (const auto& [key, value] : request.headers) {
        if (iequals(key, "Content-Type")) has_content_type = true;
        headers = curl_slist_append(headers, (key + ": " + value).c_str());
    }
    // Bodies go at once: waiting for "100 Continue" only adds a round trip.
    headers = curl_slist_append(headers, "Expect:");
    // POST mode would otherwise add a form content type of its own. A name with nothing after the
    // colon tells libcurl to leave that header out.
    if (has_body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    // libcurl reads the list during the transfer without copying it, so it is freed when perform()
    // ends, by return or by exception.
    struct ListFree {
        curl_slist* l;
        ~ListFree() { curl_slist_free_all(l); }
    } list_free{headers};
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (ex.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
        // Progress reports are off by default, and without this line on_transfer_info would not be
        // called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    // Comes before the code is looked at: after a callback failure the code only says that writing
    // or reading was stopped, while the stored exception holds the cause.
    if (ex.failure) std::rethrow_exception(ex.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK && ex.cancel && ex.cancel->cancelled()) throw OperationCancelled();

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Set here as well because on_body() does not run for an answer without a body. It stays 0 if
    // no answer arrived, and may be 200 alongside an error if the connection dropped partway.
    response.status = static_cast<int>(status);
    response.error = map_error(code);
    if (code != CURLE_OK) {
        // The buffer holds the more detailed text but can be empty, in which case the general text
        // for the code is used.
        response.error_message = state_->error_buffer[0] ? state_->error_buffer : curl_easy_strerror(code);
        response.error_text = transport_failure_text(code);
    }
    return response;
}

}  // namespace pelk
