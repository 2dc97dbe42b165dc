// pelk-release: what a distribution needs to publish signed updates. Makes
// the Ed25519 key pair, writes the manifest of an installer, signs it into
// the update service's response, checks a response as the program does, and
// serves one on 127.0.0.1 over HTTPS to try a build against.
//
// Exit codes: 0 success, 1 the command failed (its message on stderr),
// 2 a usage error.
#include <CLI/CLI.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "release/local_https_server.h"
#include "release/release_keys.h"
#include "updates/canonical_json.h"
#include "updates/updates.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode returns the bytes unchanged, which matters because installers and signed responses
// are served from this result.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler " + pelk::path_utf8(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turns an empty parse result into an exception that names the file, so callers always hold a
// parsed value.
json read_json(const fs::path& path) {
    auto value = pelk::parse_json_exact(read_text(path));
    if (!value) throw std::runtime_error("JSON inválido: " + pelk::path_utf8(path));
    return *value;
}

// A signal handler may portably write only a few kinds of object, this being one. It is global
// because a lambda used as a handler cannot capture.
volatile std::sig_atomic_t stop_requested = 0;

int serve_local(const fs::path& response_file, const std::vector<std::string>& files, const fs::path& tls_dir,
                int port) {
    // Read once, before any certificate is made, so an unreadable response fails early and later
    // edits to it need a restart. It is declared before the server and so outlives the route that
    // captures it by reference.
    const std::string response = read_text(response_file);
    pelk::release::LocalHttpsServer server(tls_dir);
    server.routes().Get("/api/v1/updates/latest", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(response, "application/json");
    });
    for (const auto& file : files) {
        const fs::path path = pelk::utf8_path(file);
        // Only the last path component reaches the URL: build/setup.bin is served as
        // /downloads/setup.bin.
        const std::string name = pelk::path_utf8(path.filename());
        // The path is captured by value because requests arrive after this loop iteration has
        // ended. The file is read anew on each request, so a rebuilt installer is picked up
        // without a restart.
        server.routes().Get("/downloads/" + name, [path](const httplib::Request&, httplib::Response& res) {
            res.set_content(read_text(path), "application/octet-stream");
        });
    }
    // Routes are registered before this call, and the addresses are printed after it because port
    // 0 becomes a real port only once bound.
    server.start(port);
    std::cout << "Serviço de atualização em " << server.base_url() << std::endl;
    std::cout << "Autoridade certificadora: " << pelk::path_utf8(server.ca_file()) << std::endl;
    for (const auto& file : files)
        std::cout << "Instalador: " << server.base_url() << "/downloads/"
                  << pelk::path_utf8(pelk::utf8_path(file).filename()) << std::endl;
    // The handlers only set the flag. Stopping the server joins a thread, which is not allowed in
    // a signal handler, so the loop below notices the flag within about 100 ms and the main thread
    // does it.
    std::signal(SIGINT, [](int) { stop_requested = 1; });
    std::signal(SIGTERM, [](int) { stop_requested = 1; });
    while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Pelk Drive — publicação de atualizações assinadas", "pelk-release"};
    // Exactly one subcommand is accepted, which is what lets four of them share file_arg without
    // overwriting one another's value.
    app.require_subcommand(1);
    std::string out, key, public_key, file_arg, tls_dir;
    pelk::release::ManifestFields fields;
    std::vector<std::string> files;
    int port = 0;

    // Options are bound to the local variables here but filled in only by app.parse(), so these
    // variables must outlive the parse.
    auto* keygen = app.add_subcommand("keygen", "Gera o par de chaves Ed25519; mostra a chave pública da build");
    keygen->add_option("--out", out, "Arquivo da chave privada (criado com modo 0600)")->required();
    auto* manifest = app.add_subcommand("manifest", "Escreve o manifesto de um instalador (SHA-256 e tamanho)");
    manifest->add_option("--version", fields.version, "Versão do instalador (PEP 440)")->required();
    manifest->add_option("--minimum-version", fields.minimum_version, "Versão mais antiga ainda aceita")->required();
    manifest->add_option("--url", fields.download_url, "Endereço HTTPS onde o instalador será publicado")->required();
    manifest->add_option("--installer", file_arg, "O arquivo do instalador")->required();
    manifest->add_flag("--mandatory", fields.mandatory, "Atualização obrigatória");
    manifest->add_option("--notes", fields.notes, "Notas da versão");
    manifest->add_option("--published-at", fields.published_at, "Data de publicação");
    auto* sign = app.add_subcommand("sign", "Assina um manifesto; mostra a resposta do serviço de atualização");
    sign->add_option("--key", key, "Arquivo da chave privada")->required();
    sign->add_option("MANIFEST", file_arg, "Manifesto JSON")->required();
    auto* verify = app.add_subcommand("verify", "Confere uma resposta como o programa faz");
    verify->add_option("--public-key", public_key, "Chave pública (base64url)")->required();
    verify->add_option("RESPONSE", file_arg, "Resposta JSON do serviço")->required();
    auto* serve = app.add_subcommand("serve-local", "Serve uma resposta e instaladores em https://127.0.0.1, para testes");
    serve->add_option("--response", file_arg, "Resposta assinada")->required();
    serve->add_option("--file", files, "Instalador servido em /downloads/NOME (pode repetir)");
    serve->add_option("--tls-dir", tls_dir, "Pasta onde criar a autoridade e o certificado descartáveis")->required();
    serve->add_option("--port", port, "Porta (0: uma livre)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for
        // help would end with the usage error code.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own return value is dropped in favour of the
        // single documented code for usage errors.
        app.exit(e);
        return 2;
    }

    try {
        // A subcommand converts to true when it was given on the command line.
        if (*keygen) {
            const auto pair = pelk::release::generate_key_pair();
            // The file is written before the public key is shown, so a failed write never leaves
            // the user with a public key whose private half was not saved.
            pelk::release::write_private_key(pelk::utf8_path(out), pair.private_pem);
            std::cout << pair.public_key << std::endl;
            return 0;
        }
        if (*manifest) {
            // Converted here instead of being bound as an option, so the path goes through
            // utf8_path like the other file arguments.
            fields.installer = pelk::utf8_path(file_arg);
            std::cout << pelk::release::make_manifest(fields).dump(2, ' ', false) << std::endl;
            return 0;
        }
        if (*sign) {
            const std::string pem = pelk::release::read_private_key(pelk::utf8_path(key));
            // No line end is added because signed_response() already finishes with one.
            std::cout << pelk::release::signed_response(pem, read_json(pelk::utf8_path(file_arg)));
            return 0;
        }
        if (*verify) {
            // The success line comes after this call, so an exception from it skips that line and
            // ends with code 1.
            const json manifest_json = pelk::verify_manifest(read_json(pelk::utf8_path(file_arg)), public_key);
            std::cout << "Assinatura válida." << std::endl << pelk::canonical_json(manifest_json) << std::endl;
            return 0;
        }
        if (*serve) return serve_local(pelk::utf8_path(file_arg), files, pelk::utf8_path(tls_dir), port);
    } catch (const std::exception& e) {
        // Errors go to stderr, which keeps them out of a manifest or response redirected from
        // stdout.
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 2;
}
