#pragma once
// The `fields` system parameter: parsing a selector such as
// "nextPageToken,files(id,owners(emailAddress))", checking it against the
// resource's schema, and cutting a full response down to it.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace drive_emulator {

struct FieldSelection {
    bool all = false;  // the whole value below this point
    std::map<std::string, FieldSelection> children;

    // nullopt with `bad` set to the offending part when the text is malformed
    // or names a field that `schema` (a resource name such as "FileList") lacks.
    static std::optional<FieldSelection> parse(const std::string& text, const std::string& schema,
                                               std::string& bad);
    nlohmann::json apply(const nlohmann::json& value) const;
};

}  // namespace drive_emulator
