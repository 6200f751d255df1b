// Tests of scripts on a SQLite connection: every statement runs in turn, and the first
// failure stops the script with that statement's own error.
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"
#include "support/test_driver.h"

namespace dbframe::testing {
namespace {

using ScriptTest = SqliteFixture;

TEST_F(ScriptTest, RunsEveryStatementInTurn) {
  // The SELECT in the middle returns rows that nobody fetches, and the last INSERT has no closing
  // semicolon. The count of 3 below shows that neither keeps a statement from running.
  EXPECT_EQ(db->executeScript("CREATE TABLE t (v);\n"
                              "-- a comment between statements\n"
                              "INSERT INTO t VALUES (1);  INSERT INTO t VALUES (2);\n"
                              "SELECT * FROM t;  /* rows read and dropped */\n"
                              "INSERT INTO t VALUES (3)"),
            1)
      << message();
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 3);
  // Order shows in the sum: 1, 2, 3 become 10, 20, 30, then the 10 is deleted and 20 + 30 = 50
  // remains. Deleting first would remove nothing and leave 60.
  EXPECT_EQ(db->executeScript(u"UPDATE t SET v = v * 10; DELETE FROM t WHERE v = 10;"), 1);
  EXPECT_EQ(scalar(u"SELECT sum(v) FROM t"), 50);
}

TEST_F(ScriptTest, BlankAndCommentOnlyScriptsRunNothing) {
  // None of these texts holds a statement to run, which counts as success (1) and not as a syntax
  // error.
  for (const char* blank : {"", "  \n\t", ";;", "-- only a comment", "/* c */ ;"}) {
    SCOPED_TRACE(blank);
    EXPECT_EQ(db->executeScript(blank), 1);
    EXPECT_EQ(db->hasError(), 0);
  }
}

TEST_F(ScriptTest, AFailureInTheThirdStatementStopsThereWithItsOwnError) {
  run(u"CREATE TABLE t (v UNIQUE)");
  // Each case fails at a different point: a missing table stops compilation, a second 1 breaks the
  // UNIQUE constraint only when stepped, and a placeholder without a value is refused instead of
  // being inserted as NULL.
  const struct {
    const char* what;
    const char* third;
  } cases[] = {
      {"prepare fails", "INSERT INTO nope VALUES (1)"},
      {"step fails", "INSERT INTO t VALUES (1)"},
      {"parameter", "INSERT INTO t VALUES (?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the rows 1 and 2 left by the previous case would make the script's first
    // INSERT break the UNIQUE constraint, so the wrong statement would fail.
    run(u"DELETE FROM t");
    // The message the statement gives alone, once the connection has run a statement.
    const Ref<TDBSQLite> other = openDb("other.db");
    // IF NOT EXISTS and OR IGNORE let this setup succeed on each pass of the loop, even if the
    // file already holds the table and its row. The row 1 makes the duplicate INSERT fail here as
    // well.
    ASSERT_EQ(other->executeScript("CREATE TABLE IF NOT EXISTS t (v UNIQUE);"
                                   "INSERT OR IGNORE INTO t VALUES (1)"),
              1);
    other->executeQuery(fromUtf8(c.third));
    ASSERT_EQ(other->hasError(), 1);
    const Text alone = other->error()->error;
    const int32_t code = other->error()->errorValue;
    other->close();

    const std::string script =
        std::string("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n") + c.third +
        "; INSERT INTO t VALUES (4)";
    EXPECT_EQ(db->executeScript(script), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->error, alone);
    EXPECT_EQ(db->error()->errorValue, code);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(scalarText(u"SELECT group_concat(v, ',') FROM t"), u"1,2")
        << "the statements before stay done, the one after never runs";
  }
}

TEST_F(ScriptTest, TheFirstFailureOfAConnectionCarriesItsCode) {
  EXPECT_EQ(db->executeScript("CREATE TABLE a (v); SELEC 1; CREATE TABLE b (v)"), 0);
  // The script's first statement ran, so (as for a statement run alone after one that
  // succeeded) the message has no " (code) " suffix.
  EXPECT_EQ(narrow(db->error()->error), "Error preparing statement : near \"SELEC\": syntax error");
  // The code stays available as a number even when the message text omits it.
  EXPECT_EQ(db->error()->errorValue, 1);

  // Nothing has succeeded on this connection yet, so here the message does carry the code, as "
  // (1) ".
  const Ref<TDBSQLite> fresh = openDb("fresh.db");
  EXPECT_EQ(fresh->executeScript(u"SELEC 1"), 0);
  EXPECT_EQ(narrow(fresh->error()->toString()),
            "(3) Error preparing statement : near \"SELEC\": syntax error (1)  : SQL error Or "
            "missing database");
  fresh->close();
}

TEST_F(ScriptTest, AClosedConnectionRefusesAsAQueryDoes) {
  // Empty arguments leave the connection unopened.
  const Ref<TDBSQLite> closed =
      TDBSQLite::Create(Text(), Text(), 0, Text(), Text(), Text(), Text());
  EXPECT_EQ(closed->executeScript("SELECT 1"), 0);
  EXPECT_EQ(closed->error()->error, u"The connection is not open");
  EXPECT_EQ(closed->error()->errorType, TDatabaseError::ERROR_CONNECTION);
}

TEST_F(ScriptTest, AScriptStartsWithTheErrorCleared) {
  // Records a failure first, so that the final check proves the script cleared it.
  db->executeQuery(u"SELEC");
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->executeScript("SELECT 1"), 1);
  EXPECT_EQ(db->hasError(), 0);
}

TEST(ScriptBaseTest, ADriverWithoutItsOwnRunsTheTextAsOneStatement) {
  const Ref<TTestConnection> c = TTestConnection::Create(u"x");
  EXPECT_EQ(c->executeScript("SELECT 1; SELECT 2"), 1);
  EXPECT_EQ(c->executeScript("FAIL here"), 0);
  EXPECT_EQ(c->error()->error, u"Test statement failed (5) ");
}

}  // namespace
}  // namespace dbframe::testing
