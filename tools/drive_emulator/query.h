#pragma once
// The subset of Drive's search language the emulator understands:
//   'ID' in parents, 'a@b' in owners|writers|readers, trashed = true,
//   name = | != | contains 'x', mimeType = | != | contains 'x', starred = b,
//   sharedWithMe [= b], modifiedTime|createdTime|... <op> 'RFC 3339',
//   fullText contains 'x', appProperties|properties has {key='k' and value='v'},
// combined with and, or, not and parentheses ("and" binds tighter than "or").
#include <memory>
#include <string>
#include <vector>

namespace drive_emulator {

struct QueryTerm {
    std::string field;   // "parents", "owners", "name", "trashed", "sharedWithMe", ...
    std::string op;      // "in", "=", "!=", "<", "<=", ">", ">=", "contains", "has"
    std::string value;   // string or "true"/"false"
    std::string key;     // for "has": the property key
};

struct QueryExpr {
    enum class Kind { And, Or, Not, Term };
    Kind kind = Kind::Term;
    std::vector<std::unique_ptr<QueryExpr>> kids;
    QueryTerm term;
};

// nullptr when the text is not a valid query.
std::unique_ptr<QueryExpr> parse_query(const std::string& text);

template <typename TermFn>
bool evaluate_query(const QueryExpr& e, const TermFn& term) {
    switch (e.kind) {
    case QueryExpr::Kind::And:
        for (const auto& k : e.kids)
            if (!evaluate_query(*k, term)) return false;
        return true;
    case QueryExpr::Kind::Or:
        for (const auto& k : e.kids)
            if (evaluate_query(*k, term)) return true;
        return false;
    case QueryExpr::Kind::Not:
        return !evaluate_query(*e.kids[0], term);
    case QueryExpr::Kind::Term:
        return term(e.term);
    }
    return false;
}

// Whether any term of the expression searches `field` (such as "fullText").
bool query_uses_field(const QueryExpr& e, const std::string& field);

// "contains" on names: case-insensitive prefix of the name or of one of its words.
bool name_contains(const std::string& name, const std::string& value);

}  // namespace drive_emulator
