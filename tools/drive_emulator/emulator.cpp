// The server around the pieces: routing with fault injection, the request
// log, the control endpoints under /_emulator/, and the public API.
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "drive_emulator/impl.h"

namespace drive_emulator {

std::int64_t& request_bytes_in();
std::int64_t& request_bytes_out();

nlohmann::json RequestRecord::to_json() const {
    return {{"method", method}, {"path", path},         {"query", query},
            {"status", status}, {"bytesIn", bytes_in}, {"bytesOut", bytes_out}};
}

// Absent keys give a rule that matches any method and path, fires once and sends no error of its
// own (status 0). A key with the wrong JSON type throws, which the faults endpoint turns into a
// 400.
FaultRule FaultRule::from_json(const nlohmann::json& j) {
    FaultRule r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.status = j.value("status", 0);
    r.reason = j.value("reason", "");
    r.message = j.value("message", "");
    // The optional fields stay unset when their key is absent, so that an explicit 0 can be told
    // apart from "not asked for".
    if (j.contains("retryAfter")) r.retry_after = j["retryAfter"].get<int>();
    r.delay_ms = j.value("delayMs", 0);
    if (j.contains("dropAfterBytes")) r.drop_after_bytes = j["dropAfterBytes"].get<std::int64_t>();
    if (j.contains("shortRangeKeep")) r.short_range_keep = j["shortRangeKeep"].get<std::int64_t>();
    r.times = j.value("times", 1);
    r.skip = j.value("skip", 0);
    r.probability = j.value("probability", 1.0);
    r.seed = j.value("seed", static_cast<std::uint64_t>(1));
    return r;
}

namespace {
// Returns the query part of a request target with the values of the listed keys masked, or an
// empty string when there is no '?'. `/x?a=1&token=abc` gives `a=1&token=REDACTED`.
std::string redact_query(const std::string& target) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = target.substr(q + 1);
    static const std::set<std::string> secret = {"access_token", "token", "code", "refresh_token", "client_secret",
                                                 "code_verifier", "upload_id"};
    std::string out;
    std::size_t pos = 0;
    // The `<=` gives an empty last part its turn: for `a=1&` the second round starts at pos 4,
    // equal to the size, and keeps the trailing '&'. The loop still ends, because pos always moves
    // past the end of the part just read.
    while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        auto part = query.substr(pos, amp - pos);
        auto eq = part.find('=');
        // Without an '=' eq is npos, so the key is the whole part; the test below then leaves such
        // a part unchanged.
        auto key = part.substr(0, eq);
        if (eq != std::string::npos && secret.count(key) && key != "upload_id") part = key + "=REDACTED";
        if (!out.empty() || pos > 0) out += pos > 0 ? "&" : "";
        out += part;
        pos = amp + 1;
    }
    return out;
}
}  // namespace

// The initializers read `options`, not `o`, which has already been moved from. This relies on
// `options` being declared before `ids` and `consent` in Impl, since members are initialized in
// declaration order.
DriveEmulator::Impl::Impl(Options o)
    : options(std::move(o)), ids(options.id_seed), consent(options.consent) {
    if (options.content_dir.empty()) {
        auto base = std::filesystem::temp_directory_path();
        for (int i = 0; i < 100 && content_dir.empty(); ++i) {
            auto candidate = base / ("drive-emulator-" + std::to_string(::getpid()) + "-" + ids.token(8));
            std::error_code ec;
            // create_directory returns false for a directory that already exists, so a name in use
            // is never adopted and the next round draws another token. The error_code overload
            // keeps a failed attempt from throwing before the 100 tries are used up.
            if (std::filesystem::create_directory(candidate, ec)) content_dir = candidate;
        }
        if (content_dir.empty()) throw std::runtime_error("cannot create a content directory");
        // Only a directory made here is deleted by the destructor; one named in the options is
        // created if needed and left in place afterwards.
        own_content_dir = true;
    } else {
        content_dir = options.content_dir;
        std::filesystem::create_directories(content_dir);
    }
    User me_user = options.user;
    // The completed user goes back into `options` as well as into `users`, so both hold the same
    // permission ID.
    if (me_user.permission_id.empty()) me_user.permission_id = ids.digits(20);
    options.user = me_user;
    users[me_user.email] = me_user;
    init_root();
    if (!options.requests_log.empty()) {
        // Append mode keeps the lines of earlier runs that used the same log file.
        request_log_file.open(options.requests_log, std::ios::app);
        if (!request_log_file) throw std::runtime_error("cannot open " + options.requests_log.string());
    }
    install_routes();
}

