// about.get, permissions and the change log.
#include "conformance.h"

using namespace conformance;

namespace {

class About : public EmulatorTest {};

TEST_F(About, NeedsFieldsAndGivesQuotaAsStrings) {
    // The sizes add up to the figures checked below: 1000 live bytes plus 24 trashed ones make
    // 1024. Trashed bytes therefore count twice, in usageInDrive and again in usageInDriveTrash.
    drive->add_file("a.bin", std::string(1000, 'x'));
    drive->add_file("t.bin", std::string(24, 'x'), "root", trashed_item());
    // about.get has no default shape: without fields it is refused, which is why the other calls
    // in this test name what they want.
    auto missing = get("/drive/v3/about");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    auto j = get_json("/drive/v3/about", {{"fields", "user(displayName,emailAddress,photoLink),storageQuota"}});
    EXPECT_EQ(j["user"]["displayName"], "Ana Souza");
    EXPECT_EQ(j["user"]["emailAddress"], "ana@example.com");
    EXPECT_TRUE(j["user"].contains("photoLink"));
    // The mask named three subfields of user, so kind must stay out even though other replies
    // carry it by default.
    EXPECT_FALSE(j["user"].contains("kind"));
    // Byte counts travel as JSON strings, so comparing with a number would fail. This limit is 15
    // GiB: 15 * 1024^3 = 16106127360.
    EXPECT_EQ(j["storageQuota"]["limit"], "16106127360");
    EXPECT_EQ(j["storageQuota"]["usageInDrive"], "1024");
    EXPECT_EQ(j["storageQuota"]["usageInDriveTrash"], "24");
    EXPECT_EQ(j["storageQuota"]["usage"], "1024");
    EXPECT_FALSE(j.contains("kind"));
    auto formats = get_json("/drive/v3/about", {{"fields", "exportFormats"}});
    EXPECT_TRUE(formats["exportFormats"].contains(drive_emulator::DOCUMENT_MIME));
}

class UnlimitedAbout : public EmulatorTest {
protected:
    // options() has to be static because it runs to build the base's argument, before the base
    // exists. A non-static member could not be called at that point.
    UnlimitedAbout() : EmulatorTest(options()) {}
    static drive_emulator::Options options() {
        drive_emulator::Options o;
        // An empty quota_limit means no limit, which is different from a limit of zero.
        o.quota_limit.reset();
        return o;
    }
};

TEST_F(UnlimitedAbout, LimitIsAbsentForUnlimitedStorage) {
    auto j = get_json("/drive/v3/about", {{"fields", "storageQuota"}});
    // The key itself must be missing, not null or "0"; usage is still reported.
    EXPECT_FALSE(j["storageQuota"].contains("limit"));
    EXPECT_TRUE(j["storageQuota"].contains("usage"));
}

class Permissions : public EmulatorTest {};

// The default list shape leaves out addresses and inheritance details, so tests that look at them
// must send this mask.
const std::string FIELDS =
    "permissions(id,type,role,emailAddress,displayName,allowFileDiscovery,permissionDetails(inherited,inheritedFrom))";

TEST_F(Permissions, ListHasTheOwnerAndDefaultShape) {
    auto id = drive->add_file("a.txt", "x");
    auto j = get_json("/drive/v3/files/" + id + "/permissions");
    EXPECT_EQ(j["kind"], "drive#permissionList");
    ASSERT_EQ(j["permissions"].size(), 1u);
    const auto& p = j["permissions"][0];
    // Collecting the keys into a set and comparing it whole catches an extra key as well as a
    // missing one.
    std::set<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"kind", "id", "type", "role"}));
    EXPECT_EQ(p["role"], "owner");
}

