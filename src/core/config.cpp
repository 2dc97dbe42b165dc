/*
 * Holds the rules for a valid configuration and moves its values between memory and one JSON file.
 * `load` starts from a value with every default and overwrites a field only where the key's JSON
 * type fits; it does not apply the rules. `save` does: it runs `validate` first and writes the
 * output of `to_json` only when no rule is broken. A missing or broken file sends `load` through
 * `_defaults_saved`, which itself uses `save`. The helpers before `validate` take apart URLs and
 * compare paths for it.
 */
#include "core/config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <system_error>

#include "core/constants.h"
#include "core/deployment.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace pelk {
namespace {

// Works byte by byte on UTF-8, because the bytes of a multi-byte character are 0x80 or above and
// cannot match. Without the cast, a signed char would make those bytes negative and count them as
// control characters.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x1F || b == 0x7F;
    });
}

// The lambda takes unsigned char because `tolower` is undefined for negative values, which UTF-8
// bytes become where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Scheme and host of an absolute URL ("scheme://[user@]host[:port]/…");
// false when there is no valid scheme, no host or a malformed port.
bool parse_url(const std::string& url, std::string& scheme, std::string& host) {
    const auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (const char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    std::string netloc = url.substr(colon + 3);
    // The authority ends at the first slash, question mark or hash. Cutting there before looking
    // for "@" keeps an "@" in the path from being taken for the end of the user part.
    netloc = netloc.substr(0, netloc.find_first_of("/?#"));
    if (const auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    std::string port;
    // A bracketed IPv6 address holds colons of its own, so the port may only follow the closing
    // bracket. "[::1]:8080" gives host "::1", without brackets as `validate` compares it, and port
    // "8080".
    if (!netloc.empty() && netloc[0] == '[') {
        const auto close = netloc.find(']');
        if (close == std::string::npos) return false;
        host = netloc.substr(1, close - 1);
        const std::string rest = netloc.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port = rest.substr(1);
        }
    } else {
        const auto pc = netloc.find(':');
        host = netloc.substr(0, pc);
        if (pc != std::string::npos) port = netloc.substr(pc + 1);
    }
    if (host.empty()) return false;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        if (std::stoi(port) > 65535) return false;
    }
    return true;
}

// The error-code overload does not throw on a file-system error, so a path that cannot be examined
// counts as absent.
bool exists_path(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

namespace {

// The default credentials path; when the configuration folder cannot even be
// created, the name it would have, so that building a configuration never fails.
std::string default_credentials_path() {
    try {
        return path_utf8(default_credentials_file());
    } catch (const fs::filesystem_error& e) {
        get_logger("core.config")->warn("Pasta de configuração indisponível: {}", e.what());
        return path_utf8(e.path1() / "credentials.json");
    }
}

}  // namespace

AppConfig::AppConfig()
    : remote_folder_name(DEFAULT_REMOTE_FOLDER),
      credentials_path(default_credentials_path()),
      ignore_patterns(DEFAULT_IGNORES.begin(), DEFAULT_IGNORES.end()),
      server_url(DISTRIBUTION_SERVER_URL) {}

namespace {

// Absolute, with links and "." / ".." resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // `weakly_canonical` resolves the part that exists and keeps the rest by name, so a folder not
    // created yet can still be compared. If that fails, the path is only tidied as text.
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    // Iterating "/data/" yields an empty last component, which would make `at_or_inside` treat
    // "/data" as lying outside it. A root has no file name either but must stay whole.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // a trailing separator
    return p;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool at_or_inside(const fs::path& inner, const fs::path& outer) {
    // With outer "/a/b", inner "/a/bc" differs at the third component, where a plain prefix test
    // on the text would match. Inner "/a" runs out first and is not inside.
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end()) return false;
#ifdef _WIN32
        if (lower(path_utf8(*o)) != lower(path_utf8(*i))) return false;  // Windows names ignore case
#else
        if (*o != *i) return false;
#endif
    }
    return true;
}

}  // namespace

bool local_root_is_unsafe(const fs::path& root) {
    const fs::path r = resolved(root);
    // Tested apart from the loop, because the root of a second disk need not contain a program
    // folder.
    if (r == r.root_path()) return true;
    for (const fs::path& dir : program_dirs()) {
        const fs::path d = resolved(dir);
        // Both directions count: with a program folder "/p/conf", the roots "/p" and "/p/conf/x"
        // are refused, while a sibling "/p/other" does not match it.
        if (at_or_inside(r, d) || at_or_inside(d, r)) return true;
    }
    return false;
}

