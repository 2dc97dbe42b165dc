#pragma once
// The canonical JSON form that update signatures cover: no white space,
// object members sorted by key (Unicode code points) at every depth, the
// minimal string escapes with every other character as itself, integers in
// plain decimal, and other numbers as the shortest decimal that reads back
// to the same double.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelk {

// Parses JSON text. An integer too large for 64 bits is kept exactly, as its
// digits in a binary value, so that the canonical form writes it back
// unchanged; no JSON text produces a binary value otherwise. Nothing when
// the text is not JSON.
std::optional<nlohmann::json> parse_json_exact(std::string_view text);

// The canonical form of a parsed value, as UTF-8 bytes.
std::string canonical_json(const nlohmann::json& value);

// A double as the shortest text that reads back to it: positional with at
// least one digit after the point when the decimal exponent is from -4 to
// 15 ("2.0", "0.0001", "1000000000000000.0"), otherwise a mantissa and a
// signed exponent of at least two digits ("1e-05", "1.5e-07", "1e+16").
std::string shortest_double_text(double value);

// The text of a JSON number as the canonical form writes it.
std::string number_text(const nlohmann::json& number);

}  // namespace pelk
