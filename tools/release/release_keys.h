#pragma once
// The distribution's side of signed updates: the Ed25519 key pair, manifests
// of installers, and signed service responses that the program verifies.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelk::release {

struct KeyPair {
    std::string private_pem;  // PKCS#8 PEM, unencrypted
    std::string public_key;   // 43 characters of base64url, no padding
};

KeyPair generate_key_pair();

// Writes the private key with mode 0600, refusing to replace an existing
// file (a lost signing key cannot be recovered). Throws std::runtime_error.
void write_private_key(const std::filesystem::path& path, const std::string& pem);
std::string read_private_key(const std::filesystem::path& path);

// The base64url public key of a PEM private key. Throws std::runtime_error
// when the PEM is not an Ed25519 private key.
std::string public_key_of(const std::string& private_pem);

// The service's response: {"manifest":…,"signature":…}, the manifest in its
// canonical form and the signature over exactly those bytes.
std::string signed_response(const std::string& private_pem, const nlohmann::json& manifest);

// A manifest for an installer file: its SHA-256 and size, the address it
// will be published at, and the versions.
struct ManifestFields {
    std::string version;
    std::string minimum_version;
    std::string download_url;
    std::filesystem::path installer;
    bool mandatory = false;
    std::string notes;
    std::string published_at;  // empty: left out
};
nlohmann::json make_manifest(const ManifestFields& fields);

}  // namespace pelk::release
