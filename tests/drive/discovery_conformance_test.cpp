// Every request the program sends over a whole session — sign-in, sync
// passes with uploads, downloads, renames, trash and exports, and the cloud
// browser's operations with permissions — checked against Google's own
// description of the Drive API (its discovery document): verb and path of a
// method, each parameter one that the method defines with a value of its
// type, the shared-drive flags wherever the method takes them, and `fields`
// selectors that name fields of the method's response. One check over the
// emulator's request log, so a new call is covered by the same rules.
#include <gtest/gtest.h>

#if defined(PELK_HAVE_EMULATOR) && __has_include("support/emulator_fixture.h")

#include <cctype>
#include <fstream>
#include <set>

#include "database.h"
#include "drive/google_drive_client.h"
#include "runtime.h"
#include "support/emulator_fixture.h"
#include "support/test_home.h"
#include "sync/sync_engine.h"

namespace pelk {
namespace {

using Json = nlohmann::json;

// Undoes form encoding byte by byte: "a%20b+c" gives "a b c", and "%C3%B3" gives the two UTF-8
// bytes of one letter. A '%' without two characters after it is copied as it stands, while one
// followed by text with no leading hex digit makes std::stoi throw.
std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits on '&' and '=' before decoding, so an encoded "%26" or "%3D" stays inside its value.
// Order and repeated keys are kept, because check() has to see a parameter that was sent twice.
// Empty parts, as in "a=1&&b=2", are dropped.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < query.size()) {
        auto amp = query.find('&', pos);
        // The last part has no '&' after it. Taking the end of the string instead makes pos size +
        // 1 further down, which ends the loop.
        if (amp == std::string::npos) amp = query.size();
        auto part = query.substr(pos, amp - pos);
        // Only the first '=' splits, so "q=a=b" gives the value "a=b". A part without one becomes
        // a key with an empty value, since substr(0, npos) takes the whole part.
        auto eq = part.find('=');
        if (!part.empty()) out.emplace_back(decode(part.substr(0, eq)), eq == std::string::npos ? "" : decode(part.substr(eq + 1)));
        pos = amp + 1;
    }
    return out;
}

// Google's description of Drive v3 and the rules drawn from it.
class Discovery {
public:
    // Flattens the document into one list that match() can scan. A file that cannot be opened
    // reads as empty input, on which Json::parse throws, so a wrong path stops the test instead of
    // leaving no rules to check.
    explicit Discovery(const std::string& file) {
        std::ifstream in(file);
        doc_ = Json::parse(in);
        for (const auto& [resource, r] : doc_["resources"].items())
            for (const auto& [name, m] : r["methods"].items()) {
                // The document gives paths relative to the service, such as "files/{fileId}", so
                // the base is put in front. &m points at the method's node inside doc_, not at a
                // copy. A method that takes media gets a second entry with the same id and node
                // but its upload path, which the document already gives in full.
                methods_.push_back({m["id"], m["httpMethod"], "/drive/v3/" + m["path"].get<std::string>(), &m, false});
                if (m.contains("mediaUpload"))
                    methods_.push_back({m["id"], m["httpMethod"],
                                        m["mediaUpload"]["protocols"]["simple"]["path"].get<std::string>(), &m, true});
            }
    }