DriveEmulator::Impl::~Impl() {
    // The server must be down before the directory goes, or a handler could still be reading or
    // writing content files there. Removal errors are swallowed because a destructor must not
    // throw.
    stop();
    if (own_content_dir) {
        std::error_code ec;
        std::filesystem::remove_all(content_dir, ec);
    }
}

// Binds on the caller's thread and only then starts the listening thread, so a port that is taken
// throws from here and `port` is known on return. A second call while running does nothing.
void DriveEmulator::Impl::start() {
    if (running) return;
    int threads = options.threads > 0 ? options.threads : 16;
    // The server takes ownership of the pool returned here and destroys it when listening ends.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server.set_keep_alive_max_count(1000);
    // Without it every answer on a kept-open connection waits out the delayed-ACK timer (~40 ms).
    server.set_tcp_nodelay(true);
    server.set_read_timeout(30);
    server.set_write_timeout(30);
    // Port 0 lets the system pick a free port. The choice is stored in `port`, while options.port
    // stays 0.
    if (options.port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else {
        port = server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    }
    if (port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port));
    running = true;
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waits at most 500 x 2 ms, about one second, for the accept loop to come up. server.stop()
    // acts only on a running server, so a stop() issued too early could be lost and its join would
    // then never return.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void DriveEmulator::Impl::stop() {
    if (!running) return;
    // Stopping comes before joining: the thread sits in listen_after_bind() until the server is
    // told to stop.
    server.stop();
    if (thread.joinable()) thread.join();
    running = false;
}

// Registers a handler so that its requests pass through run_call(). A streaming handler gets the
// body reader in its Call and pulls the data itself; otherwise the body has been read into
// req.body beforehand. Streaming covers POST, PUT and PATCH, and a method that matches no branch
// registers nothing.
void DriveEmulator::Impl::route(const std::string& method, const std::string& pattern, Handler handler,
                                bool streaming) {
    if (streaming) {
        // The handler is captured by value because the wrapper outlives this call.
        auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
            Call call{req, res, &reader};
            run_call(call, handler);
        };
        if (method == "POST") server.Post(pattern, wrapped);
        else if (method == "PUT") server.Put(pattern, wrapped);
        else if (method == "PATCH") server.Patch(pattern, wrapped);
        return;
    }
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
        Call call{req, res};
        // The whole body is in memory by now, so its size can be counted here. The streaming
        // wrapper above adds nothing, as the body has not been read at that point.
        request_bytes_in() += static_cast<std::int64_t>(req.body.size());
        run_call(call, handler);
    };
    if (method == "GET") server.Get(pattern, wrapped);
    else if (method == "POST") server.Post(pattern, wrapped);
    else if (method == "PUT") server.Put(pattern, wrapped);
    else if (method == "PATCH") server.Patch(pattern, wrapped);
    else if (method == "DELETE") server.Delete(pattern, wrapped);
}