// Trimming and lower-casing work on copies, so a value that passes is stored by `save` exactly as
// it was given, outer blanks included.
std::vector<std::string> AppConfig::validate() const {
    std::vector<std::string> errors;
    if (sync_interval_seconds < 5 || sync_interval_seconds > 3600) errors.emplace_back(MSG_SYNC_INTERVAL);
    if (max_workers < 1 || max_workers > 8) errors.emplace_back(MSG_MAX_WORKERS);
    if (chunk_size_mb < 1 || chunk_size_mb > 128) errors.emplace_back(MSG_CHUNK_SIZE);

    // With the Drive root as target the folder name is not checked, so an empty or malformed one
    // does not block saving.
    if (!sync_to_drive_root) {
        const std::string name = trim_whitespace(remote_folder_name);
        if (name.empty()) {
            errors.emplace_back(MSG_REMOTE_FOLDER_EMPTY);
        } else if (utf8_length(name) > 255 || has_control(name) || name == "." || name == "..") {
            errors.emplace_back(MSG_REMOTE_FOLDER_INVALID);
        }
    }

    // An empty ID passes. Control characters are looked for in the untrimmed text, unlike the
    // folder name above, so an ID with a trailing newline is refused.
    if (utf8_length(trim_whitespace(remote_folder_id)) > 256 || has_control(remote_folder_id))
        errors.emplace_back(MSG_REMOTE_ID_INVALID);

    std::string url = trim_whitespace(server_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // An empty URL, or one made only of slashes, passes as no server.
    if (!url.empty()) {
        std::string scheme, host;
        const bool parsed = parse_url(url, scheme, host);
        scheme = lower(scheme);
        host = lower(host);
        if (!parsed || (scheme != "http" && scheme != "https")) {
            errors.emplace_back(MSG_SERVER_URL_INVALID);
        } else if (scheme != "https" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
            errors.emplace_back(MSG_SERVER_URL_HTTPS);
        }
    }

    if (!local_root.empty()) {
        const fs::path root = expand_user(local_root);
        std::error_code ec;
        // A folder that does not exist yet passes this rule. The next one is tested regardless, so
        // one path can yield both messages.
        if (fs::exists(root, ec) && !fs::is_directory(root, ec)) errors.emplace_back(MSG_LOCAL_ROOT_NOT_DIR);
        if (local_root_is_unsafe(root)) errors.emplace_back(MSG_LOCAL_ROOT_UNSAFE);
    }

    {
        // An empty path names the current folder, which exists and is no file.
        const fs::path creds = credentials_path.empty() ? fs::path(".") : expand_user(credentials_path);
        std::error_code ec;
        // A missing file passes; only an existing path that is no regular file, such as a folder,
        // is refused.
        if (fs::exists(creds, ec) && !fs::is_regular_file(creds, ec)) errors.emplace_back(MSG_CREDENTIALS_NOT_FILE);
    }

    if (std::any_of(ignore_patterns.begin(), ignore_patterns.end(),
                    [](const std::string& p) { return utf8_length(p) > 300; }))
        errors.emplace_back(MSG_IGNORES_INVALID);
    return errors;
}

// A new field needs a line here and a matching `take` in `load`. Without the `take`, a saved value
// would silently return to its default on the next load.
ordered_json AppConfig::to_json() const {
    ordered_json j = ordered_json::object();
    j["local_root"] = local_root;
    j["remote_folder_id"] = remote_folder_id;
    j["remote_folder_name"] = remote_folder_name;
    j["sync_to_drive_root"] = sync_to_drive_root;
    j["credentials_path"] = credentials_path;
    j["sync_interval_seconds"] = sync_interval_seconds;
    j["start_with_system"] = start_with_system;
    j["minimize_to_tray"] = minimize_to_tray;
    j["launch_minimized"] = launch_minimized;
    j["sync_enabled"] = sync_enabled;
    j["propagate_deletes"] = propagate_deletes;
    j["download_google_docs"] = download_google_docs;
    j["max_workers"] = max_workers;
    j["chunk_size_mb"] = chunk_size_mb;
    j["ignore_patterns"] = ignore_patterns;
    j["server_url"] = server_url;
    return j;
}

ConfigStore::ConfigStore() : path_(config_file()) {}
ConfigStore::ConfigStore(fs::path path) : path_(std::move(path)) {}

namespace {

// Only logs. The field keeps what it held, which is the default because `load` passes a freshly
// built configuration.
void warn_type(const std::string& key, const char* expected) {
    get_logger("core.config")
        ->warn("Valor de tipo inválido para '{}' em config.json (esperado: {}); usando o padrão.", key, expected);
}

// The overloads share one contract: an absent key leaves the field alone silently, a wrong type
// (null included) leaves it alone with a warning.
void take(const json& obj, const char* key, std::string& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_string()) field = it->get<std::string>();
    else warn_type(key, "texto");
}

void take(const json& obj, const char* key, bool& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_boolean()) field = it->get<bool>();
    else warn_type(key, "booleano");
}

