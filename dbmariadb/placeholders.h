// Not part of the public API: finds the placeholders of a MariaDB statement text, rewrites
// the named forms into the server's "?", finds where the statements of a script end, and
// tells what a statement does to rows and to an open transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dbframe::my_placeholders {

// How the session reads string literals: with backslash escapes, unless the server's
// sql_mode holds NO_BACKSLASH_ESCAPES.
struct Dialect {
  bool backslashEscapes = true;
};

struct Placeholder {
  std::size_t begin = 0;  // byte offset in the text
  std::size_t end = 0;    // one past the last byte
  bool named = false;     // ":name", "@name" or "$name"; else "?"
};

// The placeholders of sql in text order. Skipped: '...' and "..." strings ('' and "" inside,
// and backslash escapes where the dialect has them), `...` identifiers, "-- " and "#"
// comments to the end of the line, and "/* */" comments; the text of an executable comment
// ("/*! ... */", "/*M! ... */") is read as statement text. ":=" is assignment, "@@name" a
// system variable, "@" before a quote a quoted user variable (@`total`), and "@" right after
// a name or a quote joins a user to a host ('app'@'localhost'): none of them is a name.
void scan(std::string_view sql, Dialect dialect, std::vector<Placeholder>& out);

// Replaces out with sql where each placeholder reads "?" and every other byte is kept.
// names receives one entry per parameter, in order of first appearance: the name as written
// (prefix included) or empty for a "?"; a name written twice is one parameter. markers
// receives, for each "?" of out in text order, the 0-based parameter it stands for.
// Answers the number of parameters.
int32_t rewrite(std::string_view sql, Dialect dialect, std::string& out,
                std::vector<std::string>& names, std::vector<int32_t>& markers);

// The statements of a script: the text split at each ";" outside strings, identifiers,
// comments and parentheses. Each piece is answered without its ";"; pieces holding only
// blanks and comments are left out.
void splitStatements(std::string_view sql, Dialect dialect, std::vector<std::string_view>& out);

// What a statement does, as far as its first words tell.
enum class Verb : uint8_t {
  Other,
  ChangesRows,        // INSERT, UPDATE, DELETE, REPLACE, LOAD DATA: the rows it counts are its own
  CommitsImplicitly,  // see commitsImplicitly
  EndsTransaction,    // COMMIT or ROLLBACK (not ROLLBACK TO SAVEPOINT): the program ends it
};
Verb verbOf(std::string_view sql);

// Whether the server ends an open transaction by committing it when it runs sql: data
// definition (CREATE, ALTER, DROP, RENAME, TRUNCATE, except of TEMPORARY tables), account
// statements, table maintenance, LOCK TABLES, and a BEGIN or START TRANSACTION of its own.
bool commitsImplicitly(std::string_view sql);

// Whether sql holds a statement after its first one (text after the first top-level ";"
// that is more than blanks and comments).
bool holdsSecondStatement(std::string_view sql, Dialect dialect);

}  // namespace dbframe::my_placeholders
