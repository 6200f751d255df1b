// The MariaDB statement lexer: which "?", ":name", "@name" and "$name" are placeholders, where
// a script's statements end, and which statements commit a transaction by themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbmariadb/placeholders.h"

namespace dbframe::my_placeholders {
namespace {

// Rows of the table below are brace-initialised in field order. backslashEscapes comes last with a
// default, so only a row that needs the other dialect has to spell it out.
struct RewriteCase {
  const char* in;
  const char* out;
  // In order of first appearance. A repeated name shares one entry, while each "?" gets its own,
  // so "SELECT ?, :a, ?" has three entries and two of them are "".
  std::vector<std::string> names;  // by parameter, "" for a "?"
  // Indexes into names, in the order the placeholders stand. For "SELECT :a, @b, $c, :a" they are
  // 0, 1, 2, 0. A "?" inside a string or a plain comment gets no entry, so out can hold more
  // question marks than markers has elements.
  std::vector<int32_t> markers;    // each "?" of out: its parameter
  // The same text reads differently by dialect. With false, 'a\' closes at its second quote and
  // the "?" after it counts. With true, that quote is escaped, the string never ends and no
  // parameter is found.
  bool backslashEscapes = true;
};

TEST(MariaDBPlaceholders, RewritesOnlyRealPlaceholders) {
  const std::vector<RewriteCase> cases = {
      {"SELECT ?", "SELECT ?", {""}, {0}},
      {"SELECT ?, :a, ?", "SELECT ?, ?, ?", {"", ":a", ""}, {0, 1, 2}},
      {"SELECT :a, @b, $c, :a", "SELECT ?, ?, ?, ?", {":a", "@b", "$c"}, {0, 1, 2, 0}},
      // Strings: doubled quotes and backslash escapes stay inside.
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', ?", {""}, {0}},
      {"SELECT 'a\\' :x', ?", "SELECT 'a\\' :x', ?", {""}, {0}},
      {"SELECT \"a\\\" ?\", :b", "SELECT \"a\\\" ?\", ?", {":b"}, {0}},
      // Under NO_BACKSLASH_ESCAPES a backslash is a plain character and ends nothing.
      {"SELECT 'a\\', ?", "SELECT 'a\\', ?", {""}, {0}, false},
      {"SELECT `col ?``:x`, ?", "SELECT `col ?``:x`, ?", {""}, {0}},
      // Comments: "-- " needs the blank; "#" to the end of the line; /* */ not nested.
      {"SELECT ? -- why?\n, ?", "SELECT ? -- why?\n, ?", {"", ""}, {0, 1}},
      {"SELECT 1--?", "SELECT 1--?", {""}, {0}},
      {"SELECT ? # :x\n, :y", "SELECT ? # :x\n, ?", {"", ":y"}, {0, 1}},
      {"SELECT /* ? /* :x */ ?", "SELECT /* ? /* :x */ ?", {""}, {0}},
      // An executable comment's text is the statement's.
      {"SELECT /*! :x, */ ?", "SELECT /*! ?, */ ?", {":x", ""}, {0, 1}},
      {"SELECT /*!50100 ? */ 1", "SELECT /*!50100 ? */ 1", {""}, {0}},
      {"SELECT /*M!100100 @v */ 1", "SELECT /*M!100100 ? */ 1", {"@v"}, {0}},
      // Never names: assignment, system variables, quoted user variables, user@host.
      {"SELECT @`t` := ?", "SELECT @`t` := ?", {""}, {0}},
      {"SELECT @@session.sql_mode, @@x, ?", "SELECT @@session.sql_mode, @@x, ?", {""}, {0}},
      {"SET @'a b' = :v", "SET @'a b' = ?", {":v"}, {0}},
      {"GRANT ALL ON *.* TO app@localhost", "GRANT ALL ON *.* TO app@localhost", {}, {}},
      {"CREATE USER 'app'@'%'", "CREATE USER 'app'@'%'", {}, {}},
      {"SELECT a$b, $1, ?", "SELECT a$b, $1, ?", {""}, {0}},
      {"lbl: LOOP SELECT ?; END LOOP", "lbl: LOOP SELECT ?; END LOOP", {""}, {0}},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?", {}, {}},
      {"SELECT '\xC3\xA9?', :\xC3\xA9t\xC3\xA9",
       "SELECT '\xC3\xA9?', ?",
       {":\xC3\xA9t\xC3\xA9"},
       {0}},
      {"", "", {}, {}},
  };
  for (const RewriteCase& c : cases) {
    // The expectations below do not stop the loop, so the trace tells which input a failure
    // belongs to.
    SCOPED_TRACE(c.in);
    // Declared inside the loop so that each case starts with empty outputs and nothing carries
    // over from the one before.
    std::string out;
    std::vector<std::string> names;
    std::vector<int32_t> markers;
    Dialect dialect;
    dialect.backslashEscapes = c.backslashEscapes;
    // The result counts parameters, not markers: 3 for "SELECT :a, @b, $c, :a", whose output has
    // four "?". This call also fills the three outputs, so it has to precede the checks on them.
    EXPECT_EQ(rewrite(c.in, dialect, out, names, markers), static_cast<int32_t>(c.names.size()));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(markers, c.markers);
  }
}

TEST(MariaDBPlaceholders, ScriptsSplitAtTopLevelSemicolonsOnly) {
  const struct {
    const char* script;
    // Expected pieces in script order, without the separating semicolon but with their leading
    // blanks and comments, as in " SELECT 2".
    std::vector<std::string> statements;
  } cases[] = {
      {"SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"SELECT ';'; SELECT \";\"; SELECT `;`", {"SELECT ';'", " SELECT \";\"", " SELECT `;`"}},
      {"SELECT 1 -- ;\n; # ;\n/* ; */ SELECT 2;;", {"SELECT 1 -- ;\n", " # ;\n/* ; */ SELECT 2"}},
      {"INSERT INTO t VALUES ('\\';'); SELECT 2", {"INSERT INTO t VALUES ('\\';')", " SELECT 2"}},
      {"/*! SELECT 1; */ SELECT 2", {"/*! SELECT 1", " */ SELECT 2"}},
      {"  -- nothing\n ; ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The views own no text. They stay valid here because c.script points to a string literal,
    // which outlives the loop.
    std::vector<std::string_view> pieces;
    // The '\';' row depends on the default Dialect treating a backslash as an escape. Otherwise
    // the string would close early and the semicolon after it would split the INSERT.
    splitStatements(c.script, Dialect(), pieces);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.statements);
  }
}

// The answer turns on the leading keywords, in either case and after blanks or comments. One word
// can flip it: TEMPORARY after CREATE or DROP, or DATA instead of INDEX after LOAD.
TEST(MariaDBPlaceholders, KnowsWhichStatementsCommitImplicitly) {
  const struct {
    const char* sql;
    bool commits;
  } cases[] = {
      {"CREATE TABLE t (id INT)", true},
      {"  /* why */ create index i on t (id)", true},
      {"CREATE TEMPORARY TABLE t (id INT)", false},
      {"CREATE OR REPLACE TEMPORARY TABLE t (id INT)", false},
      {"CREATE OR REPLACE TABLE t (id INT)", true},
      {"DROP TEMPORARY TABLE t", false},
      {"DROP TABLE t", true},
      {"ALTER TABLE t ADD x INT", true},
      {"TRUNCATE t", true},
      {"RENAME TABLE a TO b", true},
      {"LOCK TABLES t WRITE", true},
      {"BEGIN", true},
      {"START TRANSACTION", true},
      {"LOAD INDEX INTO CACHE t", true},
      {"LOAD DATA INFILE 'x' INTO TABLE t", false},
      {"/*!40101 ALTER TABLE t ENGINE=InnoDB */", true},
      {"INSERT INTO t VALUES (1)", false},
      {"SELECT 'CREATE'", false},
      {"SAVEPOINT s", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(commitsImplicitly(c.sql), c.commits);
  }
}

// ROLLBACK needs a look past its first word: with TO, even after WORK, it only returns to a
// savepoint and the transaction stays open, hence Other.
TEST(MariaDBPlaceholders, TellsTheStatementsThatCountRowsOrEndTheTransaction) {
  const struct {
    const char* sql;
    Verb verb;
  } cases[] = {
      {"INSERT INTO t VALUES (1)", Verb::ChangesRows},
      {" /* c */ update t SET a = 1", Verb::ChangesRows},
      {"DELETE FROM t", Verb::ChangesRows},
      {"REPLACE INTO t VALUES (1)", Verb::ChangesRows},
      {"LOAD DATA INFILE 'x' INTO TABLE t", Verb::ChangesRows},
      {"SELECT 'INSERT'", Verb::Other},
      {"COMMIT", Verb::EndsTransaction},
      {"commit work and chain", Verb::EndsTransaction},
      {"ROLLBACK", Verb::EndsTransaction},
      {"ROLLBACK WORK", Verb::EndsTransaction},
      {"ROLLBACK TO SAVEPOINT s", Verb::Other},
      {"ROLLBACK WORK TO s", Verb::Other},
      {"CREATE TABLE t (id INT)", Verb::CommitsImplicitly},
      {"SAVEPOINT s", Verb::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(verbOf(c.sql), c.verb);
  }
}

// A semicolon alone is not enough: a statement has to follow it. Trailing blanks, comments and
// further semicolons do not count, so "SELECT 1;" is false and "SELECT 1;;SELECT 2" is true.
TEST(MariaDBPlaceholders, FindsASecondStatement) {
  const struct {
    const char* sql;
    bool second;
  } cases[] = {
      {"SELECT 1", false},
      {"SELECT 1;", false},
      {"INSERT INTO m VALUES (1); -- done\n", false},
      {"SELECT ';'; /* ; */ # ;\n", false},
      {"SELECT 1; SELECT 2", true},
      {"SELECT 1;;SELECT 2", true},
      {"SELECT '\\'; SELECT 2'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(holdsSecondStatement(c.sql, Dialect()), c.second);
  }
  // The last row's text without its final quote, now with backslash as a plain character: '\' is a
  // complete string, the semicolon after it separates, and SELECT 2 is a second statement.
  Dialect plain;
  plain.backslashEscapes = false;
  EXPECT_TRUE(holdsSecondStatement("SELECT '\\'; SELECT 2", plain));
}

}  // namespace
}  // namespace dbframe::my_placeholders
