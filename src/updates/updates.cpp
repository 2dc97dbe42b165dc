/*
 * Finds out whether a newer release exists, then fetches its installer. check_for_update requests
 * the manifest, has verify_manifest check its signature, and only then reads its members into an
 * UpdateInfo. download_update takes that record, streams the file to a ".part" neighbour while
 * hashing it, and renames it once size and digest agree. Bad answers, network trouble and disk
 * errors surface as UpdateError with Portuguese text, while cancelling a download throws
 * OperationCancelled.
 */
#include "updates/updates.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/cancel_token.h"
#include "core/constants.h"
#include "core/deployment.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "drive/http_transport.h"
#include "updates/canonical_json.h"
#include "updates/pep440.h"
#include "updates/signature.h"

namespace pelk {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view LATEST_PATH = "/api/v1/updates/latest";
constexpr long DOWNLOAD_CONNECT_SECONDS = 30;
constexpr long DOWNLOAD_READ_SECONDS = 120;

std::shared_ptr<spdlog::logger> log() { return get_logger("updates"); }

// The HTTP component's failure in Portuguese; its own (English) text goes to
// the log only.
std::string transport_failure_text(const HttpResponse& r) {
    log()->warn("Falha de rede na atualização: {}", r.error_message);
    switch (r.error) {
        case TransportError::CONNECT: return "não foi possível conectar ao servidor";
        case TransportError::TIMEOUT: return "o servidor não respondeu a tempo";
        case TransportError::DROPPED: return "a conexão foi interrompida";
        case TransportError::TLS: return "o certificado do servidor não foi aceito";
        case TransportError::LOCAL: return "falha ao gravar o arquivo";
        default: return "falha de rede";
    }
}

std::string status_failure_text(int status) {
    // A redirect gets its own text because the update check does not follow one and ends here with
    // the 3xx status.
    if (status >= 300 && status < 400) return "redirecionamento não aceito (HTTP " + std::to_string(status) + ")";
    return "resposta HTTP " + std::to_string(status);
}

bool is_success(int status) { return status >= 200 && status < 300; }

std::string lower_ascii(std::string s) {
    // The cast matters: tolower is undefined for the negative values a signed char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// `version` and `minimum_version`: text, or a number taken as its text.
std::optional<Pep440Version> manifest_version(const json& manifest, const char* key) {
    // A missing member, a wrong type and text that is no version all give nothing, which the
    // caller reports as one error.
    const auto it = manifest.find(key);
    if (it == manifest.end()) return std::nullopt;
    if (it->is_string()) return Pep440Version::parse(it->get_ref<const std::string&>());
    // is_number() is false for binary nodes, so long integers are asked for separately. The number
    // 2 reads as "2" and 1.5 as "1.5"; 1e16 becomes "1e+16", which is no version.
    if (it->is_number() || it->is_binary()) return Pep440Version::parse(number_text(*it));
    return std::nullopt;
}

std::string text_member(const json& manifest, const char* key) {
    // A missing member and one of another type both read as empty text, so callers need not tell
    // them apart.
    const auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer, an integral number or decimal text; absent or negative is 0.
std::int64_t size_member(const json& manifest) {
    // The result 0 means that no size was stated, and download_update then skips its size checks.
    const auto it = manifest.find("size_bytes");
    if (it == manifest.end() || it->is_null()) return 0;
    std::int64_t value = 0;
    if (it->is_number_integer()) {
        // is_number_integer() also covers unsigned values. Without this test 9223372036854775808
        // would turn negative in the conversion and pass as "no size".
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw UpdateError(update_msg::MANIFEST_INVALID);
        value = it->get<std::int64_t>();
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        // 1024.0 is accepted and 1024.5 is not. The 9.0e18 bound lies below the 64-bit limit,
        // about 9.22e18, because converting a double outside the range is undefined.
        if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e18) throw UpdateError(update_msg::MANIFEST_INVALID);
        value = static_cast<std::int64_t>(d);
    } else if (it->is_string()) {
        const std::string text = trim_whitespace(it->get_ref<const std::string&>());
        const char* first = text.data();
        // from_chars takes a minus sign but not a plus, so "+10" is read from its second
        // character.
        if (!text.empty() && text.front() == '+') ++first;
        const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
        // The end must be reached: "10 MB" stops after "10" and is refused, as is a number too
        // large for 64 bits.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            throw UpdateError(update_msg::MANIFEST_INVALID);
    } else {
        throw UpdateError(update_msg::MANIFEST_INVALID);
    }
    return value > 0 ? value : 0;
}

// True and false as themselves; any other value counts as true when it is a
// non-zero number or a non-empty text, array or object.
bool truthy(const json& v) {
    // Text is judged by length alone, so the text "false" counts as true.
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::binary: return true;  // an integer beyond 64 bits
        default: return !v.empty();
    }
}

// The partial file of a download: deleted on every way out but success.
class PartialDownload {
public:
    explicit PartialDownload(fs::path path) : path_(std::move(path)) {
        // If this throws, the destructor does not run; nothing is open yet, so nothing is left to
        // clean up.
        file_ = open_file(path_, "wb");
        if (!file_) fail_local("não foi possível criar o arquivo " + path_utf8(path_));
    }
    ~PartialDownload() {
        // Closed before removal because Windows may refuse to delete an open file. The error code
        // is dropped since a destructor must not throw.
        if (file_) std::fclose(file_);
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartialDownload(const PartialDownload&) = delete;
    PartialDownload& operator=(const PartialDownload&) = delete;

    void write(const char* data, std::size_t n) {
        // Digest and count advance only after a complete write, so they describe the bytes handed
        // to the file.
        if (std::fwrite(data, 1, n, file_) != n) fail_local("não foi possível gravar o arquivo " + path_utf8(path_));
        digest_.update(data, n);
        count_ += static_cast<std::int64_t>(n);
    }
    // On disk before the rename, so a crash never leaves a short installer
    // under the final name.
    void close() {
        // Both calls run before either result is looked at, so a failed flush still closes the
        // file. fclose ends the handle even when it fails; clearing the pointer keeps the
        // destructor from closing it twice.
        const bool flushed = flush_to_disk(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) fail_local("não foi possível gravar o arquivo " + path_utf8(path_));
    }
    void move_to(const fs::path& destination) {
        std::error_code ec;
        // Replaces a file already at the destination. Call it after close(), once the contents
        // have been checked.
        fs::rename(path_, destination, ec);
        if (ec) {
            log()->warn("Renomear {} falhou: {}", path_utf8(path_), ec.message());
            fail_local("não foi possível gravar o arquivo " + path_utf8(destination));
        }
        // Set only after the rename worked; until then the destructor deletes the partial file.
        kept_ = true;
    }
    std::int64_t count() const { return count_; }
    std::string hex() { return digest_.hex(); }

    // Static, so that a folder failure can be reported before a PartialDownload exists.
    [[noreturn]] static void fail_local(const std::string& detail) {
        throw UpdateError(update_msg::DOWNLOAD_FAILED + detail);
    }

private:
    fs::path path_;
    std::FILE* file_ = nullptr;
    Sha256Digest digest_;
    std::int64_t count_ = 0;
    bool kept_ = false;
};

// Thrown inside the transfer once more bytes arrived than the manifest's size.
struct SizeExceeded {};

}  // namespace

UpdateSettings UpdateSettings::from_build() {
    UpdateSettings s;
    s.public_key = std::string(DISTRIBUTION_UPDATE_PUBLIC_KEY);
    s.running_version = std::string(APP_VERSION);
    // An unset variable and an empty one both leave ca_file at its default.
    if (const char* ca = std::getenv(std::string(UPDATE_CA_FILE_VARIABLE).c_str()); ca && *ca)
        s.ca_file = utf8_path(ca);
    return s;
}

// Returns a copy of the manifest alone, leaving behind whatever else the response holds. The
// signature is checked against the canonical form, so member order and white space in the response
// do not matter. Pass a tree from parse_json_exact: an ordinary parse turns very long integers
// into doubles, and the signed bytes would no longer match.
json verify_manifest(const json& response, std::string_view public_key) {
    if (!response.is_object()) throw UpdateError(update_msg::MANIFEST_INVALID);
    const auto manifest = response.find("manifest");
    if (manifest == response.end() || !manifest->is_object()) throw UpdateError(update_msg::MANIFEST_INVALID);
    // Tested before the signature is looked at, so a build without a key gets its own message.
    if (public_key.empty()) throw UpdateError(update_msg::NO_PUBLIC_KEY);
    const auto signature_member = response.find("signature");
    if (signature_member == response.end() || !signature_member->is_string())
        throw UpdateError(update_msg::SIGNATURE_INVALID);
    const auto key = decode_base64url(public_key);
    const auto signature = decode_base64url(signature_member->get_ref<const std::string&>());
    // The two presence tests come first because the later terms dereference both values. A
    // signature of the wrong length is turned down inside verify_ed25519.
    if (!key || !signature || key->size() != 32 || !verify_ed25519(*key, *signature, canonical_json(*manifest)))
        throw UpdateError(update_msg::SIGNATURE_INVALID);
    return *manifest;
}

UpdateInfo check_for_update(std::string_view server_url, const UpdateSettings& settings, CancelTokenPtr cancel) {
    std::string base(server_url);
    while (!base.empty() && base.back() == '/') base.pop_back();

    HttpSettings http;
    http.connect_timeout_seconds = static_cast<long>(settings.check_timeout.count());
    http.stall_seconds = static_cast<long>(settings.check_timeout.count());
    http.ca_file = settings.ca_file;
    http.cancel = std::move(cancel);
    CurlTransport transport(http);
    HttpRequest request;
    request.url = base + std::string(LATEST_PATH);
    request.headers = {{"Accept", "application/json"}};
    // A 3xx answer therefore comes back as it is and fails the status test below.
    request.follow_redirects = false;
    const HttpResponse response = transport.perform(request);
    if (response.error != TransportError::NONE)
        throw UpdateError(update_msg::CHECK_FAILED + transport_failure_text(response));
    if (!is_success(response.status))
        throw UpdateError(update_msg::CHECK_FAILED + status_failure_text(response.status));
    const auto body = parse_json_exact(response.body);
    if (!body) throw UpdateError(std::string(update_msg::CHECK_FAILED) + "a resposta não é JSON válido");

    // From here on values are read from this verified copy, not from the response body.
    const json manifest = verify_manifest(*body, settings.public_key);

    const auto version = manifest_version(manifest, "version");
    const auto minimum = manifest_version(manifest, "minimum_version");
    const auto running = Pep440Version::parse(settings.running_version);
    // The running version must parse too, since both comparisons below need it.
    if (!version || !minimum || !running) throw UpdateError(update_msg::VERSIONS_INVALID);

    UpdateInfo info;
    info.version = version->normalized();
    info.minimum_version = minimum->normalized();
    info.download_url = text_member(manifest, "download_url");
    info.sha256 = lower_ascii(text_member(manifest, "sha256"));
    // Version order, not text order: running "1.2" against "1.2.0" is equal, so nothing is
    // offered, while "1.10" is above "1.9".
    info.available = *version > *running;
    // Asked for only when there is something to download, so a manifest for the current version
    // may omit both. Only the digest's length is tested here; 64 characters that are not
    // hexadecimal simply fail the comparison after the download.
    if (info.available && (info.download_url.rfind("https://", 0) != 0 || info.sha256.size() != 64))
        throw UpdateError(update_msg::NO_HTTPS_OR_DIGEST);
    info.size_bytes = size_member(manifest);
    info.client_supported = !(*running < *minimum);
    const auto mandatory = manifest.find("mandatory");
    // A client below the minimum version makes the update mandatory whatever the flag says. With
    // minimum 2.0, running 1.9 is mandatory and running 2.0 depends on the flag.
    info.mandatory = (mandatory != manifest.end() && truthy(*mandatory)) || !info.client_supported;
    info.notes = text_member(manifest, "notes");
    info.published_at = text_member(manifest, "published_at");
    return info;
}

fs::path download_update(const UpdateInfo& info, const fs::path& destination, const UpdateSettings& settings,
                         const std::function<bool()>& cancelled) {
    if (!info.available) throw UpdateError(update_msg::NOT_AVAILABLE);
    // A bare file name has no parent, and create_directories would be given an empty path. A
    // folder that already exists is no error.
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) {
            log()->warn("Criar {} falhou: {}", path_utf8(destination.parent_path()), ec.message());
            PartialDownload::fail_local("não foi possível criar a pasta " + path_utf8(destination.parent_path()));
        }
    }
    // Kept beside the destination so that the rename stays on one volume and need not copy.
    fs::path part_path = destination;
    part_path += ".part";
    // Created before the request, so an unwritable folder fails without any network traffic. Each
    // later throw unwinds through this object, which deletes the file.
    PartialDownload part(part_path);

    HttpSettings http;
    http.connect_timeout_seconds = DOWNLOAD_CONNECT_SECONDS;
    http.stall_seconds = DOWNLOAD_READ_SECONDS;
    http.ca_file = settings.ca_file;
    CurlTransport transport(http);
    HttpRequest request;
    request.url = info.download_url;
    request.follow_redirects = true;
    // Links the two callbacks: the status sets it, and the sink writes only while it is true, so
    // error pages never reach the file or its digest.
    bool wanted = false;
    request.accept_body = [&](int status, const HttpHeaders&) {
        wanted = is_success(status);
        return true;  // an error page is read and dropped, never held whole
    };
    // libcurl hands over pieces of at most its 64 KiB buffer.
    request.body_sink = [&](const char* data, std::size_t n) {
        // Asked before the other tests, so that a long error page can be cancelled too.
        if (cancelled && cancelled()) throw OperationCancelled();
        if (!wanted || n == 0) return;
        // Tested before writing: with a stated size of 1000 and 900 bytes stored, a piece of 200
        // stops the transfer with nothing more written. A size of 0 sets no limit.
        if (info.size_bytes > 0 && part.count() + static_cast<std::int64_t>(n) > info.size_bytes) throw SizeExceeded{};
        part.write(data, n);
    };
    HttpResponse response;
    try {
        response = transport.perform(request);
    } catch (const SizeExceeded&) {
        throw UpdateError(update_msg::SIZE_MISMATCH);
    }
    if (response.error != TransportError::NONE)
        throw UpdateError(update_msg::DOWNLOAD_FAILED + transport_failure_text(response));
    if (!is_success(response.status))
        throw UpdateError(update_msg::DOWNLOAD_FAILED + status_failure_text(response.status));
    // Closing comes before the rename, and a failure to flush is reported before the contents are
    // judged.
    part.close();
    // The sink has already stopped files that are too long; this catches those that ended early.
    if (info.size_bytes != 0 && part.count() != info.size_bytes) throw UpdateError(update_msg::SIZE_MISMATCH);
    // Lowered again because the caller may have filled in the record itself, while hex() gives
    // lower case.
    if (part.hex() != lower_ascii(info.sha256)) throw UpdateError(update_msg::DIGEST_MISMATCH);
    part.move_to(destination);
    return destination;
}