    // The faults of one request; empty when Google would take it as sent. `method_id` is what it matched.
    std::vector<std::string> check(const std::string& verb, const std::string& path, const std::string& query,
                                   std::string* method_id = nullptr) const {
        // Faults are gathered rather than returned at the first one, so one request can show
        // several. The exceptions are a session URI and an unmatched path, which return early.
        std::vector<std::string> faults;
        const auto params = query_pairs(query);
        const std::string what = verb + " " + path + "?" + query;
        // A session URI is told by its upload path together with upload_id. It is judged by the
        // short rules here and returns before match(), so the flags and fields asked of other
        // requests are not asked of it.
        if (path.rfind("/upload/", 0) == 0 && query.find("upload_id=") != std::string::npos) {
            // A resumable session's URI, used as the server gave it.
            if (verb != "PUT" && verb != "POST") faults.push_back(what + ": a session takes PUT");
            // The two names allowed are those of the session itself.
            // "uploadType=resumable&upload_id=xyz&fields=id" therefore gives one fault, for
            // fields.
            for (const auto& [k, v] : params)
                if (k != "uploadType" && k != "upload_id") faults.push_back(what + ": " + k + " on a session URI");
            if (method_id) *method_id = "upload session";
            return faults;
        }
        // Without a method there is no list of parameters to judge by, so the fault for an unknown
        // call is the sole one reported for it.
        const Method* m = match(verb, path);
        if (!m) return {what + ": no such method"};
        // The suffix keeps a metadata call apart from an upload under the same id, so the session
        // test can ask for "drive.files.create" and "drive.files.create (upload)" separately.
        if (method_id) *method_id = m->id + (m->upload ? " (upload)" : "");
        // One arm is a reference into the document and the other a new object, so the conditional
        // yields a temporary copy. Binding it to a const reference keeps it alive until the
        // function returns, which the pointers taken from it in the loop below rely on.
        const Json& defined = (*m->json).contains("parameters") ? (*m->json)["parameters"] : Json::object();
        std::set<std::string> seen;
        std::string fields;
        for (const auto& [k, v] : params) {
            // insert() reports false in `second` when the key was already there, which is how a
            // repeated parameter shows. The set is used again below for required parameters,
            // driveId and uploadType.
            if (!seen.insert(k).second) faults.push_back(what + ": " + k + " twice");
            // The method's own parameters come first, then those the document defines for every
            // method. contains() must be asked before [] because [] with a missing key on a const
            // Json is undefined behaviour.
            const Json* p = defined.contains(k) ? &defined[k] : doc_["parameters"].contains(k) ? &doc_["parameters"][k] : nullptr;
            if (!p) {
                faults.push_back(what + ": " + k + " is not a parameter of " + m->id);
                // An undefined parameter has no location or type to test, so the remaining checks,
                // which read through p, must be skipped.
                continue;
            }
            // A name such as fileId is defined for the method but has its place in the URL
            // template, so sending it in the query is a fault even with a good value.
            if ((*p)["location"] == "path") faults.push_back(what + ": " + k + " belongs in the path");
            if (auto bad = bad_value(*p, v); !bad.empty()) faults.push_back(what + ": " + k + "=" + v + " " + bad);
            if (k == "fields") fields = v;
        }
        // Only query parameters are looked for here. Required path parameters are already covered,
        // because match() refuses a path with an empty segment in their place. An export without
        // mimeType is caught by this loop.
        for (const auto& [k, p] : defined.items())
            if (p.value("required", false) && p["location"] == "query" && !seen.count(k))
                faults.push_back(what + ": " + k + " is required");
        // Shared-drive items answer 404 to calls that do not say they support them.
        // My Drive's own changes log is read without shared drives on purpose:
        // their items never belong to a folder synced in My Drive.
        const bool my_drive_changes = m->id == "drive.changes.list" && !seen.count("driveId");
        // The flag must be present with the value "true"; leaving it out and sending "false" are
        // the same fault. A method that does not define a flag is not asked for it, so
        // drive.about.get passes with neither.
        for (const std::string flag : {"supportsAllDrives", "includeItemsFromAllDrives"})
            if (defined.contains(flag) && !has(params, flag, "true") &&
                !(my_drive_changes && flag == "includeItemsFromAllDrives"))
                faults.push_back(what + ": " + flag + "=true missing");
        // Both sides are booleans, so the test fails in either direction: an upload path without
        // uploadType, or uploadType on an ordinary path. The message is chosen by which of the two
        // it is.
        if (m->upload != (seen.count("uploadType") > 0))
            faults.push_back(what + (m->upload ? ": an upload needs uploadType" : ": uploadType off the upload path"));
        // The selector is read against the method's response schema. A method that declares no
        // response, such as deleting a permission, has nothing to select from, so any fields value
        // on it is a fault.
        if (!fields.empty()) {
            if (!(*m->json).contains("response")) {
                faults.push_back(what + ": fields on a method without a response");
            } else if (auto bad = check_fields(fields, schema((*m->json)["response"])); !bad.empty()) {
                faults.push_back(what + ": fields " + bad);
            }
        }
        return faults;
    }

private:
    // One callable path of a method. `json` points into doc_, so an entry is good only as long as
    // that document lives unchanged; `upload` tells the media path from the plain one, since both
    // share id and json.
    struct Method {
        std::string id, verb, path;
        const Json* json;
        bool upload;
    };

