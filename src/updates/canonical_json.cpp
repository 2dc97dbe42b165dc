/*
 * Reads JSON text into a value tree and writes such a tree back as one fixed sequence of bytes.
 * Parser events go to ExactBuilder, which grows the tree from the root down. Writing recurses over
 * the finished tree, appending to a single string, and hands each number to number_text. The two
 * halves share one convention: a binary node holds the digits of an integer that 64 bits cannot
 * hold, so builder and writer must change together.
 */
#include "updates/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace pelk {

using nlohmann::json;

namespace {

// Builds the value tree from parser events; differs from the library's own
// builder only in keeping integers beyond 64 bits exactly.
class ExactBuilder : public nlohmann::json_sax<json> {
public:
    // Stays null until the first value arrives. The stack may point at this member, so the builder
    // must not be moved during a parse.
    json root;
    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    // The parser also reports integers that overflow 64 bits here, with their source text in
    // `raw`. 18446744073709551616 has no point or exponent, so its 20 digits are stored as bytes;
    // 1.5 and 1e3 stay doubles.
    bool number_float(number_float_t v, const string_t& raw) override {
        if (raw.find_first_of(".eE") == string_t::npos)
            return put(json::binary(json::binary_t::container_type(raw.begin(), raw.end())));
        return put(v);
    }
    bool string(string_t& v) override { return put(v); }
    bool binary(binary_t& v) override { return put(json::binary(v)); }
    bool start_object(std::size_t) override { return open(json::object()); }
    // Held until the next value event, which uses it at once in place(). A nested object may then
    // overwrite it without harm.
    bool key(string_t& k) override {
        key_ = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse return false instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Stores a value in the innermost open container and returns its address in the tree. Those
    // addresses stay valid on the stack because a parent gets no new elements while its child is
    // open, so push_back cannot move an open container.
    json* place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // A repeated key keeps its last value.
        json& slot = parent[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    // Pushes the address of the stored container, not of the parameter, so later values land in
    // the tree itself.
    bool open(json v) {
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // Open containers, innermost last; empty means the next value becomes the root.
    std::vector<json*> stack_;
    std::string key_;
};

void write_string(std::string& out, const std::string& s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    // Unsigned, so UTF-8 bytes from 0x80 up do not fall below 0x20 and get escaped as control
    // characters.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void write_value(std::string& out, const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            std::vector<const std::string*> keys;
            keys.reserve(v.size());
            for (const auto& item : v.items()) keys.push_back(&item.key());
            // UTF-8 bytes compared unsigned sort in code point order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
                // With a signed char, the first byte of "é" (0xC3) would be negative and sort
                // before "z".
                return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                });
            });
            out += '{';
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i) out += ',';
                write_string(out, *keys[i]);
                out += ':';
                write_value(out, v.at(*keys[i]));
            }
            out += '}';
            break;
        }
        case json::value_t::array:
            out += '[';
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ',';
                write_value(out, v[i]);
            }
            out += ']';
            break;
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::null: out += "null"; break;
        // Takes the three number types and the binary nodes that hold long integers.
        default: out += number_text(v); break;
    }
}

}  // namespace

std::optional<json> parse_json_exact(std::string_view text) {
    ExactBuilder builder;
    // The last argument demands that the whole text be one value: "{} x" is refused.
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) return std::nullopt;
    return std::move(builder.root);
}

std::string shortest_double_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Shortest round-trip digits, in scientific form: "-1.5e-07".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // 64 bytes hold any result; the longest is 24 characters, as in "-1.2345678901234567e-308".
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string sign;
    if (!sci.empty() && sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    // atoi accepts the plus sign, so "+03" gives 3; the copy supplies the terminator it needs.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    if (exponent >= -4 && exponent <= 15) {
        std::string whole, fraction;
        if (exponent >= 0) {
            // 1234.5 arrives as "1.2345e+03": digits "12345", four of them whole, giving "1234.5".
            // 100 arrives as "1e+02" and is padded with two zeros to "100.0".
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                whole = digits + std::string(int_len - digits.size(), '0');
            } else {
                whole = digits.substr(0, int_len);
                fraction = digits.substr(int_len);
            }
        } else {
            whole = "0";
            // 0.00015 is "1.5e-04": three zeros go before "15".
            fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return sign + whole + "." + (fraction.empty() ? "0" : fraction);
    }
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string number_text(const json& v) {
    switch (v.type()) {
        case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case json::value_t::number_float: return shortest_double_text(v.get<double>());
        case json::value_t::binary: {
            const auto& bytes = v.get_binary();
            // The digits exactly as parsed, with a minus sign if there was one.
            return std::string(bytes.begin(), bytes.end());
        }
        default: return {};
    }
}

std::string canonical_json(const json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

}  // namespace pelk
