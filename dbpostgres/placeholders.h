// Not part of the public API: finds the placeholders of a PostgreSQL statement text,
// rewrites the positional "?" and named forms into the server's "$1..$n" form, and finds
// where the statements of a script end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbframe::pg_placeholders {

enum class Kind {
  Question,  // "?": the next position
  Escaped,   // "??": a literal "?" (the jsonb operators)
  Numbered,  // "$n", already in the server's form
  Named,     // ":name", "@name" or "$name"
};

struct Placeholder {
  std::size_t begin = 0;  // byte offset in the text
  std::size_t end = 0;    // one past the last byte
  Kind kind = Kind::Question;
  int32_t number = 0;  // n of "$n"; 0 for the other kinds
};

// The placeholders of sql in text order. Quoted strings ('...' with '' inside, E'...' with
// backslash escapes, $tag$...$tag$), quoted identifiers, "--" and nested "/* */" comments
// are skipped; "::" is a cast and ":" inside "[...]" an array slice, never a name; "@"
// right after "<" or "@" is part of an operator ("<@", "@@"), never a name.
void scan(std::string_view sql, std::vector<Placeholder>& out);

// Replaces out with sql where each placeholder reads "$k": in text order, every "?" and
// every name not met before takes the next k (from 1), and a name met before takes its
// earlier k; "??" reads "?"; every other byte is kept. When names is not null it receives
// one entry per parameter: the name as written (prefix included) or empty for a "?".
// Answers the number of parameters the text takes (the count above, or the highest n of
// "$n"), or -1 when the text mixes "$n" with "?" or names.
int32_t rewrite(std::string_view sql, std::string& out, std::vector<std::string>* names = nullptr);

// What one pass over a statement's text finds: rewrite's answer, and how many statements
// the text holds as splitStatements counts them.
struct Shape {
  int32_t parameters = 0;     // as rewrite answers it (-1: "$n" mixed with "?" or names)
  int32_t statements = 0;     // 0, 1, or 2 for two or more
  bool placeholders = false;  // a placeholder of any kind ("??" and "$n" included)
};
// rewrite(sql, out, names) and the statements of sql, in one pass over the text.
Shape analyse(std::string_view sql, std::string& out, std::vector<std::string>* names);

// The statements of a script: the text split at each ";" outside strings, quoted
// identifiers, comments, dollar quotes and parentheses. Each piece is answered without its
// ";"; pieces holding only blanks and comments are left out.
void splitStatements(std::string_view sql, std::vector<std::string_view>& out);

// Whether sql is exactly one statement (as splitStatements counts them) with no placeholder
// of any kind: such a text may go to the server as a plain query, which runs it alone.
bool singleStatement(std::string_view sql);

// The first word of sql after blanks and comments, as written ("COMMIT" of "/* x */
// COMMIT;"); empty when sql begins with anything else.
std::string_view firstWord(std::string_view sql);

// Whether sql holds at most one statement (placeholders allowed): what the typed interface
// asks before it runs a text.
bool oneStatement(std::string_view sql);

}  // namespace dbframe::pg_placeholders
