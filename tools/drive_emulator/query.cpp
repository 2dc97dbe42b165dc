/*
 * Turns a search string into a tree of QueryExpr nodes and supplies two helpers for working with
 * the result. parse_query first runs tokenize over the whole text, then hands the tokens to a
 * recursive-descent Parser whose rules lead from "or" through "and" and "not" down to single
 * terms. Field names and value types are checked during parsing, and a failure at either stage
 * comes back as a null pointer without a reason. Evaluation is left to evaluate_query in the
 * header, whose callback decides the single terms.
 */
#include "drive_emulator/query.h"

#include <cctype>
#include <set>

#include "drive_emulator/util.h"

namespace drive_emulator {
namespace {

// For a String, text holds the content without its quotes and with escapes resolved, so only the
// type tells a quoted 'and' from the keyword.
struct Token {
    enum class Type { Word, String, Op, LParen, RParen, LBrace, RBrace, End };
    Type type;
    std::string text;
};

// Returns false on a character that starts no token, an unclosed quote or a lone exclamation mark;
// out may then hold a partial list. On success the list ends with an End token, which the parser
// needs as its stopping point.
bool tokenize(const std::string& s, std::vector<Token>& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '(') {
            out.push_back({Token::Type::LParen, "("});
            ++i;
        } else if (c == ')') {
            out.push_back({Token::Type::RParen, ")"});
            ++i;
        } else if (c == '{') {
            out.push_back({Token::Type::LBrace, "{"});
            ++i;
        } else if (c == '}') {
            out.push_back({Token::Type::RBrace, "}"});
            ++i;
        } else if (c == '\'') {
            std::string v;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                // A backslash takes the next character as it stands, so 'it\'s' gives it's and \n
                // gives a plain n. At the very end of the text it has nothing to escape and fails.
                if (s[i] == '\\') {
                    if (i + 1 >= s.size()) return false;
                    v += s[i + 1];
                    i += 2;
                } else if (s[i] == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    v += s[i++];
                }
            }
            if (!closed) return false;
            out.push_back({Token::Type::String, v});
        } else if (c == '=' || c == '!' || c == '<' || c == '>') {
            std::string op(1, c);
            if (i + 1 < s.size() && s[i + 1] == '=') op += '=';
            if (op == "!") return false;
            out.push_back({Token::Type::Op, op});
            i += op.size();
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            // Hyphens and colons are not part of a word, so times have to be quoted: a bare
            // 2024-01-01 fails at its first hyphen.
            std::size_t start = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
            out.push_back({Token::Type::Word, s.substr(start, i - start)});
        } else {
            return false;
        }
    }
    out.push_back({Token::Type::End, ""});
    return true;
}

// These sets decide which operators and values term() accepts. Field names must match in case,
// unlike keywords, which is_word compares in lower case.
const std::set<std::string> STRING_FIELDS = {"name", "mimeType", "fullText"};
const std::set<std::string> BOOL_FIELDS = {"trashed", "starred", "sharedWithMe"};
const std::set<std::string> TIME_FIELDS = {"modifiedTime", "createdTime", "viewedByMeTime", "modifiedByMeTime",
                                           "sharedWithMeTime"};
const std::set<std::string> COLLECTIONS = {"parents", "owners", "writers", "readers"};

// Each rule returns null on failure and its caller passes that straight up. There is no
// backtracking: tokens taken before the failure are not put back.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::unique_ptr<QueryExpr> parse() {
        auto e = or_expr();
        if (!e || peek().type != Token::Type::End) return nullptr;
        return e;
    }

