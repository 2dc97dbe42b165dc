// The check and the download against a real HTTPS update service on
// 127.0.0.1, with a certificate from a throwaway authority that the client
// is given explicitly; manifests signed with a key pair made for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_token.h"
#include "core/errors.h"
#include "release/local_https_server.h"
#include "release/release_keys.h"
#include "support/expect_message.h"
#include "support/test_home.h"
#include "updates/signature.h"
#include "updates/updates.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelk {
namespace {

using testing::expect_failure;
using testing::read_file;
using testing::write_file;

// Runs the update check and the installer download against a local HTTPS server started afresh for
// each fixture test. A test sets the next answer with serve or serve_signed, then calls check, or
// hands download_update an UpdateInfo built by hand, and compares the result or the failure
// message. Server handlers run while the test thread goes on, so the answer they share is kept
// under a mutex. This text is the installer body; its distinct ending makes a cut-off file differ
// from a whole one, and its length of 300017 bytes feeds the size checks.
const std::string INSTALLER = std::string(300000, 'x') + "fim do instalador";

std::string sha256_of(const std::string& bytes) {
    Sha256Digest d;
    d.update(bytes.data(), bytes.size());
    return d.hex();
}

// Holds the server, the signing keys and the client settings for one test. The default state
// describes a client at 4.0.0 that trusts the server's certificate authority and the matching
// public key, so a test changes just the part it is about.
class UpdateServiceTest : public ::testing::Test {
protected:
    // Routes are registered before the server starts, and the settings are filled from the keys
    // and the server once both exist.
    void SetUp() override {
        keys_ = release::generate_key_pair();
        server_ = std::make_unique<release::LocalHttpsServer>(home_.path("tls"));
        auto& r = server_->routes();
        r.Get("/api/v1/updates/latest", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Any status other than 200 goes out without a body. The 3xx answers carry a Location,
            // so a client that followed it would end at /elsewhere, which has no route, and not
            // report the redirect itself.
            if (latest_status_ != 200) {
                res.status = latest_status_;
                if (latest_status_ / 100 == 3) res.set_header("Location", "/elsewhere");
                return;
            }
            res.set_content(latest_body_, "application/json");
        });
        r.Get("/downloads/PelkDrive.msi", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(INSTALLER, "application/octet-stream");
        });
        // An installer address may redirect, unlike the check address, where a 301 is reported as
        // a failure.
        r.Get("/go/installer", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/downloads/PelkDrive.msi", 302);
        });
        r.Get("/missing.msi", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        // A service that takes its time: answers when the test lets it go.
        r.Get("/slow/api/v1/updates/latest", [this](const httplib::Request&, httplib::Response& res) {
            // Waits at most 600 times 50 ms, about 30 seconds, so the handler ends even if
            // release_slow_ is never set.
            for (int i = 0; i < 600 && !release_slow_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.status = 503;
        });
        // Sends a third of the installer, then drops the connection.
        r.Get("/dropped.msi", [](const httplib::Request&, httplib::Response& res) {
            // The full length is announced, but the provider is good for one call. At offset 0 it
            // writes 300017 / 3 = 100005 bytes; the next call arrives at offset 100005 and returns
            // false, which ends the response short of the announced length.
            res.set_content_provider(INSTALLER.size(), "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset >= INSTALLER.size() / 3) return false;
                                         sink.write(INSTALLER.data(), INSTALLER.size() / 3);
                                         return true;
                                     });
        });
        server_->start();
        settings_.public_key = keys_.public_key;
        settings_.running_version = "4.0.0";
        settings_.ca_file = server_->ca_file();
    }

    // A manifest that passes the checks when version is a valid one. The minimum version equals
    // the running 4.0.0, so by default the client is still supported and the update is optional.
    json manifest(const std::string& version) const {
        return {{"version", version},
                {"minimum_version", "4.0.0"},
                {"download_url", server_->base_url() + "/downloads/PelkDrive.msi"},
                {"sha256", sha256_of(INSTALLER)},
                {"size_bytes", INSTALLER.size()},
                {"mandatory", false},
                {"notes", "Correções"}};
    }
    // Body and status change under one lock, so a request sees a matching pair. The default status
    // of 200 also clears a failure set by an earlier call.
    void serve(const std::string& body, int status = 200) {
        std::lock_guard lock(mutex_);
        latest_body_ = body;
        latest_status_ = status;
    }
    // Signs whatever it is given, valid or not, so a refusal afterwards comes from the content and
    // not from the signature.
    void serve_signed(const json& m) { serve(release::signed_response(keys_.private_pem, m)); }
    // base_url() has no trailing slash, since paths are appended to it with their own. The one
    // added here must not keep the request from reaching the registered route.
    UpdateInfo check() { return check_for_update(server_->base_url() + "/", settings_); }

    // Skips the check, so the download tests can use sizes, digests and addresses of their own
    // without signing a manifest. The size and digest are those of INSTALLER whatever the path
    // serves.
    UpdateInfo available_info(const std::string& path) const {
        UpdateInfo info;
        info.available = true;
        info.version = "4.1.0";
        info.download_url = server_->base_url() + path;
        info.sha256 = sha256_of(INSTALLER);
        info.size_bytes = static_cast<std::int64_t>(INSTALLER.size());
        return info;
    }
    // Directory order is unspecified, so callers compare the result with a list of one name, where
    // order cannot matter.
    std::vector<std::string> names_in(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }

    // Declared before server_, which keeps its files under this home, so the directory outlives
    // the server on destruction.
    testing::TestHome home_;
    release::KeyPair keys_;
    std::unique_ptr<release::LocalHttpsServer> server_;
    UpdateSettings settings_;
    // Guards latest_body_ and latest_status_, which the test thread writes and a server handler
    // reads.
    std::mutex mutex_;
    // Atomic because the slow handler polls it without taking the mutex.
    std::atomic<bool> release_slow_{false};
    std::string latest_body_;
    int latest_status_ = 200;
};