TEST_F(Permissions, CreateAnyoneAndUserThenDelete) {
    auto id = drive->add_file("a.txt", "x");
    // The first braces after the path are query parameters, the second the JSON body of the new
    // permission.
    auto r = send("POST", "/drive/v3/files/" + id + "/permissions", {{"fields", "id,type,role,allowFileDiscovery"}},
                  {{"type", "anyone"}, {"role", "reader"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto anyone = body_json(r);
    EXPECT_EQ(anyone["type"], "anyone");
    EXPECT_EQ(anyone["role"], "reader");
    auto r2 = send("POST", "/drive/v3/files/" + id + "/permissions",
                   {{"fields", "id,type,role,emailAddress"}, {"sendNotificationEmail", "false"}},
                   {{"type", "user"}, {"role", "writer"}, {"emailAddress", "bruno@example.com"}});
    ASSERT_TRUE(r2);
    ASSERT_EQ(r2->status, 200) << r2->body;
    EXPECT_EQ(body_json(r2)["emailAddress"], "bruno@example.com");
    auto list = get_json("/drive/v3/files/" + id + "/permissions", {{"fields", FIELDS}});
    // Three entries: the owner's, which came with the file, and the two created above.
    EXPECT_EQ(list["permissions"].size(), 3u);
    // Nothing set shared directly; it follows from the permissions the file now has.
    EXPECT_EQ(get_json("/drive/v3/files/" + id, {{"fields", "shared"}})["shared"], true);
    auto del = send("DELETE", "/drive/v3/files/" + id + "/permissions/" + anyone["id"].get<std::string>());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_TRUE(del->body.empty());
    // Deleting is not idempotent: the ID is gone after the first call, so the same request now
    // finds nothing.
    auto again = send("DELETE", "/drive/v3/files/" + id + "/permissions/" + anyone["id"].get<std::string>());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
}

TEST_F(Permissions, CreateRulesTable) {
    auto id = drive->add_file("a.txt", "x");
    struct Case {
        Json body;
        std::map<std::string, std::string> params;
        int status;
    };
    // Each refused row breaks one rule: a notification setting for anyone, a user without an
    // address, no type, no role, an unknown role, a domain type without its domain, and
    // allowFileDiscovery on a user. Making someone an owner is well formed but not permitted this
    // way, hence 403 and not 400. The last row is the valid counterpart that shows the domain type
    // does work.
    std::vector<Case> cases = {
        {{{"type", "anyone"}, {"role", "reader"}}, {{"sendNotificationEmail", "false"}}, 400},
        {{{"type", "user"}, {"role", "reader"}}, {}, 400},
        {{{"role", "reader"}}, {}, 400},
        {{{"type", "anyone"}}, {}, 400},
        {{{"type", "anyone"}, {"role", "boss"}}, {}, 400},
        {{{"type", "domain"}, {"role", "reader"}}, {}, 400},
        {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "x@example.com"}, {"allowFileDiscovery", true}}, {}, 400},
        {{{"type", "user"}, {"role", "owner"}, {"emailAddress", "x@example.com"}}, {}, 403},
        {{{"type", "domain"}, {"role", "reader"}, {"domain", "example.com"}, {"allowFileDiscovery", false}}, {}, 200},
    };
    // The rows share one file. The only row that succeeds comes last, so no case runs against
    // permissions changed by an earlier one; keep that in mind when adding rows.
    for (const auto& c : cases) {
        auto r = send("POST", "/drive/v3/files/" + id + "/permissions", c.params, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body.dump();
    }
}

TEST_F(Permissions, InheritedFromAParentFolderWithDetails) {
    auto folder = drive->add_folder("Shared");
    // Only the folder is shared below. The child gets its entry through its parent, so sharing
    // after the child was made must still reach it.
    auto child = drive->add_file("c.txt", "x", folder);
    auto r = send("POST", "/drive/v3/files/" + folder + "/permissions", {},
                  {{"type", "user"}, {"role", "reader"}, {"emailAddress", "bruno@example.com"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto list = get_json("/drive/v3/files/" + child + "/permissions", {{"fields", FIELDS}});
    // Starts as null and stays so if no entry matches, which lets the assertion after the loop
    // stop the test before it indexes into nothing.
    Json inherited;
    for (const auto& p : list["permissions"])
        if (p.value("emailAddress", "") == "bruno@example.com") inherited = p;
    ASSERT_FALSE(inherited.is_null());
    EXPECT_EQ(inherited["permissionDetails"][0]["inherited"], true);
    EXPECT_EQ(inherited["permissionDetails"][0]["inheritedFrom"], folder);
    // An inherited permission can be seen on the child but not removed there, so the ID is found
    // yet the call is refused with 403, not 404.
    auto del = send("DELETE", "/drive/v3/files/" + child + "/permissions/" + inherited["id"].get<std::string>());
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 403);
}

// Shared steps for the change log tests: take a token with start(), act on the Drive, then read
// what happened with changes_since().
class Changes : public EmulatorTest {
protected:
    // The token marks a position in the log. Take it right before the actions under test, since
    // whatever was done earlier is left out of the result.
    std::string start() { return get_json("/drive/v3/changes/startPageToken")["startPageToken"]; }
    // All changes since `token`, every page; fills the new start token.
    std::vector<Json> changes_since(std::string token, std::string& new_start, const std::string& page_size = "1000") {
        std::vector<Json> out;
        // The bound keeps a server that hands out nextPageToken forever from hanging the test. If
        // it is reached, new_start is left untouched.
        for (int i = 0; i < 50; ++i) {
            auto j = get_json("/drive/v3/changes",
                              {{"pageToken", token},
                               {"pageSize", page_size},
                               {"includeRemoved", "true"},
                               {"fields", "nextPageToken,newStartPageToken,changes(changeType,removed,fileId,time,"
                                          "file(id,name,trashed,parents))"}});
            // On two booleans, "not equal" means exactly one is true: a page either leads to the
            // next or ends the list, never both or neither.
            EXPECT_NE(j.contains("nextPageToken"), j.contains("newStartPageToken"));
            for (const auto& c : j["changes"]) out.push_back(c);
            if (j.contains("newStartPageToken")) {
                new_start = j["newStartPageToken"];
                break;
            }
            // The next round asks again with this token; the other parameters stay the same.
            token = j["nextPageToken"];
        }
        return out;
    }
};

TEST_F(Changes, StartTokenShape) {
    auto r = get("/drive/v3/changes/startPageToken");
    ASSERT_TRUE(r);
    auto j = body_json(r);
    EXPECT_EQ(j["kind"], "drive#startPageToken");
    EXPECT_TRUE(j["startPageToken"].is_string());
}

TEST_F(Changes, OneEntryPerItemOldestFirstWithTrashAndRemoval) {
    auto token = start();
    auto a = drive->add_file("a.txt", "1");
    auto b = drive->add_file("b.txt", "2");
    // Six actions follow the token, two on each item, but the log gives an item one entry with its
    // latest state. So a shows its new name, b shows as trashed, and c, made and deleted in
    // between, appears only as removed.
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + a, {}, {{"name", "a2.txt"}})->status, 200);
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + b, {}, {{"trashed", true}})->status, 200);
    auto c = drive->add_file("c.txt", "3");
    ASSERT_EQ(send("DELETE", "/drive/v3/files/" + c)->status, 204);
    std::string next;
    auto list = changes_since(token, next);
    ASSERT_EQ(list.size(), 3u) << Json(list).dump();
    EXPECT_EQ(list[0]["fileId"], a);
    EXPECT_EQ(list[0]["file"]["name"], "a2.txt");
    EXPECT_EQ(list[0]["removed"], false);
    EXPECT_EQ(list[0]["changeType"], "file");
    EXPECT_EQ(list[1]["fileId"], b);
    EXPECT_EQ(list[1]["file"]["trashed"], true);
    EXPECT_EQ(list[2]["fileId"], c);
    EXPECT_EQ(list[2]["removed"], true);
    // A removed item has no metadata left to show; the ID is all a client gets.
    EXPECT_FALSE(list[2].contains("file"));
    // Nothing new since the new start token.
    std::string after;
    EXPECT_TRUE(changes_since(next, after).empty());
    // Reading an empty stretch does not move the position, so polling a quiet Drive returns the
    // same token.
    EXPECT_EQ(after, next);
}