    static bool has(const std::vector<std::pair<std::string, std::string>>& params, const std::string& k,
                    const std::string& v) {
        for (const auto& [key, value] : params)
            if (key == k && value == v) return true;
        return false;
    }

    // Starts at 1 to skip the leading slash: "/drive/v3/files" gives drive, v3, files. The loop
    // runs while pos <= size so that a trailing slash yields one more, empty segment, which
    // match() then refuses as a parameter's value.
    static std::vector<std::string> segments(const std::string& path) {
        std::vector<std::string> out;
        std::size_t pos = 1;
        while (pos <= path.size()) {
            auto slash = path.find('/', pos);
            if (slash == std::string::npos) slash = path.size();
            out.push_back(path.substr(pos, slash - pos));
            pos = slash + 1;
        }
        return out;
    }

    // The method whose verb and path template fit; literal segments win over {parameters}.
    const Method* match(const std::string& verb, const std::string& path) const {
        // Paths are compared segment by segment, so a {parameter} stands for exactly one segment.
        // For GET /drive/v3/files/generateIds, "files/{fileId}" scores 3 literals and
        // "files/generateIds" scores 4, so the second is chosen whatever the order in the
        // document.
        const auto have = segments(path);
        const Method* best = nullptr;
        // Starts below zero so that a template made of parameters alone could still be taken.
        int best_literals = -1;
        for (const auto& m : methods_) {
            if (m.verb != verb) continue;
            const auto want = segments(m.path);
            if (want.size() != have.size()) continue;
            int literals = 0;
            bool fits = true;
            for (std::size_t i = 0; i < want.size() && fits; ++i) {
                if (want[i].front() == '{') {
                    // An empty id does not fill a parameter, so "/drive/v3/files/" matches no
                    // method instead of passing as a files.get.
                    fits = !have[i].empty();
                } else {
                    fits = want[i] == have[i];
                    ++literals;
                }
            }
            // A strict comparison: between two templates with equally many literals, the one read
            // first from the document stays.
            if (fits && literals > best_literals) {
                best = &m;
                best_literals = literals;
            }
        }
        return best;
    }

    // Returns the end of a fault sentence, or an empty string for a good value. A parameter
    // without a type is taken as a string, which accepts anything.
    static std::string bad_value(const Json& p, const std::string& v) {
        const auto type = p.value("type", "string");
        // An enum settles the matter by itself, so the type tests below apply only to parameters
        // without one. This is what refuses alt=xml.
        if (p.contains("enum")) {
            for (const auto& e : p["enum"])
                if (e == v) return "";
            return "is not one of its values";
        }
        if (type == "boolean" && v != "true" && v != "false") return "is not a boolean";
        if (type == "integer") {
            // Accepting digits alone also guards the std::stoll calls that follow, which would
            // throw on text. It means a negative number is refused as "not an integer".
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return "is not an integer";
            // The document writes its limits as strings, hence the conversion on both sides. With
            // a minimum of "1", the value 0 is too small and 1 passes.
            if (p.contains("minimum") && std::stoll(v) < std::stoll(p["minimum"].get<std::string>())) return "is too small";
            if (p.contains("maximum") && std::stoll(v) > std::stoll(p["maximum"].get<std::string>())) return "is too big";
        }
        return "";
    }

    // A property's schema with references and arrays followed.
    const Json& schema(const Json& node) const {
        // Follows a reference to its named schema, and an array to the schema of its elements,
        // because a selector names element fields directly: files(id) selects id from each entry
        // of the files array. The result refers into the document, so nothing is copied.
        if (node.contains("$ref")) return doc_["schemas"][node["$ref"].get<std::string>()];
        if (node.value("type", "") == "array") return schema(node["items"]);
        return node;
    }