TEST_F(UpdateServiceTest, ManifestsAndWhatTheCheckMakesOfThem) {
    // edit changes a fresh copy of the default manifest before it is signed, and expect looks at
    // what the check returned.
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::function<void(const UpdateInfo&)> expect;
    };
    const std::vector<Case> cases = {
        {"same version: nothing to offer, address and digest not needed",
         [](json& m) {
             // Replaces the whole object, so the address, digest and size are gone too. With the
             // version equal to the running one, the check must accept that.
             m = {{"version", "4.0.0"}, {"minimum_version", "3.0"}};
         },
         [](const UpdateInfo& i) {
             EXPECT_FALSE(i.available);
             EXPECT_FALSE(i.mandatory);
             EXPECT_TRUE(i.download_url.empty());
             EXPECT_TRUE(i.client_supported);
         }},
        {"newer version, read and normalised",
         [](json& m) {
             // The prefix, the capitals and the hyphen are normalised away, giving "4.1.0rc1". A
             // candidate of 4.1.0 is still newer than 4.0.0.
             m["version"] = "v4.1.0-RC1";
             m["published_at"] = "2026-12-15T10:00:00Z";
         },
         [](const UpdateInfo& i) {
             EXPECT_TRUE(i.available);
             EXPECT_FALSE(i.mandatory);
             EXPECT_EQ(i.version, "4.1.0rc1");
             EXPECT_EQ(i.minimum_version, "4.0.0");
             EXPECT_EQ(i.size_bytes, static_cast<std::int64_t>(INSTALLER.size()));
             EXPECT_EQ(i.notes, "Correções");
             EXPECT_EQ(i.published_at, "2026-12-15T10:00:00Z");
         }},
        {"higher minimum version makes it mandatory",
         [](json& m) {
             m["version"] = "4.2";
             // The running 4.0.0 is now below the minimum, which makes the update mandatory
             // although the manifest's own flag is false.
             m["minimum_version"] = "4.1";
         },
         [](const UpdateInfo& i) {
             EXPECT_TRUE(i.mandatory);
             EXPECT_FALSE(i.client_supported);
         }},
        {"upper-case digest kept in lower case",
         [](json& m) {
             std::string upper = m["sha256"];
             // std::toupper is undefined for negative values other than EOF, and char may be
             // signed, hence the cast to unsigned char first.
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             m["version"] = "4.1";
             m["sha256"] = upper;
         },
         [](const UpdateInfo& i) { EXPECT_EQ(i.sha256, sha256_of(INSTALLER)); }},
        {"non-ASCII notes verify and are carried",
         [](json& m) {
             m["version"] = "4.1";
             m["notes"] = "Correções na sincronização — “aspas” e 日本語 😀";
         },
         [](const UpdateInfo& i) { EXPECT_EQ(i.notes, "Correções na sincronização — “aspas” e 日本語 😀"); }},
        {"a number as the version, a text size, mandatory as a non-empty text",
         [](json& m) {
             // These values have other JSON types than usual: the number 5 becomes the version
             // "5", the size text is read without its spaces as 2048, and a non-empty text counts
             // as true.
             m["version"] = 5;
             m["size_bytes"] = " 2048 ";
             m["mandatory"] = "sim";
         },
         [](const UpdateInfo& i) {
             EXPECT_EQ(i.version, "5");
             EXPECT_EQ(i.size_bytes, 2048);
             EXPECT_TRUE(i.mandatory);
         }},
        {"negative size means none; zero and empty values are not mandatory",
         [](json& m) {
             m["version"] = "4.0.1";
             // A size below zero becomes 0, the value download_update treats as no size to check.
             m["size_bytes"] = -5;
             m["mandatory"] = 0;
         },
         [](const UpdateInfo& i) {
             EXPECT_EQ(i.size_bytes, 0);
             EXPECT_FALSE(i.mandatory);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one edit does not carry over to the next.
        json m = manifest("4.1.0");
        c.edit(m);
        serve_signed(m);
        c.expect(check());
    }
}

TEST_F(UpdateServiceTest, ManifestsTheCheckRefuses) {
    const std::string https = server_->base_url() + "/downloads/PelkDrive.msi";
    // These manifests are correctly signed, so the messages come from the checks on their content.
    // The default version 4.1.0 is newer than the running one, which is what makes the HTTPS
    // address and the digest required.
    const std::vector<std::tuple<const char*, std::function<void(json&)>, const char*>> cases = {
        {"plain HTTP address for a newer version", [](json& m) { m["download_url"] = "http://127.0.0.1/x.msi"; },
         update_msg::NO_HTTPS_OR_DIGEST},
        {"newer version without address", [](json& m) { m.erase("download_url"); }, update_msg::NO_HTTPS_OR_DIGEST},
        {"digest one character short", [](json& m) { m["sha256"] = std::string(63, 'a'); },
         update_msg::NO_HTTPS_OR_DIGEST},
        {"missing minimum version", [](json& m) { m.erase("minimum_version"); }, update_msg::VERSIONS_INVALID},
        {"missing version", [](json& m) { m.erase("version"); }, update_msg::VERSIONS_INVALID},
        {"version that is not PEP 440", [](json& m) { m["version"] = "4.1-beta-final"; },
         update_msg::VERSIONS_INVALID},
        {"version of the wrong type", [](json& m) { m["version"] = json::array({4, 1}); },
         update_msg::VERSIONS_INVALID},
    };
    for (const auto& [name, edit, message] : cases) {
        SCOPED_TRACE(name);
        json m = manifest("4.1.0");
        edit(m);
        serve_signed(m);
        expect_failure([&] { check(); }, message);
    }
}

TEST_F(UpdateServiceTest, SignatureCoversEveryValueButNotTheOrderOfMembers) {
    const json m = manifest("4.1.0");
    // Kept as parsed JSON so that the loop below can copy it and alter one member at a time under
    // the same signature.
    const json signed_response = json::parse(release::signed_response(keys_.private_pem, m));
    const std::string signature = signed_response["signature"];

    // Members reordered, white space added, the padding written out.
    std::string reordered = "{ \"signature\" : \"" + signature + "==\",\n \"extra\": 1, \"manifest\": {";
    bool first = true;
    // nlohmann::json keeps object members sorted by key by default, so walking backwards writes
    // them in the opposite order to the one dump gives.
    for (auto it = m.crbegin(); it != m.crend(); ++it) {
        // The last argument of dump leaves non-ASCII text as UTF-8 instead of escaping it, so the
        // notes travel as raw bytes.
        reordered += (first ? "" : " ,\n  ") + json(it.key()).dump() + " : " + it.value().dump(-1, ' ', false);
        first = false;
    }
    reordered += "} }";
    serve(reordered);
    EXPECT_TRUE(check().available);

    for (const char* member : {"version", "sha256", "download_url", "notes", "size_bytes", "mandatory"}) {
        SCOPED_TRACE(member);
        json tampered = signed_response;
        // A reference into the copy, so the assignments below change tampered itself.
        auto& value = tampered["manifest"][member];
        // The new value keeps its JSON type, so a type check cannot be what refuses it. Even
        // "4.1.00", which is equal to "4.1.0" as a version, must break the signature.
        if (value.is_string()) value = value.get<std::string>() + "0";
        else if (value.is_boolean()) value = !value.get<bool>();
        else value = value.get<std::int64_t>() + 1;
        serve(tampered.dump());
        expect_failure([&] { check(); }, update_msg::SIGNATURE_INVALID);
    }
    json added = signed_response;
    // A member the signer never saw must fail too, even though all the signed values are
    // unchanged. The "extra" member accepted above stood outside the manifest.
    added["manifest"]["mandatory_reason"] = "x";
    serve(added.dump());
    expect_failure([&] { check(); }, update_msg::SIGNATURE_INVALID);
}

TEST_F(UpdateServiceTest, ResponsesThatCannotBeVerified) {
    const json good = json::parse(release::signed_response(keys_.private_pem, manifest("4.1.0")));
    const std::string other_key = release::generate_key_pair().public_key;
    // Pairs a response with the key to check it against, because some cases spoil the response and
    // others the key.
    struct Case {
        const char* name;
        json response;
        std::string key;
        const char* message;
    };
    json no_signature = good;
    no_signature.erase("signature");
    json bad_alphabet = good;
    // The plus sign belongs to the standard base64 alphabet but not to the URL-safe one. The
    // length stays the same, so the character is the fault being tried.
    bad_alphabet["signature"] = "+" + good["signature"].get<std::string>().substr(1);
    json manifest_text = good;
    // The same manifest as a JSON string holding its text, so the member is present but is not an
    // object.
    manifest_text["manifest"] = good["manifest"].dump();
    const std::vector<Case> cases = {
        {"response not an object", json::array({good}), keys_.public_key, update_msg::MANIFEST_INVALID},
        {"manifest not an object", manifest_text, keys_.public_key, update_msg::MANIFEST_INVALID},
        {"build without public key", good, "", update_msg::NO_PUBLIC_KEY},
        {"another key", good, other_key, update_msg::SIGNATURE_INVALID},
        {"key of the wrong length", good, keys_.public_key.substr(0, 40), update_msg::SIGNATURE_INVALID},
        {"key that does not decode", good, "!" + keys_.public_key.substr(1), update_msg::SIGNATURE_INVALID},
        {"no signature", no_signature, keys_.public_key, update_msg::SIGNATURE_INVALID},
        {"signature outside the URL-safe alphabet", bad_alphabet, keys_.public_key, update_msg::SIGNATURE_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls verify_manifest directly, without a request, so the network plays no part in these
        // failures.
        expect_failure([&] { verify_manifest(c.response, c.key); }, c.message);
    }
    // The unaltered response with the right key must pass; otherwise the cases above could fail
    // for a shared reason.
    EXPECT_EQ(verify_manifest(good, keys_.public_key), good["manifest"]);
}

TEST_F(UpdateServiceTest, ServiceFailuresNameTheirCause) {
    const std::string prefix = update_msg::CHECK_FAILED;
    serve("", 301);
    expect_failure([&] { check(); }, prefix + "redirecionamento não aceito (HTTP 301)");
    serve("", 503);
    expect_failure([&] { check(); }, prefix + "resposta HTTP 503");
    // Sent with status 200, so the check gets as far as parsing the body.
    serve("<html>manutenção</html>");
    expect_failure([&] { check(); }, prefix + "a resposta não é JSON válido");

    // Certificates are checked: without the test's authority the service is refused.
    serve_signed(manifest("4.1.0"));
    UpdateSettings system_trust = settings_;
    // With no CA file the throwaway authority is unknown. The manifest served is valid, which
    // leaves the certificate as the cause of the failure.
    system_trust.ca_file.clear();
    expect_failure([&] { check_for_update(server_->base_url(), system_trust); },
                   prefix + "o certificado do servidor não foi aceito");

    // The port is read while the server is still running, and the server is stopped last because
    // the steps above need it.
    const int closed_port = server_->port();
    server_->stop();
    expect_failure([&] { check_for_update("https://127.0.0.1:" + std::to_string(closed_port), settings_); },
                   prefix + "não foi possível conectar ao servidor");
}

// A quit during a check against a slow service ends the check at once,
// long before the service answers or the check's own time runs out.
TEST_F(UpdateServiceTest, ACancelEndsACheckInFlight) {
    UpdateSettings patient = settings_;
    // The limit of 60 seconds is longer than the slow handler's wait of about 30, so an end within
    // 15 seconds can come from neither and must be the cancel.
    patient.check_timeout = std::chrono::seconds(60);
    auto token = make_cancel_token();
    std::thread quit([token] {
        // The delay gives the request time to reach the server, so the cancel meets a check
        // already in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT: the test must go on to join the thread, since destroying a
    // joinable std::thread ends the program.
    EXPECT_THROW(check_for_update(server_->base_url() + "/slow", patient, token), OperationCancelled);
    const auto waited = std::chrono::steady_clock::now() - start;
    quit.join();
    // Lets the handler stop waiting, so the server need not sit out the rest of its 30 seconds
    // when the fixture is torn down.
    release_slow_ = true;
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(UpdateServiceTest, DownloadFollowsTheInstallersRedirectAndReplacesAnOldFile) {
    const fs::path dest = home_.path("Downloads/PelkDrive_4.1.0.msi");
    // An older file at the destination shows that a good download replaces it.
    write_file(dest, "instalador antigo");
    EXPECT_EQ(download_update(available_info("/go/installer"), dest, settings_), dest);
    EXPECT_EQ(read_file(dest), INSTALLER);
    // One name in the folder means that no temporary file was left beside the installer.
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"PelkDrive_4.1.0.msi"});
}

TEST_F(UpdateServiceTest, FailedDownloadsLeaveNoPartialFileAndTheDestinationUntouched) {
    const std::string prefix = update_msg::DOWNLOAD_FAILED;
    // message is a std::string here because some expected texts are joined from the prefix and a
    // cause.
    struct Case {
        const char* name;
        std::function<void(UpdateInfo&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"size differs", [](UpdateInfo& i) { i.size_bytes += 1; }, update_msg::SIZE_MISMATCH},
        {"more bytes than the size", [](UpdateInfo& i) { i.size_bytes -= 1; }, update_msg::SIZE_MISMATCH},
        {"digest differs, no size to check", [](UpdateInfo& i) {
             // A size of 0 turns the length check off; otherwise the digest would not clearly be
             // what decides. The bytes served are the right ones, so the wrong digest is what
             // fails.
             i.size_bytes = 0;
             i.sha256 = std::string(64, '0');
         }, update_msg::DIGEST_MISMATCH},
        {"connection dropped mid-body", [this](UpdateInfo& i) { i.download_url = server_->base_url() + "/dropped.msi"; },
         prefix + "a conexão foi interrompida"},
        {"not found", [this](UpdateInfo& i) { i.download_url = server_->base_url() + "/missing.msi"; },
         prefix + "resposta HTTP 404"},
        {"no update available", [](UpdateInfo& i) { i.available = false; }, update_msg::NOT_AVAILABLE},
    };
    const fs::path dest = home_.path("Downloads/PelkDrive_4.1.0.msi");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, so the comparison below does not rely on what an earlier
        // case left.
        write_file(dest, "instalador anterior");
        UpdateInfo info = available_info("/downloads/PelkDrive.msi");
        c.edit(info);
        expect_failure([&] { download_update(info, dest, settings_); }, c.message);
        EXPECT_EQ(read_file(dest), "instalador anterior");
        // The folder is listed as well as the file read, because a partial download under another
        // name would not change the destination.
        EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"PelkDrive_4.1.0.msi"});
    }
}

