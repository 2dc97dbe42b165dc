#pragma once
// Signed updates: ask the distribution's update service for the latest
// manifest, verify its Ed25519 signature over the canonical form, compare
// versions, and download the installer with its size and SHA-256 checked.
// Nothing here installs anything.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"

namespace pelk {

// The texts of every failure; each is an UpdateError's whole message, or its
// start followed by the detail.
namespace update_msg {
inline constexpr const char* CHECK_FAILED = "Não foi possível consultar atualizações: ";
inline constexpr const char* MANIFEST_INVALID = "Manifesto de atualização inválido.";
inline constexpr const char* NO_PUBLIC_KEY = "A build não possui a chave pública de atualização.";
inline constexpr const char* SIGNATURE_INVALID = "Assinatura da atualização inválida.";
inline constexpr const char* VERSIONS_INVALID = "Versões inválidas no manifesto.";
inline constexpr const char* NO_HTTPS_OR_DIGEST = "Manifesto não possui URL HTTPS e SHA-256 válidos.";
inline constexpr const char* NOT_AVAILABLE = "Não existe atualização disponível.";
inline constexpr const char* DOWNLOAD_FAILED = "Falha ao baixar atualização: ";
inline constexpr const char* SIZE_MISMATCH = "Tamanho da atualização não corresponde ao manifesto.";
inline constexpr const char* DIGEST_MISMATCH = "SHA-256 da atualização não corresponde ao manifesto.";
}  // namespace update_msg

// The environment variable naming a PEM file of certificate authorities that
// the update service and the installer's address are checked against, in
// place of the system's. For local services with a certificate of their own
// (tests, trying a release); certificates are checked either way.
inline constexpr std::string_view UPDATE_CA_FILE_VARIABLE = "PELKDRIVE_UPDATE_CA_FILE";

struct UpdateInfo {
    std::string version;          // normalised
    std::string minimum_version;  // normalised
    std::string download_url;     // empty when absent
    std::string sha256;           // lower case; empty when absent
    std::int64_t size_bytes = 0;  // 0: no size given
    bool mandatory = false;
    std::string notes;
    std::string published_at;
    bool available = false;         // newer than the running version
    bool client_supported = true;   // the running version is not below minimum_version
};

// What a check and a download depend on besides the service's address.
struct UpdateSettings {
    std::string public_key;       // base64url Ed25519 key; the build's by default
    std::string running_version;  // the program's own version by default
    std::filesystem::path ca_file;  // empty: the system's authorities
    std::chrono::seconds check_timeout{15};

    // The build's key, the program's version and UPDATE_CA_FILE_VARIABLE.
    static UpdateSettings from_build();
};

// GET {server_url without trailing "/"}/api/v1/updates/latest, no redirects
// followed; the answer verified and read. Throws UpdateError; `cancel`, when
// given, ends the request in flight at once with OperationCancelled.
UpdateInfo check_for_update(std::string_view server_url, const UpdateSettings& settings = UpdateSettings::from_build(),
                            CancelTokenPtr cancel = nullptr);

// The response's `manifest` when `signature` verifies over its canonical form
// with `public_key`. Throws UpdateError.
nlohmann::json verify_manifest(const nlohmann::json& response, std::string_view public_key);

// Downloads the installer to `destination` through destination + ".part",
// streamed and hashed while written; size and digest checked before the one
// rename that replaces an existing file. On any failure the partial file is
// gone and the destination untouched. Returns the destination. Throws
// UpdateError. `cancelled`, read at every piece, stops the download with
// OperationCancelled, leaving the same nothing behind.
std::filesystem::path download_update(const UpdateInfo& info, const std::filesystem::path& destination,
                                      const UpdateSettings& settings = UpdateSettings::from_build(),
                                      const std::function<bool()>& cancelled = {});

// "PelkDrive_{version}{extension}", the extension taken from the last
// component of the percent-decoded path of the installer's address (from its
// last dot, when that dot is neither first nor last), ".exe" without one.
std::string installer_file_name(const UpdateInfo& info);

// The folder "Downloads" in the user's home folder, with installer_file_name.
std::filesystem::path default_update_destination(const UpdateInfo& info);

// "Atualização obrigatória: Pelk Drive {version}" for a mandatory update,
// "Atualização disponível: Pelk Drive {version}" otherwise.
std::string update_notice(const UpdateInfo& info);

}  // namespace pelk