TEST_F(Changes, PagesCarryNextPageTokenUntilTheLast) {
    auto token = start();
    for (int i = 0; i < 5; ++i) drive->add_file("f" + std::to_string(i), "");
    std::string next;
    // Five entries in pages of two take three requests, 2 + 2 + 1. The helper follows them and
    // checks each page's tokens on the way.
    EXPECT_EQ(changes_since(token, next, "2").size(), 5u);
    auto r = get("/drive/v3/changes");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto bad = get("/drive/v3/changes", {{"pageToken", "garbage"}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
}

TEST_F(Changes, TrashingAFolderChangesItsDescendants) {
    auto folder = drive->add_folder("F");
    auto child = drive->add_file("c.txt", "x", folder);
    // Taken after both items exist, so their creation is not in the list and any entry comes from
    // the trashing.
    auto token = start();
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + folder, {}, {{"trashed", true}})->status, 200);
    std::string next;
    auto list = changes_since(token, next);
    std::set<std::string> ids;
    for (const auto& c : list) {
        ids.insert(c["fileId"]);
        EXPECT_EQ(c["file"]["trashed"], true);
    }
    // The request named only the folder. The child must be logged too, because its trashed state
    // changed with its parent's.
    EXPECT_EQ(ids, (std::set<std::string>{folder, child}));
}