    // "a,b/c,d(e,f(g)),*" against an object schema; the first fault, or empty.
    std::string check_fields(const std::string& text, const Json& object) const {
        // selection() moves pos along and stops at the first character it has no use for. Text
        // left over is therefore a fault here: "id)" stops at 2 and reports the stray bracket.
        std::size_t pos = 0;
        auto bad = selection(text, pos, object);
        if (bad.empty() && pos != text.size()) bad = "cannot be read at \"" + text.substr(pos) + "\"";
        return bad;
    }
    std::string selection(const std::string& t, std::size_t& pos, const Json& object) const {
        // Reads one comma-separated list, calling itself for each bracket. For "files(id,name)" it
        // reads files, steps into the element schema, and the inner call reads id and name and
        // stops at ")", which the outer call consumes. pos is shared by reference, so both levels
        // go on from the same place.
        for (;;) {
            // Each item after a comma starts again from the enclosing object; in
            // "user/displayName,kind" the second name is looked up beside user, not inside it.
            const Json* node = &object;
            for (;;) {
                while (pos < t.size() && t[pos] == ' ') ++pos;
                const auto start = pos;
                while (pos < t.size() && (std::isalnum(static_cast<unsigned char>(t[pos])) || t[pos] == '*')) ++pos;
                const auto name = t.substr(start, pos - start);
                // Covers an empty item, as in "id,,name", as well as a trailing comma or slash.
                if (name.empty()) return "lacks a field name at \"" + t.substr(start) + "\"";
                // "*" leaves node where it is, since it selects the whole of the current object.
                // Other names must be a listed property, or else a key of a map: a schema with
                // additionalProperties accepts whatever name is given.
                if (name != "*") {
                    if (node->contains("properties") && (*node)["properties"].contains(name))
                        node = &schema((*node)["properties"][name]);
                    else if (node->contains("additionalProperties"))
                        node = &schema((*node)["additionalProperties"]);
                    else
                        return "names \"" + name + "\", which the response does not have";
                }
                if (pos < t.size() && t[pos] == '/') {
                    ++pos;
                    continue;
                }
                break;
            }
            // A bracket needs something with fields inside it. "name(first)" fails here because
            // name is a plain string.
            if (pos < t.size() && t[pos] == '(') {
                if (!node->contains("properties") && !node->contains("additionalProperties"))
                    return "selects inside a plain value";
                ++pos;
                if (auto bad = selection(t, pos, *node); !bad.empty()) return bad;
                if (pos >= t.size() || t[pos] != ')') return "misses a \")\"";
                ++pos;
            }
            if (pos < t.size() && t[pos] == ',') {
                ++pos;
                continue;
            }
            // Ending without a fault does not mean the text is used up. The caller decides whether
            // what stands at pos is the ")" it needs or the end of the text.
            return "";
        }
    }

    // methods_ holds pointers into this document, so it must not be changed after the constructor,
    // and a copied Discovery would still point into the one it was copied from.
    Json doc_;
    std::vector<Method> methods_;
};

// Parsed on the first call and shared by both tests. A function-local static is built in place and
// stays put, which keeps the pointers inside it good.
const Discovery& discovery() {
    static const Discovery d(PELK_DISCOVERY_FILE);
    return d;
}