// Chooses at most one fault for the request, under the lock, and copies it into the call. The
// sleeps, the error answer and the handler then run with the lock released, so a delayed request
// does not hold up the others.
void DriveEmulator::Impl::run_call(Call& call, const Handler& handler) {
    // Ranges are answered by the handlers themselves (or ignored, as Google does for exports).
    const_cast<httplib::Request&>(call.req).ranges.clear();
    // Control paths are exempt from latency and faults; otherwise a rule that matches everything
    // would also catch the request meant to remove it.
    const bool control = starts_with(call.req.path, "/_emulator/");
    // Taken before any lock, on this request's own thread.
    if (options.latency_ms > 0 && !control) std::this_thread::sleep_for(std::chrono::milliseconds(options.latency_ms));
    if (!control) {
        std::lock_guard lock(mutex);
        // Rules are tried in the order they were added and the first one to fire wins. A rule that
        // matches but is still skipping, or loses its draw, passes the request on to the rules
        // after it.
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            auto& f = *it;
            if (!f.rule.method.empty() && f.rule.method != call.req.method) continue;
            if (!f.rule.path.empty() && !std::regex_search(call.req.path, f.path)) continue;
            // Counts each matching request, including those let through. With skip = 2 the first
            // two see 0 and 1 and pass; the third sees 2 and can fire.
            if (f.seen++ < f.rule.skip) continue;
            // The draw lies in [0, 1), so probability 0 never fires. Each rule has its own
            // generator seeded from the rule, which makes its sequence of draws repeatable and
            // independent of the other rules.
            if (f.rule.probability < 1.0 && std::uniform_real_distribution<double>(0, 1)(f.rng) >= f.rule.probability)
                continue;
            call.fault = f.rule;
            f.fired++;
            // With times = 3 the rule is erased as it fires for the third time; a negative value
            // keeps it until it is removed. Because the check follows the firing, 0 acts like 1.
            // erase() invalidates both `it` and `f`, hence the copy into the call beforehand and
            // the break right after.
            if (f.rule.times >= 0 && f.fired >= f.rule.times) faults.erase(it);
            break;
        }
    }
    if (call.fault) {
        const auto& f = *call.fault;
        if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
        // With status 0 the fault sends no error: the handler below still runs, and it can see
        // call.fault and act on its other fields. With a status set, the handler is not run at
        // all, so drop_after_bytes has no effect.
        if (f.status > 0) {
            drain(call);
            auto reason = f.reason.empty() ? default_reason(f.status) : f.reason;
            auto message = f.message.empty() ? default_message(f.status) : f.message;
            auto body = error_body(f.status, reason, message, "", "parameter",
                                   (reason == "userRateLimitExceeded" || reason == "rateLimitExceeded")
                                       ? "usageLimits"
                                       : "global");
            // A 401 points at the Authorization header instead of a request parameter, so the body
            // is built again with that location.
            if (f.status == 401) {
                body = error_body(401, reason, message, "Authorization", "header");
                body["error"]["status"] = "UNAUTHENTICATED";
            }
            if (f.retry_after) call.res.set_header("Retry-After", std::to_string(*f.retry_after));
            send_json(call.res, f.status, body);
            return;
        }
    }
    handler(call);
    // A handler that has already applied the fault sets fault_used, which keeps the response from
    // being cut a second time here.
    if (call.fault && call.fault->drop_after_bytes && !call.fault_used) cut_response(call, *call.fault->drop_after_bytes);
}

void DriveEmulator::Impl::install_routes() {
    // Runs before a route is chosen, so requests that match no route are counted too. Returning
    // Unhandled lets normal routing go on.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        request_bytes_in() = 0;
        // -1 means that nobody has set a count; the logger then falls back to the size of the
        // response body.
        request_bytes_out() = -1;
        std::lock_guard lock(log_mutex);
        ++in_flight;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        RequestRecord r;
        r.method = req.method;
        r.path = req.path;
        r.query = redact_query(req.target);
        r.status = res.status;
        r.bytes_in = request_bytes_in();
        r.bytes_out = request_bytes_out() >= 0 ? request_bytes_out() : static_cast<std::int64_t>(res.body.size());
        std::lock_guard lock(log_mutex);
        if (request_log_file.is_open()) {
            // The file receives each record, flushed at once so that it can be read while the
            // server runs. The list in memory is trimmed below, the file is not.
            request_log_file << r.to_json().dump() << '\n';
            request_log_file.flush();
        }
        // Drops the oldest 100000 records in one go, so the costly shift of the vector happens
        // once per 100000 requests and not on each one past the limit.
        if (request_log.size() >= 200000) request_log.erase(request_log.begin(), request_log.begin() + 100000);
        request_log.push_back(std::move(r));
        // The record is stored and the count lowered under the same lock, so a waiter in
        // requests() that sees 0 also sees the record.
        if (in_flight > 0) --in_flight;
        log_idle.notify_all();
    });
    install_oauth_routes();
    install_drive_routes();
    install_shared_drive_routes();
    install_upload_routes();
    install_control_routes();
}

