#pragma once
// An HTTPS server on 127.0.0.1 with a certificate from a throwaway
// certificate authority made at start, for trying updates locally and for
// tests. Clients trust it only by being given that authority's file
// (ca_file()); nothing turns certificate checks off.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace pelk::release {

// Writes ca.pem (the authority), server.pem and server.key (a certificate
// for 127.0.0.1 and localhost signed by it) into `directory`, created when
// missing. Throws std::runtime_error.
void make_local_certificates(const std::filesystem::path& directory);

class LocalHttpsServer {
public:
    // Makes the certificates in `directory`; routes are added through
    // routes() before start().
    explicit LocalHttpsServer(const std::filesystem::path& directory);
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    httplib::Server& routes() { return *server_; }
    // Listens on 127.0.0.1 (port 0: one the system picks). Throws
    // std::runtime_error when the port cannot be bound.
    void start(int port = 0);
    void stop();

    int port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_file() const { return directory_ / "ca.pem"; }

private:
    std::filesystem::path directory_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace pelk::release