// The check itself catches what it is there to catch.
TEST(DiscoveryCheck, FindsEachKindOfFault) {
    struct Case {
        std::string verb, path, query;
        std::string fault;  // a part of the one fault expected; empty: none
    };
    // Each faulty row breaks a single rule and meets the others. The second one sends
    // supportsAllDrives=true, for example, so that just the missing includeItemsFromAllDrives is
    // reported. The rows with an empty fault show that good requests pass.
    const std::vector<Case> cases = {
        {"GET", "/drive/v3/files", "q=x&fields=files(id,capabilities(canShare))&supportsAllDrives=true&includeItemsFromAllDrives=true", ""},
        {"GET", "/drive/v3/files", "q=x&supportsAllDrives=true", "includeItemsFromAllDrives=true missing"},
        {"GET", "/drive/v3/files/abc", "fields=id", "supportsAllDrives=true missing"},
        {"GET", "/drive/v3/files/abc", "alt=media&supportsAllDrives=true&acknowledgeAbuse=maybe", "is not a boolean"},
        {"GET", "/drive/v3/files/abc", "alt=xml&supportsAllDrives=true", "is not one of its values"},
        {"GET", "/drive/v3/files/abc", "supportsAllDrives=true&spaces=drive", "is not a parameter of drive.files.get"},
        {"GET", "/drive/v3/files/abc", "supportsAllDrives=true&fields=id,colour", "\"colour\""},
        {"GET", "/drive/v3/files/abc", "supportsAllDrives=true&fields=name(first)", "inside a plain value"},
        {"GET", "/drive/v3/files/abc/export", "", "mimeType is required"},
        {"GET", "/drive/v3/about", "fields=user(displayName),storageQuota/limit,exportFormats", ""},
        {"PUT", "/drive/v3/files/abc", "supportsAllDrives=true", "no such method"},
        {"POST", "/upload/drive/v3/files", "fields=id&supportsAllDrives=true", "an upload needs uploadType"},
        {"PUT", "/upload/drive/v3/files", "uploadType=resumable&upload_id=xyz", ""},
        {"PUT", "/upload/drive/v3/files", "uploadType=resumable&upload_id=xyz&fields=id", "fields on a session URI"},
        {"DELETE", "/drive/v3/files/a/permissions/b", "supportsAllDrives=true&fields=id", "without a response"},
    };
    for (const auto& c : cases) {
        const auto faults = discovery().check(c.verb, c.path, c.query);
        if (c.fault.empty()) {
            EXPECT_TRUE(faults.empty()) << c.path << "?" << c.query << ": " << (faults.empty() ? "" : faults[0]);
        } else {
            // Asserting exactly one fault also catches a rule that fires where it should not. It
            // has to be ASSERT, since faults[0] is read on the next line; the message has its own
            // test for an empty list for the same reason.
            ASSERT_EQ(faults.size(), 1u) << c.path << "?" << c.query << ": " << (faults.empty() ? "" : faults[0]);
            EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        }
    }
}