void DriveEmulator::Impl::install_control_routes() {
    // Parses the request body, taking an empty one as an empty object. On false the 400 has
    // already been sent, so the caller must simply return.
    auto body_json = [](Call& call, Json& out) {
        try {
            out = call.req.body.empty() ? Json::object() : Json::parse(call.req.body);
            return true;
        } catch (const std::exception& e) {
            send_json(call.res, 400, {{"error", e.what()}});
            return false;
        }
    };
    route("GET", R"(/_emulator/dump)", [this](Call& call) {
        std::lock_guard lock(mutex);
        send_json(call.res, 200, dump());
    });
    route("POST", R"(/_emulator/reset)", [this](Call& call) {
        std::lock_guard lock(mutex);
        reset();
        send_json(call.res, 200, Json::object());
    });
    route("POST", R"(/_emulator/faults)", [this, body_json](Call& call) {
        Json j;
        if (!body_json(call, j)) return;
        try {
            auto rule = FaultRule::from_json(j);
            std::lock_guard lock(mutex);
            // The path pattern is compiled once, here, and not per request. A malformed pattern
            // throws std::regex_error, which the catch below reports as a 400.
            ActiveFault f{next_fault_id++, rule, std::regex(rule.path), 0, 0, std::mt19937_64(rule.seed)};
            faults.push_back(f);
            send_json(call.res, 200, {{"id", f.id}});
        } catch (const std::exception& e) {
            send_json(call.res, 400, {{"error", e.what()}});
        }
    });
    route("DELETE", R"(/_emulator/faults)", [this](Call& call) {
        std::lock_guard lock(mutex);
        faults.clear();
        call.res.status = 204;
    });
    // Answers with the log as it stands and does not wait for requests in flight: this request is
    // itself one of them, so the count could not fall to 0. For the same reason it does not appear
    // in its own answer.
    route("GET", R"(/_emulator/requests)", [this](Call& call) {
        Json out = Json::array();
        std::lock_guard lock(log_mutex);
        for (const auto& r : request_log) out.push_back(r.to_json());
        send_json(call.res, 200, out);
    });
    // Changes only the settings whose keys are present. For `consent`, any value other than "deny"
    // approves; `withheldScopes` replaces the whole set instead of adding to it.
    route("POST", R"(/_emulator/oauth)", [this, body_json](Call& call) {
        Json j;
        if (!body_json(call, j)) return;
        std::lock_guard lock(mutex);
        if (j.contains("consent")) consent = j["consent"] == "deny" ? Consent::Deny : Consent::Approve;
        if (j.value("expireAccessTokens", false))
            for (auto& [k, v] : tokens) v.expires_ms = 0;
        // Marks the grants only; revoke_all_tokens() marks the access tokens as well.
        if (j.value("revokeAll", false))
            for (auto& [k, v] : grants) v.revoked = true;
        if (j.contains("accessTokenLifetime")) options.access_token_lifetime_seconds = j["accessTokenLifetime"].get<int>();
        if (j.contains("withheldScopes")) withheld_scopes = j["withheldScopes"].get<std::set<std::string>>();
        send_json(call.res, 200, Json::object());
    });
    route("POST", R"(/_emulator/tokens)", [this, body_json](Call& call) {
        Json j;
        if (!body_json(call, j)) return;
        std::string scope;
        for (const auto& s : j.value("scopes", std::vector<std::string>{"openid", EMAIL_SCOPE, PROFILE_SCOPE, DRIVE_SCOPE}))
            scope += (scope.empty() ? "" : " ") + s;
        // issue() is called without holding `mutex`, here and in issue_tokens().
        auto t = issue(j.value("clientId", std::string(DEFAULT_CLIENT_ID)), scope, true);
        send_json(call.res, 200,
                  {{"access_token", t.access_token}, {"refresh_token", t.refresh_token}, {"id_token", t.id_token},
                   {"scope", t.scope}, {"expires_in", t.expires_in}, {"token_type", "Bearer"}});
    });
    route("POST", R"(/_emulator/seed)", [this, body_json](Call& call) {
        Json j;
        if (!body_json(call, j)) return;
        try {
            // No lock is taken here because seed_json() and the add_ methods it calls lock for
            // themselves, one step at a time.
            send_json(call.res, 200, Json(owner_->seed_json(j)));
        } catch (const std::exception& e) {
            send_json(call.res, 400, {{"error", e.what()}});
        }
    });
}

// ---- public API -----------------------------------------------------------------------------

DriveEmulator::DriveEmulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // Set only after Impl is built. The seed route reads it when a request arrives, which cannot
    // happen before start().
    impl_->owner_ = this;
}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
DriveEmulator::~DriveEmulator() = default;

void DriveEmulator::start() { impl_->start(); }
void DriveEmulator::stop() { impl_->stop(); }
int DriveEmulator::port() const { return impl_->port; }
std::string DriveEmulator::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
const Options& DriveEmulator::options() const { return impl_->options; }

std::string DriveEmulator::root_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->root;
}

std::string DriveEmulator::add_folder(const std::string& name, const std::string& parent_id, const ItemOptions& o) {
    std::lock_guard lock(impl_->mutex);
    // seed_item() yields a reference into shared state; the ID is copied out before the lock is
    // released. The other add_ methods do the same.
    return impl_->seed_item(name, FOLDER_MIME, parent_id, o).id;
}

std::string DriveEmulator::add_native(const std::string& name, const std::string& mime, const std::string& parent_id,
                                      const ItemOptions& o) {
    std::lock_guard lock(impl_->mutex);
    return impl_->seed_item(name, mime, parent_id, o).id;
}

