#pragma once
// The HTTP layer under the Drive client: one request in, one response out.
// Transport failures (no connection, time-out, a connection dropped
// mid-body) come back in the response, never as exceptions, so that the
// request executor can decide whether to try again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelk {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Header lookup ignoring letter case; the first match wins.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// A byte range of a local file sent as the request body, read while sending
// so that no piece is held in memory.
struct FileSlice {
    std::filesystem::path path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;                   // sent when body_file is empty
    std::optional<FileSlice> body_file;
    // Resumable upload sessions answer 308 for "incomplete", which is not a redirect.
    bool follow_redirects = true;
    // When set and it returns true for the status and headers of the answer,
    // the body goes to body_sink piece by piece instead of into the response.
    std::function<bool(int, const HttpHeaders&)> accept_body;
    std::function<void(const char*, std::size_t)> body_sink;
};

enum class TransportError {
    NONE,
    CONNECT,     // could not connect or resolve
    TIMEOUT,     // connect time-out or stalled transfer
    DROPPED,     // connection lost while sending or receiving
    TLS,         // certificate or handshake refused
    LOCAL,       // reading the body file or writing the sink failed
    OTHER,
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;  // empty when the body went to the sink
    std::int64_t sunk_bytes = 0;
    TransportError error = TransportError::NONE;
    std::string error_message;  // the library's text for a transport failure
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    virtual HttpResponse perform(const HttpRequest& request) = 0;
};

struct HttpSettings {
    long connect_timeout_seconds = 30;
    // A transfer slower than 1 byte/s for this long counts as stalled.
    long stall_seconds = 60;
    // PEM file of the certificate authorities to trust in place of the
    // system's (a local service with a certificate of its own); empty: the
    // system's. Certificates are verified either way.
    std::filesystem::path ca_file;
};

// libcurl with one easy handle, reused so that connections stay open.
// Certificates are always verified.
class CurlTransport : public HttpTransport {
public:
    explicit CurlTransport(HttpSettings settings = {});
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HttpResponse perform(const HttpRequest& request) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "PelkDrive/4.0.0".
std::string user_agent();

// Percent-encodes one query value or path segment.
std::string url_encode(std::string_view text);

}  // namespace pelk
