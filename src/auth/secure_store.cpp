/*
 * Wraps data in the platform's per-user protection with a format tag in front, and keeps one JSON
 * object in such a file. Saving runs from JSON text through protect_bytes to an atomic write, and
 * loading takes the reverse path, with the tag deciding whether the application entropy is used.
 * The entropy is computed once and shared by both directions.
 */
#include "auth/secure_store.h"

#include <algorithm>
#include <system_error>


#include "core/crypto.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace pelk {
namespace {

constexpr const char* KEYRING_UNAVAILABLE =
    "O chaveiro do sistema está bloqueado ou indisponível agora; os dados protegidos foram mantidos. Desbloqueie o "
    "chaveiro e tente de novo.";

// Fixed for good: files protected with one text cannot be opened with another.
constexpr std::string_view ENTROPY_TEXT = "pelk-drive:protected-local-storage:1";
// Catches an accidental edit that changes the length; one that keeps it would still change the
// digest and lock existing files.
static_assert(ENTROPY_TEXT.size() == 36);

// The view points into a static array, so it stays valid after the return.
std::string_view entropy_view() {
    const auto& e = application_entropy();
    return {reinterpret_cast<const char*>(e.data()), e.size()};
}

bool has_tag(std::string_view blob) {
    // substr clamps, so a blob shorter than nine bytes simply compares unequal.
    return blob.substr(0, PROTECTED_FORMAT_TAG.size()) == PROTECTED_FORMAT_TAG;
}

}  // namespace

ProtectionUnavailable::ProtectionUnavailable() : PelkError(KEYRING_UNAVAILABLE) {}

const std::array<unsigned char, 32>& application_entropy() {
    static const std::array<unsigned char, 32> digest = [] {
        std::array<unsigned char, 32> d{};
        const std::string digest = sha256(ENTROPY_TEXT);
        // The copy is bounded by its source, so sha256 must return the raw 32 bytes; hex text
        // would overrun `d`.
        std::copy(digest.begin(), digest.end(), d.begin());
        return d;
    }();
    return digest;
}

std::string protect_bytes(std::string_view data, UserDataProtector& protector) {
    std::string out(PROTECTED_FORMAT_TAG);
    out += protector.protect(data, entropy_view());
    return out;
}

std::string unprotect_bytes(std::string_view blob, UserDataProtector& protector) {
    // The tag is stripped first because protect() never saw it. A tagged blob that fails to open
    // is not retried as the earlier format.
    if (has_tag(blob)) return protector.unprotect(blob.substr(PROTECTED_FORMAT_TAG.size()), entropy_view());
    return protector.unprotect(blob, {});
}

std::string protect_bytes(std::string_view data) {
    auto protector = make_user_protector();
    return protect_bytes(data, *protector);
}

std::string unprotect_bytes(std::string_view blob) {
    auto protector = make_user_protector();
    return unprotect_bytes(blob, *protector);
}

// --- SecureJsonStore -------------------------------------------------------

SecureJsonStore::SecureJsonStore(std::filesystem::path path, std::shared_ptr<UserDataProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

nlohmann::ordered_json SecureJsonStore::load() const {
    auto empty = nlohmann::ordered_json::object();
    try {
        std::error_code ec;
        // With `ec` a failed check does not throw; it counts as no file.
        if (!std::filesystem::exists(path_, ec)) return empty;
        const std::string raw = read_file_bytes(path_);
        const std::string plain = protector_ ? unprotect_bytes(raw, *protector_) : unprotect_bytes(raw);
        auto value = nlohmann::ordered_json::parse(plain);
        // Valid JSON of another kind, such as "[1]", falls through to the empty object.
        if (value.is_object()) return value;
    } catch (const std::exception&) {
        // Unreadable, not ours, damaged or not JSON: nothing usable is stored.
    }
    return empty;
}

void SecureJsonStore::save(const nlohmann::ordered_json& payload) const {
    // Serialising and protecting come before the write, so a failure in either leaves the old file
    // in place.
    const std::string text = payload.dump();
    const std::string blob = protector_ ? protect_bytes(text, *protector_) : protect_bytes(text);
    save_file_atomically(path_, blob);
}

void SecureJsonStore::clear() const {
    std::error_code ec;
    // For a missing file remove() returns false and leaves `ec` clear.
    std::filesystem::remove(path_, ec);
    if (ec) throw PelkError("Não foi possível remover o arquivo " + path_utf8(path_) + ".");
}

}  // namespace pelk
