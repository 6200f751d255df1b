// Not part of the public API: finds the placeholders of a PostgreSQL statement text and
// rewrites the positional "?" form into the server's "$1..$n" form.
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
  Named,     // ":name", "@name" or "$name"; left as written until names can be bound
};

struct Placeholder {
  std::size_t begin = 0;  // byte offset in the text
  std::size_t end = 0;    // one past the last byte
  Kind kind = Kind::Question;
  int32_t number = 0;  // n of "$n"; 0 for the other kinds
};

// The placeholders of sql in text order. Quoted strings ('...' with '' inside, E'...' with
// backslash escapes, $tag$...$tag$), quoted identifiers, "--" and nested "/* */" comments
// are skipped; "::" is a cast and ":" inside "[...]" an array slice, never a name.
void scan(std::string_view sql, std::vector<Placeholder>& out);

// Replaces out with sql where the k-th "?" (1-based) reads "$k" and "??" reads "?"; every
// other byte is kept. Answers the number of parameters the text takes (the count of "?",
// or the highest n of "$n"), or -1 when the text mixes "?" and "$n".
int32_t rewrite(std::string_view sql, std::string& out);

}  // namespace dbframe::pg_placeholders