TEST_F(Changes, ATokenNeverHandedOutIsRefused) {
    auto token = start();
    drive->add_file("a.txt", "1");
    std::string next;
    // Called only for the new start token; the entries themselves do not matter here.
    changes_since(token, next);
    // Needed as a number to build one beyond it: if the token were 12, 19 would be tried.
    // std::stoll throws if tokens ever stop being numeric.
    const long long issued = std::stoll(next);
    // Tokens look like numbers, but only those handed out are accepted.
    for (const std::string& bad : {std::to_string(issued + 7), std::string("1"), std::string("-3")}) {
        auto r = get("/drive/v3/changes", {{"pageToken", bad}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
        EXPECT_EQ(body_json(r)["error"]["errors"][0]["reason"], "invalid") << bad;
    }
    // Every token handed out stays good (tokens never expire).
    auto old = get("/drive/v3/changes", {{"pageToken", token}});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 200);
    // A Drive emptied and started over does not know the tokens of before.
    drive->reset();
    // The request below carries an access token issued after the reset, so that the 400 is about
    // the page token and not about a sign-in from before.
    const auto fresh = drive->issue_tokens({drive_emulator::DRIVE_SCOPE}).access_token;
    auto gone = http.Get(("/drive/v3/changes?pageToken=" + next).c_str(),
                         httplib::Headers{{"Authorization", "Bearer " + fresh}});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 400);
}

TEST_F(Changes, MovesRestoresAndRemovalsAreRecordedAsGoogleSendsThem) {
    auto inside = drive->add_folder("Dentro");
    auto outside = drive->add_folder("Fora");
    auto file = drive->add_file("a.txt", "1", inside);
    auto doomed = drive->add_file("b.txt", "2", inside);
    // Trashed before the token is taken, so that the restore is what the log shows, not the
    // trashing.
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + inside, {}, {{"trashed", true}})->status, 200);
    auto token = start();
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + inside, {}, {{"trashed", false}})->status, 200);
    // A move is made of query parameters alone; the body is an empty object because no metadata
    // changes.
    ASSERT_EQ(send("PATCH", "/drive/v3/files/" + file, {{"addParents", outside}, {"removeParents", inside}}, Json::object())
                  ->status,
              200);
    ASSERT_EQ(send("DELETE", "/drive/v3/files/" + doomed)->status, 204);
    std::string next;
    // Order is not under test here, so the entries are looked up by ID. One entry per item means
    // that none overwrites another.
    std::map<std::string, Json> by_id;
    for (const auto& c : changes_since(token, next)) by_id[c["fileId"]] = c;
    // Must come before the lookups: operator[] on a std::map would quietly add a null entry for a
    // missing ID.
    ASSERT_TRUE(by_id.count(inside) && by_id.count(file) && by_id.count(doomed));
    EXPECT_EQ(by_id[inside]["file"]["trashed"], false);
    // The whole array is compared, so the old parent must be gone and not merely joined by the new
    // one.
    EXPECT_EQ(by_id[file]["file"]["parents"], Json::array({outside}));
    EXPECT_EQ(by_id[doomed]["removed"], true);
    EXPECT_FALSE(by_id[doomed].contains("file"));

    // Without includeRemoved the removal is left out; the rest stays.
    auto j = get_json("/drive/v3/changes", {{"pageToken", token}, {"includeRemoved", "false"},
                                            {"fields", "changes(fileId,removed)"}});
    std::set<std::string> ids;
    for (const auto& c : j["changes"]) ids.insert(c["fileId"]);
    EXPECT_FALSE(ids.count(doomed));
    EXPECT_TRUE(ids.count(file));
    // fields picks what each change carries.
    for (const auto& c : j["changes"]) EXPECT_EQ(c.size(), 2u) << c.dump();
    // The mask covers the top level as well: this one names only changes, so the token is left out
    // even on the last page.
    EXPECT_FALSE(j.contains("newStartPageToken"));
}

TEST_F(Changes, RestrictToMyDriveLeavesOutItemsOnlySharedWithMe) {
    auto token = start();
    drive_emulator::ItemOptions shared;
    // Another user owns the item and the signed-in user only holds a reader permission, which
    // makes it shared with them but not part of their My Drive.
    shared.owner = "bruno@example.com";
    shared.permissions = {{{"type", "user"}, {"role", "reader"}, {"emailAddress", "ana@example.com"}}};
    auto theirs = drive->add_file("de-bruno.txt", "b", "", shared);
    auto mine = drive->add_file("meu.txt", "m");
    // Both calls read from the same token, so the parameter is the only thing that can make their
    // results differ.
    auto ids_with = [&](const std::string& restrict) {
        auto j = get_json("/drive/v3/changes", {{"pageToken", token}, {"restrictToMyDrive", restrict}});
        std::set<std::string> ids;
        for (const auto& c : j["changes"]) ids.insert(c["fileId"]);
        return ids;
    };
    EXPECT_EQ(ids_with("false"), (std::set<std::string>{theirs, mine}));
    EXPECT_EQ(ids_with("true"), (std::set<std::string>{mine}));
}

}  // namespace