// A session as `make demo` plays it, and more: everything the program does with Drive.
TEST(DiscoveryCheck, EveryRequestOfAWholeSessionIsOneGoogleAccepts) {
    testing::TestHome home;
    testing::EmulatorFixture drive;
    // The second account is added before the seeding, which makes it the owner of an item shared
    // with the signed-in user.
    drive->add_user({"Bruno Lima", "bruno@example.com", "", ""});
    // The tree is chosen to lead to different calls: Google documents that have to be exported,
    // two files with the same name, a file present on both sides, and a folder owned by someone
    // else for the shared listing.
    drive->seed_json(Json::parse(R"({"files": [
      {"name": "PelkDrive", "children": [
        {"name": "Projetos", "children": [{"name": "plano.txt", "content": "Plano do Drive.\n"}]},
        {"name": "Relatório anual", "mimeType": "application/vnd.google-apps.document"},
        {"name": "Orçamento", "mimeType": "application/vnd.google-apps.spreadsheet"},
        {"name": "notas.txt", "content": "um"}, {"name": "notas.txt", "content": "dois"},
        {"name": "leia-me.txt", "content": "dos dois lados\n"}]},
      {"name": "De Bruno", "owner": "bruno@example.com",
       "permissions": [{"type": "user", "role": "reader", "emailAddress": "ana@example.com"}]}]})"));

    AppConfig config;
    config.credentials_path = home.path("credentials.json").string();
    drive.write_client_file(config.credentials_path);
    const auto root = home.path("Pelk Drive");
    config.local_root = root.string();
    config.remote_folder_name = "PelkDrive";
    config.propagate_deletes = true;
    // With pieces of 1 MiB, grande.bin goes up as 1048576 + 1048576 + 123 bytes, so its upload
    // session is used several times.
    config.chunk_size_mb = 1;
    testing::write_file(root / "Documentos/compras.txt", "Lista de compras\n");
    testing::write_file(root / "grande.bin", std::string(2 * 1048576 + 123, 'g'));  // three pieces
    // One database serves both passes. The second pass can recognise the edit, the rename and the
    // removal only by comparing with what the first recorded.
    Database db(home.path("state/pelk_drive.db"));

    // Sign-in in the browser, then passes as the user works.
    auto client = build_drive(config, false, true, {drive.browser(), nullptr});
    client->account_info();
    // Each pass gets a new engine over the same database and client. An error counted by a pass
    // fails the test, since a pass that gave up part-way would also send fewer requests to check.
    auto pass = [&] {
        SyncEngine engine(config, db, *client, nullptr, nullptr, PassOrigin::MANUAL);
        const auto r = engine.sync_once();
        EXPECT_EQ(r.errors, 0);
    };
    pass();
    const auto folder = client->ensure_root_folder("", "PelkDrive");
    // An edit, a rename and a removal on the local side and a rename on the Drive side all happen
    // between the passes, so the second pass has changes in both directions to carry.
    testing::write_file(root / "leia-me.txt", "editado no computador\n");
    std::filesystem::rename(root / "Documentos/compras.txt", root / "Documentos/mercado.txt");
    std::filesystem::remove(root / "grande.bin");
    const auto plan = *drive->find_path("PelkDrive/Projetos/plano.txt");
    client->rename_file(plan, "plano-2025.txt");
    pass();

    // The cloud browser's operations.
    const auto children = client->list_children(folder);
    client->search_files("notas", folder);
    // The quote and the backslash have to be escaped in the query text and then encoded in the
    // URL.
    client->search_files("It's a\\b", std::nullopt);
    client->list_shared_with_me();
    const auto made = client->create_folder("Nova pasta", folder);
    const auto copy = client->copy_file(plan, "cópia.txt", made["id"]);
    client->move_file(copy["id"], folder);
    client->get_file_details(plan);
    const auto link = client->create_permission(plan, {{"type", "anyone"}, {"role", "reader"}});
    client->create_permission(plan, {{"type", "user"}, {"role", "writer"}, {"emailAddress", "bruno@example.com"}}, true);
    client->list_permissions(plan);
    client->delete_permission(plan, link["id"]);
    client->trash_file(copy["id"]);
    client->list_trashed();
    client->restore_file(copy["id"]);
    const auto local_file = home.path("avulso.txt");
    testing::write_file(local_file, "enviado pela nuvem");
    const auto sent = client->upload_file(local_file, "avulso.txt", folder);
    client->update_file(sent["id"], local_file, "avulso-2.txt");
    // The list was read before the operations above and includes both Google documents, so this
    // loop causes exports as well as plain downloads.
    for (const auto& entry : children)
        if (!entry.is_folder) client->download_file(entry, home.path("baixados") / entry.name);

    std::set<std::string> methods;
    std::vector<std::string> faults;
    for (const auto& r : drive->requests()) {
        // The emulator's own control paths are not part of Drive and would match no method.
        if (r.path.rfind("/_emulator/", 0) == 0) continue;
        if (r.path == "/token" || r.path == "/o/oauth2/auth" || r.path == "/revoke") {
            // Google's OAuth endpoints, outside the Drive API.
            if ((r.path == "/o/oauth2/auth") != (r.method == "GET")) faults.push_back(r.method + " " + r.path);
            methods.insert(r.path);
            continue;
        }
        std::string id;
        for (auto& f : discovery().check(r.method, r.path, r.query, &id)) faults.push_back(std::move(f));
        methods.insert(id);
        // Metadata and content share the id drive.files.get, so a content request is noted under a
        // second name. Otherwise a metadata call alone would satisfy the list below.
        if (id == "drive.files.get" && r.query.find("alt=media") != std::string::npos) methods.insert("media download");
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " requests Google would not take as sent, first: "
                                << (faults.empty() ? "" : faults.front());
    // The run did reach every kind of call, so the check above covered them.
    for (const char* m : {"/o/oauth2/auth", "/token", "drive.about.get", "drive.files.list", "drive.files.get",
                          "media download", "drive.files.create", "drive.files.create (upload)",
                          "drive.files.update", "drive.files.update (upload)", "upload session", "drive.files.copy",
                          "drive.files.export", "drive.permissions.list", "drive.permissions.create",
                          "drive.permissions.delete"})
        EXPECT_TRUE(methods.count(m)) << m << " was never called";
}

}  // namespace
}  // namespace pelk

#endif