TEST_F(UpdateServiceTest, CancelledDownloadStopsAtTheNextPieceAndLeavesNothing) {
    const fs::path dest = home_.path("Downloads/PelkDrive_4.1.0.msi");
    write_file(dest, "instalador anterior");
    int pieces = 0;
    expect_failure([&] { download_update(available_info("/downloads/PelkDrive.msi"), dest, settings_,
                                         [&] { return ++pieces > 1; }); },
                   MSG_OPERATION_CANCELLED);
    // A count of 2 shows that the callback was not asked again once it had said to stop.
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(read_file(dest), "instalador anterior");
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"PelkDrive_4.1.0.msi"});
}

TEST_F(UpdateServiceTest, DownloadWithoutSizeIsDecidedByTheDigestAndCreatesTheFolder) {
    UpdateInfo info = available_info("/downloads/PelkDrive.msi");
    info.size_bytes = 0;
    info.sha256 = sha256_of(INSTALLER);
    // An UpdateInfo built by hand has not had its digest lowered by the check, so download_update
    // has to compare without regard to case.
    for (char& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This folder does not exist yet in the fresh home; the download must create it before it can
    // write there.
    const fs::path dest = home_.path("nova pasta/PelkDrive_4.1.0.exe");
    download_update(info, dest, settings_);
    EXPECT_EQ(read_file(dest), INSTALLER);
}

TEST(InstallerFileName, ExtensionFromTheDecodedPathOrExe) {
    // The extension comes from the last part of the path, after the query and fragment are cut off
    // and the escapes decoded. In the second row %2E becomes a dot and gives ".msi", while "1.zip"
    // and "a.b" are ignored. A name that is just ".msi" has no extension and falls back to ".exe",
    // and "x.tar.gz" keeps its last one. Since %2F decodes to a slash, the row ending in "b.msi"
    // yields ".msi" without its folders.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"https://h/d/PelkDrive-4.1.msi", "PelkDrive_4.1.msi"},
        {"https://h/d/pelk%20drive%2Emsi?x=1.zip#a.b", "PelkDrive_4.1.msi"},
        {"https://h/d/instalador", "PelkDrive_4.1.exe"},
        {"https://h/d.v2/instalador", "PelkDrive_4.1.exe"},
        {"https://h/d/.msi", "PelkDrive_4.1.exe"},
        {"https://h/d/instalador.", "PelkDrive_4.1.exe"},
        {"https://h", "PelkDrive_4.1.exe"},
        {"https://h/x.tar.gz", "PelkDrive_4.1.gz"},
        // Outside text never adds a folder or a stream to the saved name.
        {"https://h/a.b%5C..%5C..%5Cevil", "PelkDrive_4.1.exe"},
        {"https://h/a.exe:stream", "PelkDrive_4.1.exe"},
        {"https://h/a%2F..%2F..%2Fb.msi", "PelkDrive_4.1.msi"},
    };
    for (const auto& [url, name] : table) {
        SCOPED_TRACE(url);
        UpdateInfo info;
        info.version = "4.1";
        info.download_url = url;
        EXPECT_EQ(installer_file_name(info), name);
    }
}

}  // namespace
}  // namespace pelk
