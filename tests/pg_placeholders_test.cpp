// The PostgreSQL statement lexer: which "?" are placeholders, and that nothing else moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbpostgres/placeholders.h"

namespace dbframe::pg_placeholders {
namespace {

// Table-driven checks of a lexer that has to tell placeholders and semicolons from the same
// characters inside strings, quoted identifiers, comments, dollar quotes, casts and array slices.
// Each test lists SQL texts with expected answers and runs one entry point over them: rewrite,
// scan, splitStatements or singleStatement. The last test has no expected values of its own; it
// holds analyse against the separate functions, so it is only as strong as the tables before it.
// The rows share no state, since the outputs are built anew for each one.
struct RewriteCase {
  const char* in;
  const char* out;
  // The highest number the statement needs, not the number of occurrences: $1, $2 + $1 gives 2. It
  // is -1 when the text is refused, either for mixing ? with $n or for using $0.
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
    // A refused text has no output to rely on, so the out column of the -1 rows is never compared.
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
  // A colon counts only where it can start a name: x::int and a[:n] yield nothing, while :a::int
  // yields :a and leaves the cast alone.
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
      // begin and end are byte offsets into the scanned text, end exclusive: in "SELECT :name"
      // they are 7 and 12, which gives the five bytes of :name.
      if (p.kind == Kind::Named) named.emplace_back(std::string(c.in + p.begin, p.end - p.begin));
    }
    EXPECT_EQ(named, c.named);
  }
}

TEST(PgPlaceholders, NamesBecomeNumbersOncePerName) {
  struct Case {
    const char* in;
    const char* out;
    int32_t count;
    // One entry for each number given out, in order, so :a, :b, :a lists two. A ? takes a slot as
    // well, and the prefix belongs to the name: @id and :id get separate numbers.
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"SELECT :a, :b, :a", "SELECT $1, $2, $1", 2, {":a", ":b"}},
      {"SELECT @id, ?, $val, :id", "SELECT $1, $2, $3, $4", 4, {"@id", "", "$val", ":id"}},
      {"SELECT x::int, :v::text", "SELECT x::int, $1::text", 1, {":v"}},
      {"SELECT a[1:2], a[lo:hi], :n", "SELECT a[1:2], a[lo:hi], $1", 1, {":n"}},
      {"SELECT d @@q, r <@b, @x", "SELECT d @@q, r <@b, $1", 1, {"@x"}},
      {"SELECT $tag$ :no $tag$, ':no', :yes", "SELECT $tag$ :no $tag$, ':no', $1", 1, {":yes"}},
      {"SELECT $1, :a", "", -1, {":a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    std::vector<std::string> names;
    EXPECT_EQ(rewrite(c.in, out, &names), c.count);
    if (c.count >= 0) {
      EXPECT_EQ(out, c.out);
    }
    // Checked for refused texts too: $1, :a returns -1 and still reports :a.
    EXPECT_EQ(names, c.names);
  }
}

TEST(PgPlaceholders, ScriptsSplitAtTopLevelSemicolons) {
  struct Case {
    const char* in;
    // Pieces lose their semicolon but keep their blanks and comments, hence " B". A piece of
    // nothing but blanks and comments is dropped, and a semicolon inside parentheses does not
    // split.
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"A; B;C", {"A", " B", "C"}},
      {"A;;  ; -- only ; a comment\n; /* ; */ ;", {"A"}},
      {"INSERT 'a;b'; E'\\';'; \"x;y\"", {"INSERT 'a;b'", " E'\\';'", " \"x;y\""}},
      {"DO $$ BEGIN x; y; END $$; B", {"DO $$ BEGIN x; y; END $$", " B"}},
      {"CREATE RULE r AS ON INSERT TO t DO (a; b); C",
       {"CREATE RULE r AS ON INSERT TO t DO (a; b)", " C"}},
      {"A -- ;\n; B /* ; /* ; */ ; */", {"A -- ;\n", " B /* ; /* ; */ ; */"}},
      {"A; 'unterminated ;", {"A", " 'unterminated ;"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string_view> found;
    splitStatements(c.in, found);
    // The views are copied into strings because vectors of the two types cannot be compared
    // directly.
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.statements);
  }
}

TEST(PgPlaceholders, SingleStatementOnlyWithoutPlaceholders) {
  struct Case {
    const char* in;
    // True takes exactly one statement and no placeholder. Trailing semicolons and comments do no
    // harm, an empty text fails, and $0 counts as a placeholder here although rewrite refuses it.
    bool single;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", true},
      {"SELECT 1; -- done ; SELECT 2\n;; /* ; */", true},
      {"DO $$ BEGIN x; y; END $$", true},
      {"SELECT ';', \"a;b\", E'\\';'", true},
      {"SELECT 1; SELECT 2", false},
      {"SELECT (1); /* x */ SELECT 2;", false},
      {"", false},
      {" -- nothing\n;", false},
      {"SELECT $1", false},
      {"SELECT $0", false},
      {"SELECT ?", false},
      {"SELECT :name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(singleStatement(c.in), c.single);
  }
}

// The one pass a prepare makes answers what rewrite, singleStatement and oneStatement answer
// one after the other.
TEST(PgPlaceholders, OnePassAnswersWhatTheSeparatePassesAnswer) {
  const std::vector<std::string> texts = {"SELECT 1",
                                          "SELECT 1; -- done ; SELECT 2\n;; /* ; */",
                                          "DO $$ BEGIN x; y; END $$",
                                          "SELECT ';', \"a;b\", E'\\';'",
                                          "SELECT 1; SELECT 2",
                                          "SELECT (1); /* x */ SELECT 2;",
                                          "",
                                          " -- nothing\n;",
                                          "SELECT $1",
                                          "SELECT $0",
                                          "SELECT ?",
                                          "SELECT :name, :name, @x",
                                          "SELECT a_long_column_name, b FROM t WHERE x = ?",
                                          "SELECT a_long_column_name, b FROM t WHERE x = 1",
                                          "SELECT a_long_column_name; SELECT b FROM t WHERE x",
                                          "SELECT ?; SELECT ?",
                                          "SELECT j ?? 'k'",
                                          "SELECT $1, ?",
                                          "UPDATE t SET a = 1 WHERE b = 2",
                                          "SELECT 'unterminated ?",
                                          "SELECT ?::int; ",
                                          "SELECT x::text"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string separate;
    std::vector<std::string> separateNames;
    const int32_t count = rewrite(text, separate, &separateNames);
    std::string together;
    std::vector<std::string> togetherNames;
    const Shape shape = analyse(text, together, &togetherNames);
    EXPECT_EQ(shape.parameters, count);
    if (count >= 0) {
      EXPECT_EQ(together, separate);
    }
    EXPECT_EQ(togetherNames, separateNames);
    // This check and the next read the rewritten text, also after a refusal, when they see
    // whatever rewrite left there.
    EXPECT_EQ(shape.statements <= 1, oneStatement(separate));
    EXPECT_EQ(!shape.placeholders && shape.statements == 1, singleStatement(separate));
  }
}

}  // namespace
}  // namespace dbframe::pg_placeholders
