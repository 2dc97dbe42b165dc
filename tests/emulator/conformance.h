/*
 * Test base class and helpers that talk to a running emulator over HTTP and decode its replies.
 * The fixture starts the emulator first and points one client at its port. Requests made through
 * get and send get a bearer token and an encoded query on the way out, and the raw result comes
 * back, so a test can check status, headers and body. The JSON helpers turn a failed transfer into
 * a null value, which lets a caller record a failure and carry on.
 */
#pragma once
// Plain-HTTP access to an emulator for the conformance tests: no product
// code, only cpp-httplib, so the tests check the wire exactly.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/emulator_fixture.h"
#include "support/test_home.h"

namespace conformance {

using Json = nlohmann::json;

// Works on bytes, so multi-byte UTF-8 becomes one escape per byte: "é" gives %C3%A9 and a space
// %20. The unsigned char matters: a negative value would be invalid for isalnum and would index
// hex out of bounds.
inline std::string encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A path that already has a query is continued with '&'. The map sorts the keys and holds each one
// once, so the target is the same on every run.
inline std::string with_query(const std::string& path, const std::map<std::string, std::string>& params) {
    std::string out = path;
    char sep = path.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : params) {
        out += sep + encode(k) + "=" + encode(v);
        sep = '&';
    }
    return out;
}

// Malformed JSON yields a discarded value instead of an exception, so callers can test is_object
// or is_null.
inline Json body_json(const httplib::Result& r) {
    if (!r || r->body.empty()) return Json();
    return Json::parse(r->body, nullptr, false);
}

// The reason of a Drive error body, with a check of the envelope's shape.
inline std::string reason_of(const httplib::Result& r) {
    auto j = body_json(r);
    if (!j.is_object() || !j.contains("error")) return "<no error envelope>";
    const auto& e = j["error"];
    // r can be dereferenced here: a failed transfer gives null JSON, which the object check has
    // already turned away.
    EXPECT_EQ(e.value("code", 0), r->status);
    EXPECT_TRUE(e.contains("message"));
    if (!e.contains("errors") || e["errors"].empty()) return "<no errors[]>";
    EXPECT_TRUE(e["errors"][0].contains("message"));
    EXPECT_TRUE(e["errors"][0].contains("domain"));
    return e["errors"][0].value("reason", "<no reason>");
}

// Seed options, one setting at a time.
inline drive_emulator::ItemOptions trashed_item() {
    drive_emulator::ItemOptions o;
    o.trashed = true;
    return o;
}
inline drive_emulator::ItemOptions modified_at(const std::string& time) {
    drive_emulator::ItemOptions o;
    o.modified_time = time;
    return o;
}
inline drive_emulator::ItemOptions with_export_size(std::int64_t size) {
    drive_emulator::ItemOptions o;
    o.export_size = size;
    return o;
}
inline drive_emulator::ItemOptions abusive_item() {
    drive_emulator::ItemOptions o;
    o.abusive = true;
    return o;
}

class EmulatorTest : public ::testing::Test {
protected:
    explicit EmulatorTest(drive_emulator::Options options = {}) : drive(std::move(options)), http("127.0.0.1", drive.port()) {
        http.set_read_timeout(60);
    }

    httplib::Headers auth() { return {{"Authorization", "Bearer " + drive.access_token()}}; }

    httplib::Result get(const std::string& path, const std::map<std::string, std::string>& params = {},
                        httplib::Headers extra = {}) {
        auto h = auth();
        // Headers is a multimap, so extra adds to the Authorization entry and cannot replace it.
        h.insert(extra.begin(), extra.end());
        return http.Get(with_query(path, params).c_str(), h);
    }
    httplib::Result send(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& params = {}, const Json& body = Json(),
                         httplib::Headers extra = {}) {
        auto h = auth();
        h.insert(extra.begin(), extra.end());
        auto target = with_query(path, params);
        // A null body is sent as empty text; dumping it would send the word null.
        std::string text = body.is_null() ? std::string() : body.dump();
        const char* type = "application/json; charset=UTF-8";
        if (method == "POST") return http.Post(target.c_str(), h, text, type);
        if (method == "PATCH") return http.Patch(target.c_str(), h, text, type);
        if (method == "PUT") return http.Put(target.c_str(), h, text, type);
        return http.Delete(target.c_str(), h);
    }
    Json get_json(const std::string& path, const std::map<std::string, std::string>& params = {}) {
        auto r = get(path, params);
        EXPECT_TRUE(r);
        if (!r) return Json();
        EXPECT_EQ(r->status, 200) << r->body;
        return body_json(r);
    }
    // Names listed by files.list for a query, all pages.
    std::vector<std::string> names(const std::string& q, const std::string& order = "") {
        std::vector<std::string> out;
        std::map<std::string, std::string> p = {{"q", q}, {"fields", "nextPageToken,files(name)"}, {"pageSize", "1000"}};
        if (!order.empty()) p["orderBy"] = order;
        // The cap ends the loop even if the server keeps handing out page tokens.
        for (int i = 0; i < 100; ++i) {
            auto j = get_json("/drive/v3/files", p);
            for (const auto& f : j.value("files", Json::array())) out.push_back(f["name"]);
            if (!j.contains("nextPageToken")) break;
            p["pageToken"] = j["nextPageToken"];
        }
        return out;
    }

    // Members are built in this order and http needs drive.port(), so drive must stay declared
    // before http.
    pelk::testing::TestHome home;
    pelk::testing::EmulatorFixture drive;
    httplib::Client http;
};

}  // namespace conformance