namespace {
// Writes `size` bytes of a repeating pattern, hashing them on the way.
std::string write_pattern(const std::filesystem::path& path, std::int64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    // The i / 4093 term shifts the pattern slowly, so blocks of 256 bytes are not all alike: byte
    // 0 is 0 and byte 4096 is 1. The data depends on nothing but the position, so equal sizes
    // always give equal files and hashes.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    Md5 md5;
    std::int64_t left = size;
    while (left > 0) {
        // Writes full 1 MiB blocks and then the rest: 2.5 MiB goes out as 1, 1 and 0.5. Size 0
        // skips the loop and leaves an empty file with the MD5 of no data.
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), static_cast<std::streamsize>(n));
        md5.update(block.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
    // Stream errors are sticky, so one check after the loop catches a failed write in any round.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return md5.hex_digest();
}

std::string copy_hashing(const std::filesystem::path& from, const std::filesystem::path& to, std::int64_t& size) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + from.string());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    Md5 md5;
    size = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail bit, yet gcount() still tells how
        // much arrived, and that part is written before the loop condition ends the copy. If the
        // size is an exact multiple of the block, an extra read returns 0 and breaks out.
        auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        out.write(block.data(), static_cast<std::streamsize>(n));
        md5.update(block.data(), n);
        size += static_cast<std::int64_t>(n);
    }
    if (!out) throw std::runtime_error("cannot write " + to.string());
    return md5.hex_digest();
}
}  // namespace

std::string DriveEmulator::add_file(const std::string& name, const std::string& content, const std::string& parent_id,
                                    const ItemOptions& o) {
    std::lock_guard lock(impl_->mutex);
    // A type given in the options wins over the one derived from the name.
    auto mime = o.mime_type.empty() ? impl_->mime_for_name(name) : o.mime_type;
    auto& item = impl_->seed_item(name, mime, parent_id, o);
    item.content = impl_->new_content_path(item.id);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // lock is released and a request can read it.
    std::ofstream(item.content, std::ios::binary) << content;
    item.size = static_cast<std::int64_t>(content.size());
    item.md5 = md5_hex(content);
    item.head_revision = "0B" + impl_->ids.token(30);
    return item.id;
}

std::string DriveEmulator::add_file_of_size(const std::string& name, std::int64_t size, const std::string& parent_id,
                                            const ItemOptions& o) {
    std::lock_guard lock(impl_->mutex);
    auto mime = o.mime_type.empty() ? impl_->mime_for_name(name) : o.mime_type;
    auto& item = impl_->seed_item(name, mime, parent_id, o);
    item.content = impl_->new_content_path(item.id);
    // The data goes to disk block by block, so large files need little memory. The lock is held
    // throughout, and requests that need it wait until the file is written.
    item.md5 = write_pattern(item.content, size);
    item.size = size;
    item.head_revision = "0B" + impl_->ids.token(30);
    return item.id;
}

std::string DriveEmulator::add_file_from_path(const std::string& name, const std::filesystem::path& source,
                                              const std::string& parent_id, const ItemOptions& o) {
    std::lock_guard lock(impl_->mutex);
    auto mime = o.mime_type.empty() ? impl_->mime_for_name(name) : o.mime_type;
    auto& item = impl_->seed_item(name, mime, parent_id, o);
    item.content = impl_->new_content_path(item.id);
    // Copies the source, so later changes to it do not show in the emulator. item.size is filled
    // through the reference parameter.
    item.md5 = copy_hashing(source, item.content, item.size);
    item.head_revision = "0B" + impl_->ids.token(30);
    return item.id;
}

std::string DriveEmulator::add_shared_drive(const std::string& name, const std::string& my_role,
                                           const std::map<std::string, std::string>& members, const std::string& id) {
    std::lock_guard lock(impl_->mutex);
    return impl_->create_drive(name, my_role, members, id).id;
}

// Users are keyed by email: adding the same address again replaces the earlier entry, with a newly
// drawn permission ID if none is given.
void DriveEmulator::add_user(const User& user) {
    std::lock_guard lock(impl_->mutex);
    User u = user;
    if (u.permission_id.empty()) u.permission_id = impl_->ids.digits(20);
    impl_->users[u.email] = u;
}