void take(const json& obj, const char* key, int& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // branches. 4294967301 is clamped to 2147483647, where a plain cast could give 5, a sync
    // interval that `validate` accepts. A number with a fraction, even 30.0, is a wrong type.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        field = v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                 : static_cast<int>(v);
    } else if (it->is_number_integer()) {
        // Out-of-range values are kept out of range (clamped) so that the
        // rules still refuse them on save.
        const auto v = it->get<std::int64_t>();
        field = static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                          std::numeric_limits<int>::max()));
    } else {
        warn_type(key, "inteiro");
    }
}

void take(const json& obj, const char* key, std::vector<std::string>& field) {
    auto it = obj.find(key);
    if (it == obj.end()) return;
    // One element that is no text rejects the whole list. An empty array is accepted and leaves no
    // patterns.
    if (it->is_array() && std::all_of(it->begin(), it->end(), [](const json& e) { return e.is_string(); }))
        field = it->get<std::vector<std::string>>();
    else
        warn_type(key, "lista de textos");
}

}  // namespace

AppConfig ConfigStore::_defaults_saved() {
    AppConfig config;
    try {
        save(config);
    } catch (const std::exception& e) {
        // Loading never fails: the defaults are used even when they cannot be written.
        get_logger("core.config")->warn("Não foi possível gravar a configuração padrão em {}: {}",
                                           path_utf8(path_), e.what());
    }
    return config;
}

AppConfig ConfigStore::load() {
    std::error_code ec;
    // The link itself is examined, not its target. A link to a missing file therefore counts as
    // present, makes `file_size` throw and is moved aside as broken.
    if (!fs::exists(fs::symlink_status(path_, ec))) return _defaults_saved();

    json data;
    bool broken = false;
    try {
        // A file this large is no configuration of ours; reading it whole
        // would only cost memory.
        if (fs::file_size(path_) > CONFIG_FILE_MAX_BYTES) throw std::length_error("config.json too large");
        const std::string text = read_file_bytes(path_);
        if (!is_valid_utf8(text)) {
            broken = true;
        } else {
            data = json::parse(text);
            // Text such as "[]" is valid JSON but has no keys, so it is treated as broken rather
            // than as a file with every key absent.
            broken = !data.is_object();
        }
    } catch (const std::exception&) {
        broken = true;
    }
    if (broken) {
        // "config.json" becomes "config.broken.json", replacing an earlier one. The rename must
        // come before `_defaults_saved`, which writes to the original path and would overwrite the
        // user's text.
        fs::path aside = path_.parent_path() / path_.stem();
        aside += ".broken.json";
        fs::rename(path_, aside, ec);  // a failed rename leaves the file where it is
        get_logger("core.config")->warn("config.json ilegível; usando a configuração padrão.");
        return _defaults_saved();
    }

    AppConfig config;
    take(data, "local_root", config.local_root);
    take(data, "remote_folder_id", config.remote_folder_id);
    take(data, "remote_folder_name", config.remote_folder_name);
    take(data, "sync_to_drive_root", config.sync_to_drive_root);
    take(data, "credentials_path", config.credentials_path);
    take(data, "sync_interval_seconds", config.sync_interval_seconds);
    take(data, "start_with_system", config.start_with_system);
    take(data, "minimize_to_tray", config.minimize_to_tray);
    take(data, "launch_minimized", config.launch_minimized);
    take(data, "sync_enabled", config.sync_enabled);
    take(data, "propagate_deletes", config.propagate_deletes);
    take(data, "download_google_docs", config.download_google_docs);
    take(data, "max_workers", config.max_workers);
    take(data, "chunk_size_mb", config.chunk_size_mb);
    take(data, "ignore_patterns", config.ignore_patterns);

    // No `take` above reads this key: `to_json` writes it, but a value edited in the file has no
    // effect.
    config.server_url = std::string(DISTRIBUTION_SERVER_URL);

    // An empty path counts as present, so only a named file that cannot be found gives way to the
    // fallback. The replacement is made in memory; the file keeps the old path until the next
    // save.
    const bool configured_exists =
        config.credentials_path.empty() || exists_path(expand_user(config.credentials_path));
    if (!configured_exists) {
        const fs::path fallback = default_credentials_file();
        if (exists_path(fallback)) config.credentials_path = path_utf8(fallback);
    }
    return config;
}

void ConfigStore::save(const AppConfig& config) {
    const std::vector<std::string> errors = config.validate();
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : " ") + e;
        throw PelkError(joined);
    }
    // `dump` throws on text that is not valid UTF-8. That happens before any writing starts, so
    // the stored file stays as it was.
    const std::string text = config.to_json().dump(2) + "\n";
    save_file_atomically(path_, text);
}

}  // namespace pelk