private:
    const Token& peek() const { return t_[p_]; }
    // The position stops at the final End token, so reading on returns End again and peek() stays
    // in range. The token list must not be empty, because size() - 1 would wrap around.
    const Token& take() { return t_[p_ < t_.size() - 1 ? p_++ : p_]; }
    bool is_word(const char* w) const {
        return peek().type == Token::Type::Word && to_lower(peek().text) == w;
    }

    // A lone operand is returned unwrapped, while "a and b and c" becomes one And node with three
    // kids. And and Or nodes therefore have at least two kids.
    std::unique_ptr<QueryExpr> join(QueryExpr::Kind kind, std::unique_ptr<QueryExpr> (Parser::*next)(),
                                    const char* word) {
        auto first = (this->*next)();
        if (!first) return nullptr;
        if (!is_word(word)) return first;
        auto e = std::make_unique<QueryExpr>();
        e->kind = kind;
        e->kids.push_back(std::move(first));
        while (is_word(word)) {
            take();
            auto k = (this->*next)();
            if (!k) return nullptr;
            e->kids.push_back(std::move(k));
        }
        return e;
    }
    std::unique_ptr<QueryExpr> or_expr() { return join(QueryExpr::Kind::Or, &Parser::and_expr, "or"); }
    std::unique_ptr<QueryExpr> and_expr() { return join(QueryExpr::Kind::And, &Parser::unary, "and"); }

    // "not" binds tighter than "and": "not a and b" means (not a) and b. A Not node gets exactly
    // one kid, which evaluate_query reads as kids[0] without checking.
    std::unique_ptr<QueryExpr> unary() {
        if (is_word("not")) {
            take();
            auto k = unary();
            if (!k) return nullptr;
            auto e = std::make_unique<QueryExpr>();
            e->kind = QueryExpr::Kind::Not;
            e->kids.push_back(std::move(k));
            return e;
        }
        // Parentheses steer the grouping but leave no node of their own in the tree.
        if (peek().type == Token::Type::LParen) {
            take();
            auto e = or_expr();
            if (!e || peek().type != Token::Type::RParen) return nullptr;
            take();
            return e;
        }
        return term();
    }

    std::unique_ptr<QueryExpr> term() {
        auto e = std::make_unique<QueryExpr>();
        QueryTerm& t = e->term;
        // A leading string can only start the "in" form, where the value stands to the left of the
        // field.
        if (peek().type == Token::Type::String) {
            t.value = take().text;
            if (!is_word("in")) return nullptr;
            take();
            if (peek().type != Token::Type::Word || !COLLECTIONS.count(peek().text)) return nullptr;
            t.field = take().text;
            t.op = "in";
            return e;
        }
        if (peek().type != Token::Type::Word) return nullptr;
        t.field = take().text;
        if (t.field == "appProperties" || t.field == "properties") {
            // properties has { key='k' and value='v' }
            if (!is_word("has")) return nullptr;
            take();
            t.op = "has";
            if (take().type != Token::Type::LBrace) return nullptr;
            if (!is_word("key")) return nullptr;
            take();
            // The type test comes first and short-circuits, so the token is taken only when it is
            // an operator.
            if (peek().type != Token::Type::Op || take().text != "=") return nullptr;
            if (peek().type != Token::Type::String) return nullptr;
            t.key = take().text;
            if (!is_word("and")) return nullptr;
            take();
            if (!is_word("value")) return nullptr;
            take();
            if (peek().type != Token::Type::Op || take().text != "=") return nullptr;
            if (peek().type != Token::Type::String) return nullptr;
            t.value = take().text;
            if (take().type != Token::Type::RBrace) return nullptr;
            return e;
        }
        // A bare sharedWithMe is stored as = true, so evaluators see one form. With an operator
        // after it, the term goes through the boolean branch below.
        if (t.field == "sharedWithMe" && peek().type != Token::Type::Op) {
            t.op = "=";
            t.value = "true";
            return e;
        }
        if (is_word("contains")) {
            take();
            t.op = "contains";
            if (t.field != "name" && t.field != "mimeType" && t.field != "fullText") return nullptr;
            if (peek().type != Token::Type::String) return nullptr;
            t.value = take().text;
            return e;
        }
        if (peek().type != Token::Type::Op) return nullptr;
        t.op = take().text;
        if (STRING_FIELDS.count(t.field)) {
            if (t.field == "fullText" || (t.op != "=" && t.op != "!=")) return nullptr;
            if (peek().type != Token::Type::String) return nullptr;
            t.value = take().text;
            return e;
        }
        if (BOOL_FIELDS.count(t.field)) {
            if (t.op != "=" && t.op != "!=") return nullptr;
            if (!is_word("true") && !is_word("false")) return nullptr;
            // Lower-casing means that TRUE and true reach the evaluator as the same value.
            t.value = to_lower(take().text);
            return e;
        }
        if (TIME_FIELDS.count(t.field)) {
            if (peek().type != Token::Type::String) return nullptr;
            t.value = take().text;
            // The time is parsed only to validate it; the term keeps the text, so an evaluator has
            // to parse it again.
            if (!parse_time(t.value)) return nullptr;
            return e;
        }
        return nullptr;
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
};

// Bytes from 0x80 up count as letters, so the inside of a word with UTF-8 characters is not taken
// for a word start. An underscore does not count, unlike in tokenize.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

}  // namespace

std::unique_ptr<QueryExpr> parse_query(const std::string& text) {
    std::vector<Token> tokens;
    if (!tokenize(text, tokens)) return nullptr;
    // Just the End token means empty or blank text, which is not a valid query.
    if (tokens.size() == 1) return nullptr;
    return Parser(std::move(tokens)).parse();
}

// A hit counts only at the start of the name or after a character that is not a word character. In
// "Annual report", "rep" matches but "port" does not, since an "e" precedes it. The search moves
// on by one after a rejected hit, because a later one may still qualify.
bool name_contains(const std::string& name, const std::string& value) {
    if (value.empty()) return true;
    auto n = to_lower(name);
    auto v = to_lower(value);
    for (std::size_t pos = n.find(v); pos != std::string::npos; pos = n.find(v, pos + 1)) {
        if (pos == 0 || !is_word_char(static_cast<unsigned char>(n[pos - 1]))) return true;
    }
    return false;
}

bool query_uses_field(const QueryExpr& e, const std::string& field) {
    if (e.kind == QueryExpr::Kind::Term) return e.term.field == field;
    for (const auto& k : e.kids)
        if (query_uses_field(*k, field)) return true;
    return false;
}

}  // namespace drive_emulator