// Copies a directory tree under `parent_id` and returns the ID of each entry by its path relative
// to `dir`, such as `docs/a.txt`. Entries that are neither folders nor regular files are left out.
std::map<std::string, std::string> DriveEmulator::seed_folder(const std::filesystem::path& dir,
                                                              const std::string& parent_id) {
    std::map<std::string, std::string> out;
    std::function<void(const std::filesystem::path&, const std::string&, const std::string&)> walk =
        [&](const std::filesystem::path& d, const std::string& parent, const std::string& prefix) {
            std::vector<std::filesystem::directory_entry> entries;
            for (const auto& e : std::filesystem::directory_iterator(d)) entries.push_back(e);
            // Directory iteration has no defined order. Sorting by name makes the same tree draw
            // its IDs in the same sequence each time.
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
            for (const auto& e : entries) {
                auto name = e.path().filename().string();
                auto rel = prefix.empty() ? name : prefix + "/" + name;
                if (e.is_directory()) {
                    auto id = add_folder(name, parent);
                    out[rel] = id;
                    walk(e.path(), id, rel);
                } else if (e.is_regular_file()) {
                    out[rel] = add_file_from_path(name, e.path(), parent);
                }
            }
        };
    if (!std::filesystem::is_directory(dir)) throw std::runtime_error("not a folder: " + dir.string());
    walk(dir, parent_id, "");
    return out;
}

// Adds users, then files, then shared drives, and returns IDs by path. Nothing is rolled back: if
// an entry throws, the ones before it stay. The lock is taken per step, so requests can see a
// half-finished seed.
std::map<std::string, std::string> DriveEmulator::seed_json(const nlohmann::json& seed) {
    std::map<std::string, std::string> out;
    if (seed.contains("users"))
        for (const auto& u : seed["users"])
            add_user(User{u.value("displayName", ""), u.value("emailAddress", ""), u.value("photoLink", ""),
                          u.value("permissionId", "")});
    std::function<void(const nlohmann::json&, const std::string&, const std::string&)> walk =
        [&](const nlohmann::json& list, const std::string& parent, const std::string& prefix) {
            for (const auto& f : list) {
                auto name = f.at("name").get<std::string>();
                auto rel = prefix.empty() ? name : prefix + "/" + name;
                ItemOptions o;
                o.owner = f.value("owner", "");
                o.mime_type = f.value("mimeType", "");
                if (f.contains("modifiedTime")) o.modified_time = f["modifiedTime"].get<std::string>();
                if (f.contains("createdTime")) o.created_time = f["createdTime"].get<std::string>();
                o.trashed = f.value("trashed", false);
                o.starred = f.value("starred", false);
                o.description = f.value("description", "");
                if (f.contains("appProperties"))
                    o.app_properties = f["appProperties"].get<std::map<std::string, std::string>>();
                if (f.contains("permissions"))
                    for (const auto& p : f["permissions"]) o.permissions.push_back(p);
                if (f.contains("exportSize")) o.export_size = f["exportSize"].get<std::int64_t>();
                o.abusive = f.value("abusive", false);
                // An explicit parent overrides the nesting for where the item lives, but its key
                // in the result still follows the nesting.
                std::string p = f.contains("parent") ? f["parent"].get<std::string>() : parent;
                std::string id;
                // The kind is settled by the first test that fits: folder, source file, size
                // without content, native type, then inline content. `size` 10 alone gives ten
                // pattern bytes; together with the content "hi" it is ignored and the file has
                // two.
                bool folder = o.mime_type == FOLDER_MIME || f.contains("children");
                if (folder) {
                    id = add_folder(name, p, o);
                } else if (f.contains("source")) {
                    id = add_file_from_path(name, f["source"].get<std::string>(), p, o);
                } else if (f.contains("size") && !f.contains("content")) {
                    id = add_file_of_size(name, f["size"].get<std::int64_t>(), p, o);
                } else if (starts_with(o.mime_type, "application/vnd.google-apps.")) {
                    id = add_native(name, o.mime_type, p, o);
                } else {
                    id = add_file(name, f.value("content", ""), p, o);
                }
                if (f.contains("id")) {
                    // A fixed ID, so that seeds can refer to items across runs.
                    std::lock_guard lock(impl_->mutex);
                    auto wanted = f["id"].get<std::string>();
                    if (impl_->items.count(wanted)) throw std::runtime_error("duplicate id " + wanted);
                    // Moves the map node to the new key without copying the item. The parent's
                    // child list and the change log also hold the generated ID and must be updated
                    // along with it. The content file keeps the path made from the generated ID,
                    // which still works because the item stores the path itself.
                    auto node = impl_->items.extract(id);
                    node.key() = wanted;
                    node.mapped().id = wanted;
                    impl_->items.insert(std::move(node));
                    auto& item = impl_->items[wanted];
                    auto par = item.parent;
                    if (!par.empty()) {
                        auto& v = impl_->kids[par];
                        // Replacing in place keeps the item's position among its siblings.
                        std::replace(v.begin(), v.end(), id, wanted);
                    }
                    // latest_change maps an item ID to an index in `changes`, so both the entry
                    // there and the key have to take the new ID.
                    auto lc = impl_->latest_change.find(id);
                    if (lc != impl_->latest_change.end()) {
                        impl_->changes[lc->second].file_id = wanted;
                        impl_->latest_change[wanted] = lc->second;
                        impl_->latest_change.erase(lc);
                    }
                    // From here on the fixed ID counts. The rename has to come before the children
                    // are added, since they are attached to their parent by ID.
                    id = wanted;
                }
                // Siblings may share a name and thus a key; the later one then replaces the
                // earlier ID in the result, though both items exist.
                out[rel] = id;
                if (f.contains("children")) walk(f["children"], id, rel);
            }
        };
    if (seed.contains("files")) walk(seed["files"], "root", "");
    if (seed.contains("drives"))
        for (const auto& d : seed["drives"]) {
            auto name = d.at("name").get<std::string>();
            std::map<std::string, std::string> members;
            for (const auto& m : d.value("members", nlohmann::json::array()))
                members[m.at("emailAddress").get<std::string>()] = m.value("role", "reader");
            auto id = add_shared_drive(name, d.value("role", "organizer"), members, d.value("id", ""));
            if (d.value("hidden", false)) {
                std::lock_guard lock(impl_->mutex);
                impl_->drives[id].hidden = true;
            }
            // The drive's name serves as the prefix for its files, giving keys such as
            // `Team/a.txt`.
            out[name] = id;
            if (d.contains("files")) walk(d["files"], id, name);
        }
    return out;
}

