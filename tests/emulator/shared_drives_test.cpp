// Shared drives: drives.create/list/get, items owned by their drive and
// reached only with supportsAllDrives, listings that need both all-drives
// flags, member roles that decide capabilities and rights, and the drive's
// own change log.
#include "conformance.h"

using namespace conformance;

namespace {

// The one parameter that most calls on shared drive items need, ready to be merged with others
// through with().
const std::map<std::string, std::string> ALL = {{"supportsAllDrives", "true"}};

// Merges two parameter sets. insert() keeps a key that is already there, so on a clash the value
// in params wins over the one in more. params is a copy, so constants such as ALL stay unchanged.
std::map<std::string, std::string> with(std::map<std::string, std::string> params,
                                        const std::map<std::string, std::string>& more) {
    params.insert(more.begin(), more.end());
    return params;
}

// Adds a listing helper to the common fixture; the tests compare plain names instead of whole
// replies.
class SharedDrives : public EmulatorTest {
protected:
    // Names of a listing's first page (every page is small here).
    std::vector<std::string> listed(const std::map<std::string, std::string>& params) {
        auto j = get_json("/drive/v3/files", with(params, {{"fields", "files(name)"}}));
        std::vector<std::string> out;
        // A reply without files counts as an empty list, so a missing key and an empty array look
        // the same to the callers.
        for (const auto& f : j.value("files", Json::array())) out.push_back(f["name"]);
        // Sorted so that the server's order does not matter. The order is by bytes, capitals
        // before small letters, so expected lists must be written as "Pasta", "da equipe.txt",
        // "meu.txt".
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(SharedDrives, CreateListAndGet) {
    auto created = send("POST", "/drive/v3/drives", {{"requestId", "req-1"}}, {{"name", "Equipe"}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    auto d = body_json(created);
    // Comparing the whole object proves there are no other keys. The ID is not known beforehand,
    // so it is taken from the reply itself and checked separately below.
    EXPECT_EQ(d, (Json{{"kind", "drive#drive"}, {"id", d["id"]}, {"name", "Equipe"}}));
    const std::string id = d["id"];
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(id.rfind("0A", 0), 0u) << id;

    // requestId identifies the attempt: sending it again is answered with a conflict instead of a
    // second drive of the same name. The list further down confirms that just one exists.
    auto repeat = send("POST", "/drive/v3/drives", {{"requestId", "req-1"}}, {{"name", "Equipe"}});
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, 409);
    EXPECT_EQ(reason_of(repeat), "duplicate");
    auto no_request_id = send("POST", "/drive/v3/drives", {}, {{"name", "Outra"}});
    ASSERT_TRUE(no_request_id);
    EXPECT_EQ(no_request_id->status, 400);
    EXPECT_EQ(reason_of(no_request_id), "required");

    // Only another user is a member of this drive, so it must be missing from the list and
    // unreachable by ID.
    auto foreign = drive->add_shared_drive("De outros", "", {{"bruno@example.com", "organizer"}});
    // The slash form of fields picks one subfield, so capabilities comes back with a single key
    // and the whole reply can be compared.
    auto list = get_json("/drive/v3/drives", {{"fields", "drives(id,name,capabilities/canManageMembers)"}});
    EXPECT_EQ(list, (Json{{"drives", {{{"id", id}, {"name", "Equipe"}, {"capabilities", {{"canManageMembers", true}}}}}}}));

    auto got = get_json("/drive/v3/drives/" + id, {{"fields", "id,name,hidden,createdTime"}});
    EXPECT_EQ(got["name"], "Equipe");
    EXPECT_EQ(got["hidden"], false);
    auto hidden_from_me = get("/drive/v3/drives/" + foreign);
    ASSERT_TRUE(hidden_from_me);
    // To someone who is not a member the drive does not seem to exist: 404, not 403.
    EXPECT_EQ(hidden_from_me->status, 404);
    EXPECT_EQ(reason_of(hidden_from_me), "notFound");
    EXPECT_EQ(body_json(hidden_from_me)["error"]["errors"][0]["location"], "driveId");

    // The drive's ID is also its root folder's.
    auto root = get_json("/drive/v3/files/" + id, with(ALL, {{"fields", "id,name,mimeType,driveId"}}));
    EXPECT_EQ(root, (Json{{"id", id}, {"name", "Equipe"}, {"mimeType", drive_emulator::FOLDER_MIME}, {"driveId", id}}));
}

TEST_F(SharedDrives, EveryCallOnASharedDriveItemNeedsSupportsAllDrives) {
    auto d = drive->add_shared_drive("Equipe");
    auto folder = drive->add_folder("Pasta", d);
    struct Case {
        std::string what, method, path;  // "{id}": a file of the shared folder, made for the case
        Json body;
        int ok;  // the status once the flag is sent
    };
    // Each row is one call with the status it gives once the flag is sent. Some paths already
    // carry a query of their own, and the flag is added to it. In the create, upload and move rows
    // the shared drive is only the destination, and that alone is enough to need the flag.
    const std::vector<Case> cases = {
        {"files.get", "GET", "/drive/v3/files/{id}", Json(), 200},
        {"files.get media", "GET", "/drive/v3/files/{id}?alt=media", Json(), 200},
        {"files.update", "PATCH", "/drive/v3/files/{id}", {{"name", "b.txt"}}, 200},
        {"files.update trash", "PATCH", "/drive/v3/files/{id}", {{"trashed", true}}, 200},
        {"files.copy", "POST", "/drive/v3/files/{id}/copy", Json::object(), 200},
        {"files.delete", "DELETE", "/drive/v3/files/{id}", Json(), 204},
        {"permissions.list", "GET", "/drive/v3/files/{id}/permissions", Json(), 200},
        {"files.create in it", "POST", "/drive/v3/files", {{"name", "n"}, {"parents", {folder}}}, 200},
        {"upload into it", "POST", "/upload/drive/v3/files?uploadType=resumable",
         {{"name", "u"}, {"parents", {folder}}}, 200},
        {"move into it", "PATCH", "/drive/v3/files/{mine}?removeParents=root&addParents=" + folder, Json::object(),
         200},
    };
    for (const auto& c : cases) {
        // Each pass makes its own files, so a rename, trashing or deletion in one cannot affect
        // the next.
        for (bool flag : {false, true}) {
            auto path = c.path;
            if (auto at = path.find("{id}"); at != std::string::npos)
                path.replace(at, 4, drive->add_file("a.txt", "conteúdo", folder));
            // This file starts in My Drive, so without the flag it is the new parent, not the
            // file, that cannot be found.
            if (auto at = path.find("{mine}"); at != std::string::npos)
                path.replace(at, 6, drive->add_file("m.txt", "x"));
            const std::map<std::string, std::string> param = {{"supportsAllDrives", flag ? "true" : "false"}};
            auto r = c.method == "GET" ? get(path, param) : send(c.method, path, param, c.body);
            ASSERT_TRUE(r) << c.what;
            // Without the flag the answer is 404 for each row, whatever the method: the item is
            // treated as absent, not as forbidden.
            EXPECT_EQ(r->status, flag ? c.ok : 404) << c.what << " " << r->body;
            if (!flag) {
                EXPECT_EQ(reason_of(r), "notFound") << c.what;
            }
        }
    }
    // files.export has no such parameter and reaches shared drives without it.
    auto doc = drive->add_native("Doc", drive_emulator::DOCUMENT_MIME, folder);
    auto exported = get("/drive/v3/files/" + doc + "/export", {{"mimeType", "application/pdf"}});
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->status, 200);
}

TEST_F(SharedDrives, ListingsShowSharedDriveItemsOnlyWithBothFlags) {
    auto d = drive->add_shared_drive("Equipe");
    auto folder = drive->add_folder("Pasta", d);
    drive->add_file("da equipe.txt", "x", folder);
    drive->add_file("meu.txt", "x");
    const std::string q = "'" + folder + "' in parents";
    const std::map<std::string, std::string> both = {{"supportsAllDrives", "true"},
                                                     {"includeItemsFromAllDrives", "true"}};
    // One flag alone, or none, is not an error here: the listing succeeds and is just empty, even
    // though the query names the folder.
    EXPECT_TRUE(listed({{"q", q}}).empty());
    EXPECT_TRUE(listed({{"q", q}, {"supportsAllDrives", "true"}}).empty());
    EXPECT_TRUE(listed({{"q", q}, {"includeItemsFromAllDrives", "true"}}).empty());
    EXPECT_EQ(listed(with(both, {{"q", q}})), std::vector<std::string>{"da equipe.txt"});
    // Without a parent: My Drive alone, or every drive with the flags; the drive's own log with corpora=drive.
    EXPECT_EQ(listed({{"q", "trashed = false"}}), std::vector<std::string>{"meu.txt"});
    EXPECT_EQ(listed(with(both, {{"q", "trashed = false"}})),
              (std::vector<std::string>{"Pasta", "da equipe.txt", "meu.txt"}));
    // The corpus is narrowed to one drive, so the file in My Drive drops out although both flags
    // are sent.
    EXPECT_EQ(listed(with(both, {{"corpora", "drive"}, {"driveId", d}})),
              (std::vector<std::string>{"Pasta", "da equipe.txt"}));
    // Being a member of a drive is not the same as having an item shared with you, so its files do
    // not match sharedWithMe.
    EXPECT_TRUE(listed(with(both, {{"q", "sharedWithMe"}})).empty());

    struct Refusal {
        std::map<std::string, std::string> params;
        int status;
        std::string reason;
    };
    // corpora=drive and driveId only work as a pair, and with both flags. The rows leave out the
    // flags, then corpora, then driveId; the last has everything but names a drive that does not
    // exist.
    for (const auto& c : std::vector<Refusal>{
             {{{"corpora", "drive"}, {"driveId", d}}, 403, "teamDriveItemsRequired"},
             {with(both, {{"driveId", d}}), 400, "invalid"},
             {with(both, {{"corpora", "drive"}}), 400, "invalid"},
             {with(both, {{"corpora", "drive"}, {"driveId", "0AnotADriveUk9PVA"}}), 404, "notFound"},
         }) {
        auto r = get("/drive/v3/files", c.params);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(reason_of(r), c.reason);
    }
}

TEST_F(SharedDrives, ItemsBelongToTheDriveAndMembersAreInheritedPermissions) {
    drive->add_user({"Bruno Lima", "bruno@example.com", "", ""});
    // The second argument is the signed-in user's own role, the third the other members with
    // theirs.
    auto d = drive->add_shared_drive("Equipe", "organizer", {{"bruno@example.com", "writer"}});
    auto id = drive->add_file("a.txt", "x", d);
    auto f = get_json("/drive/v3/files/" + id,
                      with(ALL, {{"fields", "driveId,teamDriveId,owners,ownedByMe,parents,permissions(emailAddress,role,permissionDetails)"}}));
    EXPECT_EQ(f["driveId"], d);
    EXPECT_EQ(f["teamDriveId"], d);
    EXPECT_FALSE(f.contains("owners")) << "the drive, not a person, owns its items";
    EXPECT_EQ(f["ownedByMe"], false);
    // A file at the top of the drive has the drive's ID as its parent, because that is also the ID
    // of the root folder.
    EXPECT_EQ(f["parents"], Json::array({d}));
    // Collecting address and role in a map lets one comparison check that both members, and nobody
    // else, show on the file.
    std::map<std::string, std::string> roles;
    for (const auto& p : f["permissions"]) {
        roles[p["emailAddress"]] = p["role"];
        EXPECT_EQ(p["permissionDetails"][0]["permissionType"], "member");
        EXPECT_EQ(p["permissionDetails"][0]["inherited"], true);
        // Nobody shared the file itself. Membership reaches it from the drive, so the source of
        // each permission is the drive's ID.
        EXPECT_EQ(p["permissionDetails"][0]["inheritedFrom"], d);
    }
    EXPECT_EQ(roles, (std::map<std::string, std::string>{{"ana@example.com", "organizer"}, {"bruno@example.com", "writer"}}));
    // Its bytes do not count against the user's own storage.
    EXPECT_EQ(get_json("/drive/v3/about", {{"fields", "storageQuota"}})["storageQuota"]["usageInDrive"], "0");
}

TEST_F(SharedDrives, MemberRoleDecidesCapabilitiesAndWhatTheCallsAllow) {
    struct Case {
        std::string role;
        bool edit, move, trash, remove;
    };
    // Each role loses something compared with the one above: fileOrganizer can still trash but not
    // delete for good, writer can only edit, and reader can do none of the four but may still
    // download.
    const std::vector<Case> cases = {
        {"organizer", true, true, true, true},
        {"fileOrganizer", true, true, true, false},
        {"writer", true, false, false, false},
        {"reader", false, false, false, false},
    };
    for (const auto& c : cases) {
        // The role is fixed when the drive is made, so each case gets a drive of its own.
        auto d = drive->add_shared_drive("Drive " + c.role, c.role);
        auto other = drive->add_folder("Outra", d);
        auto id = drive->add_file("a.txt", "x", d);
        auto caps = get_json("/drive/v3/files/" + id, with(ALL, {{"fields", "capabilities"}}))["capabilities"];
        EXPECT_EQ(caps["canEdit"], c.edit) << c.role;
        EXPECT_EQ(caps["canRename"], c.edit) << c.role;
        EXPECT_EQ(caps["canMoveItemWithinDrive"], c.move) << c.role;
        EXPECT_EQ(caps["canTrash"], c.trash) << c.role;
        EXPECT_EQ(caps["canDelete"], c.remove) << c.role;
        EXPECT_EQ(caps["canDownload"], true) << c.role;
        // What the capabilities say is what the calls do.
        auto status = [&](const std::string& method, const std::string& path, const Json& body) {
            auto r = send(method, path, ALL, body);
            return r ? r->status : 0;
        };
        EXPECT_EQ(status("PATCH", "/drive/v3/files/" + id, {{"name", "b.txt"}}), c.edit ? 200 : 403) << c.role;
        // The file lies at the top of the drive, so the parent to remove is the drive's own ID.
        EXPECT_EQ(status("PATCH", "/drive/v3/files/" + id + "?addParents=" + other + "&removeParents=" + d, Json::object()),
                  c.move ? 200 : 403)
            << c.role;
        EXPECT_EQ(status("PATCH", "/drive/v3/files/" + id, {{"trashed", true}}), c.trash ? 200 : 403) << c.role;
        // Has to stay last, as it destroys the file for an organizer. For the two upper roles the
        // file is already trashed by now, so this also shows that a trashed item can be deleted by
        // the one and not by the other.
        EXPECT_EQ(status("DELETE", "/drive/v3/files/" + id, Json()), c.remove ? 204 : 403) << c.role;
    }
}

TEST_F(SharedDrives, DriveLogCarriesItsItemsAndTheUsersLogOnlyWithTheFlags) {
    auto d = drive->add_shared_drive("Equipe");
    const std::map<std::string, std::string> both = {{"supportsAllDrives", "true"},
                                                     {"includeItemsFromAllDrives", "true"}};
    auto missing_flag = get("/drive/v3/changes/startPageToken", {{"driveId", d}});
    ASSERT_TRUE(missing_flag);
    EXPECT_EQ(missing_flag->status, 404);
    // There are two logs, one for the drive and one for the user, each with its own start token.
    // Both are taken before the files are made, so that the same actions can be read from either
    // side.
    auto start = get_json("/drive/v3/changes/startPageToken", with(ALL, {{"driveId", d}}))["startPageToken"];
    auto user_start = get_json("/drive/v3/changes/startPageToken", ALL)["startPageToken"];
    auto kept = drive->add_file("fica.txt", "x", d);
    auto gone = drive->add_file("sai.txt", "x", d);
    drive->add_file("meu.txt", "x");
    ASSERT_EQ(send("DELETE", "/drive/v3/files/" + gone, ALL)->status, 204);
    const std::string fields = "newStartPageToken,changes(changeType,removed,fileId,driveId,file(name,driveId))";

    auto log = get_json("/drive/v3/changes", with(both, {{"pageToken", start}, {"driveId", d}, {"fields", fields}}));
    // The file in My Drive is not in this log. The deleted one has a single entry, without file,
    // and its creation no longer shows.
    EXPECT_EQ(log["changes"], (Json::array({
                                  {{"changeType", "file"}, {"removed", false}, {"fileId", kept},
                                   {"file", {{"name", "fica.txt"}, {"driveId", d}}}},
                                  {{"changeType", "file"}, {"removed", true}, {"fileId", gone}},
                              })));
    EXPECT_TRUE(log.contains("newStartPageToken"));

    // Turns each change into one word to compare: the file's name, or for a removal, which has no
    // file, the change type followed by "removed".
    auto names_in = [&](const Json& list) {
        std::vector<std::string> out;
        for (const auto& c : list["changes"])
            out.push_back(c.contains("file") ? c["file"]["name"].get<std::string>()
                                             : c["changeType"].get<std::string>() + (c["removed"] ? " removed" : ""));
        return out;
    };
    auto plain = get_json("/drive/v3/changes", {{"pageToken", user_start}, {"fields", fields}});
    EXPECT_EQ(names_in(plain), std::vector<std::string>{"meu.txt"});
    auto everything = get_json("/drive/v3/changes", with(both, {{"pageToken", user_start}, {"fields", fields}}));
    // Entries are placed by an item's latest change. The deleted file was created before "meu.txt"
    // but deleted after it, so it comes last.
    EXPECT_EQ(names_in(everything), (std::vector<std::string>{"fica.txt", "meu.txt", "file removed"}));
    auto restricted = get_json("/drive/v3/changes",
                               with(both, {{"pageToken", user_start}, {"restrictToMyDrive", "true"}, {"fields", fields}}));
    // restrictToMyDrive wins over the two flags: the result is the same as without them.
    EXPECT_EQ(names_in(restricted), std::vector<std::string>{"meu.txt"});

    // A new drive shows in the user's log as a change of kind "drive".
    auto before = get_json("/drive/v3/changes/startPageToken", ALL)["startPageToken"];
    auto second = drive->add_shared_drive("Segunda");
    auto drives = get_json("/drive/v3/changes", with(both, {{"pageToken", before}, {"fields", "changes(changeType,driveId,drive(name))"}}));
    EXPECT_EQ(drives["changes"],
              (Json::array({{{"changeType", "drive"}, {"driveId", second}, {"drive", {{"name", "Segunda"}}}}})));
}

TEST_F(SharedDrives, SeedJsonBuildsDrivesWithMembersAndContent) {
    // The returned map goes from path to ID. A path starts with the drive's name and joins the
    // names below it with slashes, as in "Projetos/Docs/a.txt"; the drive's name alone gives the
    // drive's ID.
    auto ids = drive->seed_json(Json::parse(R"({
      "users": [{"displayName": "Bruno Lima", "emailAddress": "bruno@example.com"}],
      "drives": [
        {"name": "Projetos", "id": "0AFixedProjetosUk9PVA",
         "members": [{"emailAddress": "bruno@example.com", "role": "organizer"}],
         "files": [{"name": "Docs", "children": [{"name": "a.txt", "content": "oi"}]}]},
        {"name": "Leitura", "role": "reader", "files": [{"name": "b.txt", "content": "x"}]},
        {"name": "Alheio", "role": "", "members": [{"emailAddress": "bruno@example.com", "role": "organizer"}]}
      ]})"));
    // An ID given in the seed is kept as it is, so tests can refer to a drive by a known ID.
    EXPECT_EQ(ids["Projetos"], "0AFixedProjetosUk9PVA");
    auto a = get_json("/drive/v3/files/" + ids["Projetos/Docs/a.txt"], with(ALL, {{"fields", "driveId,parents"}}));
    EXPECT_EQ(a["driveId"], "0AFixedProjetosUk9PVA");
    // "children" is what makes an entry a folder, and the file inside has that folder, not the
    // drive, as its parent.
    EXPECT_EQ(a["parents"], Json::array({ids["Projetos/Docs"]}));
    auto b = get_json("/drive/v3/files/" + ids["Leitura/b.txt"], with(ALL, {{"fields", "capabilities(canEdit)"}}));
    EXPECT_EQ(b["capabilities"]["canEdit"], false);
    auto listed_drives = get_json("/drive/v3/drives", {{"fields", "drives(name)"}});
    // Drives are listed in the order of the seed. The third is left out because only another user
    // is a member of it.
    EXPECT_EQ(listed_drives["drives"], (Json::array({{{"name", "Projetos"}}, {{"name", "Leitura"}}})));
    // Seeding still returns the ID of a drive the user cannot see. Asking for its root folder
    // gives 404 even with the flag, so the refusal comes from membership.
    auto foreign = get("/drive/v3/files/" + ids["Alheio"], ALL);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
}

}  // namespace
