// Tests of what stops a running SQLite statement, statement_timeout and cancel(): only the
// step that runs, never a statement that merely stays open, the next statement, or
// SQLite's own reading of the schema; and what an interrupted write leaves of its
// transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

// Runs for many seconds unless stopped.
const Text kRunaway =
    u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000000000) "
    u"SELECT count(*) FROM c";

class SqliteStatementWatchTest : public SqliteFixture {
 protected:
  Ref<TDBSQLite> openTimed(int32_t milliseconds) {
    Ref<TDBSQLite> timed =
        TDBSQLite::Create(dir.text("test.db"), Text(), 0, Text(), Text(), Text(),
                          T("statement_timeout=" + std::to_string(milliseconds)));
    EXPECT_EQ(timed->isOpen(), 1) << narrow(timed->openError());
    return timed;
  }
  static void expectInterrupted(const Ref<TDBSQLite>& on) {
    ASSERT_EQ(on->hasError(), 1);
    EXPECT_EQ(on->error()->errorValue, 9);
    EXPECT_EQ(on->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(narrow(on->error()->error), "interrupted");
  }
};

TEST_F(SqliteStatementWatchTest, TheOptionIsReadAndRefusedWhenBad) {
  Ref<TDBSQLite> timed = openTimed(250);
  EXPECT_EQ(timed->appliedOptions().statementTimeout, 250);
  EXPECT_EQ(db->appliedOptions().statementTimeout, 0);
  timed->close();
  for (const char* bad : {"statement_timeout=-1", "statement_timeout=1s", "statement_timeout="}) {
    SCOPED_TRACE(bad);
    Ref<TDBSQLite> refused =
        TDBSQLite::Create(dir.text("test.db"), Text(), 0, Text(), Text(), Text(), T(bad));
    EXPECT_EQ(refused->isOpen(), 0);
    EXPECT_EQ(refused->openErrorUtf8(), "option statement_timeout: \"" + std::string(bad + 18) +
                                            "\" is not a number of milliseconds (0 to 2147483647)");
  }
}

// The limit is SQLite's work on the statement: the program may take its time between rows.
TEST_F(SqliteStatementWatchTest, TimeBetweenRowsDoesNotCount) {
  run(u"CREATE TABLE t (id INTEGER)");
  run(u"INSERT INTO t VALUES (1), (2), (3)");
  Ref<TDBSQLite> timed = openTimed(50);
  Ref<TDatabaseQuery> q = run(timed, u"SELECT id FROM t ORDER BY id");
  int64_t sum = 0;
  while (q->nextRow() == 1) {
    sum += q->value(0)->getLong();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  EXPECT_EQ(timed->hasError(), 0) << narrow(timed->error()->toString());
  EXPECT_EQ(sum, 6);
  q->free();
  timed->close();
}

// Compiling a statement may make SQLite read a schema that another connection changed,
// running statements of its own: long after the last step's time is up, they still run.
TEST_F(SqliteStatementWatchTest, ReadingTheSchemaIsNeverStopped) {
  Ref<TDBSQLite> timed = openTimed(20);
  EXPECT_EQ(scalar(u"SELECT 1"), 1);
  Ref<TDatabaseQuery> first = run(timed, u"SELECT 1");
  first->free();
  std::string schema = "BEGIN;";
  for (int i = 0; i < 200; ++i) {
    schema += "CREATE TABLE t" + std::to_string(i) + " (a INTEGER, b TEXT, c REAL);";
  }
  schema += "COMMIT;";
  ASSERT_EQ(db->executeScript(T(schema)), 1) << narrow(db->error()->toString());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Ref<TDatabaseQuery> q = run(timed, u"SELECT count(*) FROM t199");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 0);
  q->free();
  timed->close();
}

// A query left on a row is open, not running: a cancel then finds nothing to stop, and
// neither the next statement nor the query's next row is hit.
TEST_F(SqliteStatementWatchTest, CancelSparesAQueryLeftOnARowAndTheNextStatement) {
  run(u"CREATE TABLE t (id INTEGER)");
  run(u"INSERT INTO t VALUES (1), (2), (3)");
  Ref<TDatabaseQuery> open = run(u"SELECT id FROM t ORDER BY id");
  ASSERT_EQ(open->nextRow(), 1);
  EXPECT_EQ(db->cancel(), 0);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 3);
  Ref<TDatabaseQuery> compiled = TDatabaseQuery::Create(db);
  EXPECT_EQ(compiled->prepare(u"SELECT id FROM t WHERE id = 2"), 1);
  EXPECT_EQ(compiled->execute(Text()), 1);
  EXPECT_EQ(open->nextRow(), 1);
  EXPECT_EQ(open->value(0)->getLong(), 2);
  EXPECT_EQ(db->hasError(), 0) << message();
  open->free();
  compiled->free();
}

// What an interrupted statement leaves of the transaction it ran in is SQLite's rule: a
// write takes the whole transaction with it, a read leaves it open.
TEST_F(SqliteStatementWatchTest, AnInterruptedWriteRollsItsTransactionBack) {
  run(u"CREATE TABLE t (id INTEGER)");
  const struct {
    const char* what;
    Text statement;
    int64_t rowsAfterCommit;
  } cases[] = {
      {"write", u"INSERT INTO t " + kRunaway, 0},
      {"read", kRunaway, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(u"DELETE FROM t");
    Ref<TDBSQLite> timed = openTimed(50);
    ASSERT_EQ(timed->startTransaction(), 1);
    run(timed, u"INSERT INTO t VALUES (1)");
    timed->executeQuery(c.statement);
    expectInterrupted(timed);
    timed->commit();
    timed->resetError();
    EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), c.rowsAfterCommit);
    // Usable at once, in autocommit again.
    run(timed, u"INSERT INTO t VALUES (2)");
    EXPECT_EQ(scalar(u"SELECT count(*) FROM t WHERE id = 2"), 1);
    timed->close();
  }
}

TEST_F(SqliteStatementWatchTest, ScriptsAreStoppedToo) {
  Ref<TDBSQLite> timed = openTimed(50);
  EXPECT_EQ(timed->executeScript(u"CREATE TABLE s (id INTEGER); " + kRunaway + u"; DROP TABLE s"),
            0);
  expectInterrupted(timed);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM sqlite_master WHERE name = 's'"), 1);
  timed->close();
}

}  // namespace
}  // namespace dbframe::testing