void DriveEmulator::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->reset();
}

nlohmann::json DriveEmulator::dump() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dump();
}

std::optional<nlohmann::json> DriveEmulator::file(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    const Item* item = impl_->find(id);
    if (!item) return std::nullopt;
    return impl_->file_json(*item);
}

std::optional<std::filesystem::path> DriveEmulator::content_path(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    const Item* item = impl_->find(id);
    if (!item || item->content.empty()) return std::nullopt;
    return item->content;
}

std::optional<std::string> DriveEmulator::content(const std::string& id) const {
    // content_path() takes and releases the lock itself, so the file is read without holding it.
    auto path = content_path(id);
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resolves a path of names from the root folder. Empty segments are skipped, so `/a//b/` equals
// `a/b`, and an empty path yields the root ID.
std::optional<std::string> DriveEmulator::find_path(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::string cur = impl_->root;
    std::size_t pos = 0;
    while (pos < path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        auto name = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (name.empty()) continue;
        std::string found, found_trashed;
        auto k = impl_->kids.find(cur);
        if (k != impl_->kids.end())
            for (const auto& id : k->second) {
                const Item* it = impl_->find(id);
                if (!it || it->name != name) continue;
                // The first child that is not trashed wins, even if a trashed one of the same name
                // comes before it; the trashed one is used only when there is no other.
                if (!impl_->is_trashed(*it) && found.empty()) found = id;
                if (found_trashed.empty()) found_trashed = id;
            }
        if (found.empty()) found = found_trashed;
        if (found.empty()) return std::nullopt;
        cur = found;
    }
    return cur;
}

std::vector<std::string> DriveEmulator::children(const std::string& parent_id) const {
    std::lock_guard lock(impl_->mutex);
    // The parent goes through resolve() first. An unknown parent and an empty folder both give an
    // empty list, and trashed children are not filtered out.
    auto k = impl_->kids.find(impl_->resolve(parent_id));
    return k == impl_->kids.end() ? std::vector<std::string>{} : k->second;
}

std::vector<RequestRecord> DriveEmulator::requests() const {
    // The log line is written after the answer has gone out: wait for answers in flight.
    std::unique_lock lock(impl_->log_mutex);
    // Waiting releases the lock so that the logger can add its records. After two seconds the log
    // is returned as it is, even if a request is still running.
    impl_->log_idle.wait_for(lock, std::chrono::seconds(2), [this] { return impl_->in_flight == 0; });
    return impl_->request_log;
}

void DriveEmulator::clear_requests() {
    std::lock_guard lock(impl_->log_mutex);
    impl_->request_log.clear();
}

std::size_t DriveEmulator::count_requests(const std::string& method, const std::string& path_regex) const {
    std::regex re(path_regex);
    std::size_t n = 0;
    // Goes through requests() and so waits for answers in flight as well. An empty method matches
    // all, and the pattern may match any part of the path; the query is kept apart and is not
    // searched.
    for (const auto& r : requests())
        if ((method.empty() || r.method == method) && std::regex_search(r.path, re)) ++n;
    return n;
}

std::size_t DriveEmulator::upload_sessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions.size();
}

