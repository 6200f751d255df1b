// The PostgreSQL statement lexer: which "?" are placeholders, and that nothing else moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbpostgres/placeholders.h"

namespace dbframe::pg_placeholders {
namespace {

struct RewriteCase {
  const char* in;
  const char* out;
  int32_t count;
};

TEST(PgPlaceholders, RewritesOnlyRealPlaceholders) {
  const std::vector<RewriteCase> cases = {
      {"SELECT ?", "SELECT $1", 1},
      {"SELECT ?, ?,?", "SELECT $1, $2,$3", 3},
      {"SELECT '?', ?", "SELECT '?', $1", 1},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1", 1},
      {"SELECT e'\\\\', ?", "SELECT e'\\\\', $1", 1},
      {"SELECT '\\', ?", "SELECT '\\', $1", 1},  // standard strings: no backslash escape
      {"SELECT \"a?\"\"b\", ?", "SELECT \"a?\"\"b\", $1", 1},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"SELECT /* a /* nested ? */ still ? */ ?", "SELECT /* a /* nested ? */ still ? */ $1", 1},
      {"SELECT $$?$$, ?", "SELECT $$?$$, $1", 1},
      {"SELECT $fn$ it's ? $x$ $fn$, ?", "SELECT $fn$ it's ? $x$ $fn$, $1", 1},
      {"SELECT ?::int, x::text", "SELECT $1::int, x::text", 1},
      {"SELECT j ?? 'k', j ??| ?", "SELECT j ? 'k', j ?| $1", 1},
      {"SELECT $1, $2 + $1", "SELECT $1, $2 + $1", 2},
      {"SELECT $1, ?", "SELECT $1, $1", -1},
      {"SELECT $0, ?", "SELECT $0, $1", -1},
      {"SELECT a$b, ?", "SELECT a$b, $1", 1},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", 0},
      {"SELECT /* unterminated ?", "SELECT /* unterminated ?", 0},
      {"SELECT $t$ unterminated ?", "SELECT $t$ unterminated ?", 0},
      {"SELECT '\xC3\xA9?', \xC3\xA9, ?", "SELECT '\xC3\xA9?', \xC3\xA9, $1", 1},
      {"", "", 0},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    const int32_t count = rewrite(c.in, out);
    EXPECT_EQ(count, c.count);
    if (count >= 0) {
      EXPECT_EQ(out, c.out);
    }
  }
}

struct NamedCase {
  const char* in;
  std::vector<std::string> named;  // the named placeholders found, as written
};

TEST(PgPlaceholders, NamedFormsAreNeverCastsOrSlices) {
  const std::vector<NamedCase> cases = {
      {"SELECT :name", {":name"}},
      {"SELECT @id, $val", {"@id", "$val"}},
      {"SELECT x::int, y::text[]", {}},
      {"SELECT a[1:2], a[lo:hi], a[:n]", {}},
      {"SELECT ':no', \":no\", $$ :no $$ -- :no", {}},
      {"SELECT :a::int", {":a"}},
  };
  for (const NamedCase& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<Placeholder> found;
    scan(c.in, found);
    std::vector<std::string> named;
    for (const Placeholder& p : found) {
      if (p.kind == Kind::Named) named.emplace_back(std::string(c.in + p.begin, p.end - p.begin));
    }
    EXPECT_EQ(named, c.named);
  }
}

}  // namespace
}  // namespace dbframe::pg_placeholders
