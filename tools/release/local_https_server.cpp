/*
 * Creates a two-level certificate chain with OpenSSL and runs an HTTPS server on the loopback
 * address with it. The constructor writes the PEM files and the server then loads its certificate
 * and key from disk. start() binds on the caller's thread and serves from thread_, which stop(),
 * also run by the destructor, ends and joins. Constructing again in the same directory replaces
 * the files, so clients need the ca.pem of the latest run.
 */
#include "release/local_https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace pelk::release {

namespace {

// Owns both pointers, so a throw halfway through make() still frees what was allocated; OpenSSL's
// free functions accept null. Pass it by reference, since a copy would free the same objects
// twice.
struct Certificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Certificate() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void fail(const char* what) { throw std::runtime_error(std::string("Certificado local: ") + what); }

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    // The context supplies the certificates from which "hash" and "keyid:always" are computed. The
    // public key must therefore be set first, and the subject key identifier added before the
    // authority one, which a self-signed certificate reads from itself.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy (-1 appends it), so the local extension is still ours to free.
    if (!ext || X509_add_ext(cert, ext, -1) != 1) fail("extensão recusada");
    X509_EXTENSION_free(ext);
}

// A certificate for `name` with a new P-256 key, signed by `issuer` (itself
// when null).
void make(Certificate& out, const char* name, long serial, const Certificate* issuer, bool authority) {
    out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    out.cert = X509_new();
    if (!out.key || !out.cert) fail("sem memória");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
    // Starting an hour in the past tolerates a client clock that runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), 60L * 60 * 24 * 30);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* subject = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Pelk Drive (teste local)"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509* signer_cert = issuer ? issuer->cert : out.cert;
    // Copies the signer's name, so for the self-signed authority the subject entries must already
    // be in place.
    X509_set_issuer_name(out.cert, X509_get_subject_name(signer_cert));
    add_extension(out.cert, signer_cert, NID_subject_key_identifier, "hash");
    add_extension(out.cert, signer_cert, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        // pathlen:0 lets the authority sign server certificates but no further authorities.
        add_extension(out.cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(out.cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(out.cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(out.cert, signer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(out.cert, signer_cert, NID_ext_key_usage, "serverAuth");
        // base_url() uses the numeric address, which clients match against an IP entry; a DNS
        // entry alone would not cover it.
        add_extension(out.cert, signer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // Signing comes last because the signature covers every field set above. X509_sign returns the
    // signature's size, or 0 on failure.
    if (X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) == 0) fail("assinatura recusada");
}

// Writes the certificate when one is given, otherwise the key, so callers pass null for the other.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                         : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    char* data = nullptr;
    // The BIO keeps ownership of these bytes, so it is freed only after they are written.
    const long n = BIO_get_mem_data(bio, &data);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, n);
    BIO_free(bio);
    if (!ok || !out) fail("não foi possível gravar os arquivos");
}

}  // namespace

void make_local_certificates(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    Certificate authority, server;
    make(authority, "Autoridade local descartável", 1, nullptr, true);
    make(server, "127.0.0.1", 2, &authority, false);
    write_pem(directory / "ca.pem", authority.cert, nullptr);
    write_pem(directory / "server.pem", server.cert, nullptr);
    write_pem(directory / "server.key", nullptr, server.key);
    std::filesystem::permissions(directory / "server.key", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
}

LocalHttpsServer::LocalHttpsServer(const std::filesystem::path& directory) : directory_(directory) {
    make_local_certificates(directory_);
    server_ = std::make_unique<httplib::SSLServer>((directory_ / "server.pem").c_str(),
                                                   (directory_ / "server.key").c_str());
    if (!server_->is_valid()) throw std::runtime_error("Certificado local: o servidor não aceitou o certificado");
}

LocalHttpsServer::~LocalHttpsServer() { stop(); }

void LocalHttpsServer::start(int port) {
    // Both ways of binding give -1 on failure. With port 0 the system's choice, say 40213, is
    // stored, and base_url() is correct from then on.
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (port_ <= 0) throw std::runtime_error("Não foi possível abrir a porta " + std::to_string(port));
    // The port is already bound here, so a bind failure reaches the caller as an exception instead
    // of being lost in the thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it here.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LocalHttpsServer::stop() {
    // After a join the thread is no longer joinable, so an explicit stop() followed by the
    // destructor does the work once.
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

}  // namespace pelk::release