void DriveEmulator::set_consent(Consent consent) {
    std::lock_guard lock(impl_->mutex);
    impl_->consent = consent;
}

void DriveEmulator::set_withheld_scopes(const std::vector<std::string>& scopes) {
    std::lock_guard lock(impl_->mutex);
    impl_->withheld_scopes = std::set<std::string>(scopes.begin(), scopes.end());
}

void DriveEmulator::set_access_token_lifetime(int seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->options.access_token_lifetime_seconds = seconds;
}

TokenSet DriveEmulator::issue_tokens(const std::vector<std::string>& scopes, const std::string& client_id) {
    std::vector<std::string> s = scopes;
    if (s.empty()) s = {"openid", EMAIL_SCOPE, PROFILE_SCOPE, DRIVE_SCOPE};
    std::string scope;
    for (const auto& x : s) scope += (scope.empty() ? "" : " ") + x;
    return impl_->issue(client_id, scope, true);
}

// Moves every expiry to time 0 and leaves the grants alone, so refresh tokens are not affected by
// this call.
void DriveEmulator::expire_access_tokens() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [k, v] : impl_->tokens) v.expires_ms = 0;
}

void DriveEmulator::revoke_refresh_token(const std::string& refresh_token) {
    std::lock_guard lock(impl_->mutex);
    // An unknown token is ignored. Access tokens are not touched here.
    auto g = impl_->grants.find(refresh_token);
    if (g != impl_->grants.end()) g->second.revoked = true;
}

void DriveEmulator::revoke_all_tokens() {
    std::lock_guard lock(impl_->mutex);
    for (auto& [k, v] : impl_->grants) v.revoked = true;
    for (auto& [k, v] : impl_->tokens) v.revoked = true;
}

// Runs the authorization step directly from a URL, without going through the server. Returns the
// redirect location, or nothing on refusal, in which case the page goes to `error_page` if the
// caller passed one.
std::optional<std::string> DriveEmulator::authorize(const std::string& url, std::string* error_page) {
    auto q = url.find('?');
    auto params = parse_query_string(q == std::string::npos ? "" : url.substr(q + 1));
    std::string page;
    int status = 0;
    auto location = impl_->authorize(params, page, status);
    if (!location && error_page) *error_page = page;
    return location;
}

std::map<std::string, std::string> DriveEmulator::last_authorization_request() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->last_auth_request;
}

void DriveEmulator::write_client_file(const std::filesystem::path& path, const std::string& client_id) const {
    auto it = impl_->options.clients.find(client_id);
    // Checked before the disk is touched, so an unknown client leaves no file or folder behind.
    if (it == impl_->options.clients.end()) throw std::invalid_argument("unknown client " + client_id);
    // Key order as Google writes the file.
    nlohmann::ordered_json installed;
    installed["client_id"] = client_id;
    installed["project_id"] = "pelk-emulator";
    installed["auth_uri"] = "https://accounts.google.com/o/oauth2/auth";
    installed["token_uri"] = "https://oauth2.googleapis.com/token";
    installed["auth_provider_x509_cert_url"] = "https://www.googleapis.com/oauth2/v1/certs";
    installed["client_secret"] = it->second;
    installed["redirect_uris"] = nlohmann::ordered_json::array({"http://localhost"});
    nlohmann::ordered_json file;
    file["installed"] = installed;
    // A bare file name has an empty parent path, for which there is no directory to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.dump();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

int DriveEmulator::add_fault(const FaultRule& rule) {
    std::lock_guard lock(impl_->mutex);
    // A malformed path pattern throws std::regex_error to the caller and adds no rule. The new
    // rule goes last, so older matching rules are tried before it.
    ActiveFault f{impl_->next_fault_id++, rule, std::regex(rule.path), 0, 0, std::mt19937_64(rule.seed)};
    impl_->faults.push_back(f);
    return f.id;
}

void DriveEmulator::remove_fault(int id) {
    std::lock_guard lock(impl_->mutex);
    auto& v = impl_->faults;
    // An ID that is not in the list changes nothing; that includes a rule that has used up its
    // `times` and was erased by run_call().
    v.erase(std::remove_if(v.begin(), v.end(), [id](const ActiveFault& f) { return f.id == id; }), v.end());
}

void DriveEmulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void DriveEmulator::expire_upload_sessions() {
    std::lock_guard lock(impl_->mutex);
    // The sessions are only marked and stay in the map, so upload_sessions() still counts them
    // after this call.
    for (auto& [k, s] : impl_->sessions) s->expired = true;
}

}  // namespace drive_emulator