std::string installer_file_name(const UpdateInfo& info) {
    std::string_view url = info.download_url;
    const auto scheme = url.find("://");
    // Drops scheme and host, so that a dot in the host name is not taken for an extension. A URL
    // without a path leaves nothing here and ends with ".exe".
    url = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const auto path_start = url.find('/');
    std::string_view path = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
    // Cut before decoding, so that an encoded "%3F" stays part of the name and does not start a
    // query.
    path = path.substr(0, path.find_first_of("?#"));
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Decodes "%2E" to "."; a percent sign without two hexadecimal digits after it is kept as
        // it stands.
        if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            decoded += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    // Searched after decoding, so "%2F" separates folders just as "/" does.
    const auto slash = decoded.rfind('/');
    const std::string extension = name_extension(slash == std::string::npos ? decoded : decoded.substr(slash + 1));
    // The extension comes from outside: only letters, digits, "-" and "_"
    // after the dot, so it can never add a folder or a stream to the name.
    const bool plain = extension.size() > 1 && std::all_of(extension.begin() + 1, extension.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    // Only the extension is taken from the URL. Version 2.0rc1 with ".msi" gives
    // "PelkDrive_2.0rc1.msi".
    return "PelkDrive_" + info.version + (plain ? extension : std::string(".exe"));
}

fs::path default_update_destination(const UpdateInfo& info) {
    // Only builds the path; download_update creates the folder if it is absent.
    return home_dir() / "Downloads" / utf8_path(installer_file_name(info));
}

std::string update_notice(const UpdateInfo& info) {
    return std::string(info.mandatory ? "Atualização obrigatória" : "Atualização disponível") + ": Pelk Drive " +
           info.version;
}

}  // namespace pelk
