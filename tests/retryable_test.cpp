// Tests of what a program can act on in an error: retryable() for a busy or locked
// database (also once a transaction method chained the failure) and sqlState().
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"
#include "support/test_driver.h"

namespace dbframe::testing {
namespace {

// Gives each test a table t with the two rows 1 and 2, made on the fixture's connection db. Where
// a test needs a lock from outside, it opens a second connection with openDb() and lets the two
// meet on the same table.
class RetryableTest : public SqliteFixture {
 protected:
  void SetUp() override {
    // The base goes first: the run() calls below need what it sets up.
    SqliteFixture::SetUp();
    run(u"CREATE TABLE t (v)");
    run(u"INSERT INTO t VALUES (1), (2)");
  }
};

TEST_F(RetryableTest, ABusyDatabaseIsRetryableUntilTheLockGoes) {
  const Ref<TDBSQLite> holder = openDb();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the insert on db has to meet it.
  ASSERT_EQ(holder->executeScript("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)"), 1);

  db->executeQuery(u"INSERT INTO t VALUES (4)");
  ASSERT_EQ(db->hasError(), 1);
  // 5 is SQLITE_BUSY: another connection holds the lock.
  EXPECT_EQ(db->error()->errorValue, 5);
  EXPECT_EQ(db->error()->retryable(), 1);
  // The flag does not lean on an SQLSTATE: here it is 1 while the state is empty.
  EXPECT_EQ(db->error()->sqlState(), u"");

  ASSERT_EQ(holder->commit(), 1);
  // The commit released the lock, so the same statement now goes through. Its success also takes
  // back the flag, with no resetError() in between.
  db->executeQuery(u"INSERT INTO t VALUES (4)");
  EXPECT_EQ(db->hasError(), 0) << "tried again, it succeeds";
  EXPECT_EQ(db->error()->retryable(), 0);
  holder->close();
}

TEST_F(RetryableTest, ACommitThatMeetsAReaderStaysRetryableThroughTheChaining) {
  const Ref<TDBSQLite> reader = openDb();
  Ref<TDatabaseQuery> walk = reader->executeQuery(u"SELECT v FROM t");  // holds a read lock
  // The walk stops on the first of two rows on purpose. A SELECT that has not reached its end
  // keeps its shared lock, which lets another connection insert but not commit.
  ASSERT_EQ(walk->nextRow(), 1);

  ASSERT_EQ(db->startTransaction(), 1);
  run(u"INSERT INTO t VALUES (3)");
  ASSERT_EQ(db->commit(), 0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
  // The code alone no longer tells that the database was busy, so the flag has to survive the
  // rewriting of the error.
  EXPECT_EQ(db->error()->errorValue, 0) << "chained with code 0";
  EXPECT_EQ(narrow(db->error()->error).rfind("Error committing transaction : ", 0), 0u);
  EXPECT_EQ(db->error()->retryable(), 1);

  // SQLite leaves the transaction open when a commit meets a busy file. Once the reader is gone,
  // the second commit() finishes the same transaction, and the insert is not repeated.
  walk->free();
  EXPECT_EQ(db->commit(), 1) << message();
  reader->close();
}

TEST_F(RetryableTest, ALockedTableIsRetryable) {
  // A statement still walking t keeps it locked against dropping it on one connection.
  Ref<TDatabaseQuery> walk = run(u"SELECT v FROM t");
  ASSERT_EQ(walk->nextRow(), 1);
  // Both rows are read but the end is not yet met, so the statement is still active when the DROP
  // comes.
  ASSERT_EQ(walk->nextRow(), 1);
  db->executeQuery(u"DROP TABLE t");
  ASSERT_EQ(db->hasError(), 1);
  // 6 is SQLITE_LOCKED, a conflict inside one connection, unlike the 5 that a second connection
  // causes.
  EXPECT_EQ(db->error()->errorValue, 6) << message();
  EXPECT_EQ(db->error()->retryable(), 1);
  walk->free();
}

TEST_F(RetryableTest, OtherFailuresAreNot) {
  const Ref<TDBSQLite> holder = openDb();
  ASSERT_EQ(holder->executeScript("BEGIN IMMEDIATE"), 1);
  // The first two fail while being prepared, the third when it is stepped: the smallest 64-bit
  // integer has no positive counterpart, so abs() overflows. None of them writes, so the lock of
  // holder plays no part until the insert below.
  const struct {
    const char* what;
    const char16_t* sql;
  } cases[] = {
      {"syntax", u"SELEC 1"},
      {"no table", u"SELECT * FROM nope"},
      {"step failure", u"SELECT abs(-9223372036854775807 - 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db->executeQuery(c.sql);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->retryable(), 0);
  }

  // A later failure with code 0 after a busy one, without a reset between: not retryable.
  db->executeQuery(u"INSERT INTO t VALUES (5)");
  ASSERT_EQ(db->error()->retryable(), 1);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  EXPECT_EQ(q->execute(u"  \t"), 0);
  EXPECT_EQ(db->error()->error, u"Cannot execute empty statement");
  EXPECT_EQ(db->error()->retryable(), 0);

  db->executeQuery(u"INSERT INTO t VALUES (5)");
  ASSERT_EQ(db->error()->retryable(), 1);
  db->resetError();
  EXPECT_EQ(db->error()->retryable(), 0) << "a cleared error is not retryable";
  holder->close();
}

TEST(RetryableBaseTest, ADriverMayAttachASqlState) {
  const Ref<TTestConnection> c = TTestConnection::Create(u"x");
  c->executeQuery(u"FAIL");
  EXPECT_EQ(c->error()->retryable(), 0) << "the base knows no retryable code";
  EXPECT_EQ(c->error()->sqlState(), u"");
  // Five of the six characters are kept, the length of an SQLSTATE. The 1 is what makes the error
  // retryable; resetError() must clear both.
  c->error()->setSqlState(u"40001x", 1);
  EXPECT_EQ(c->error()->sqlState(), u"40001");
  EXPECT_EQ(c->error()->retryable(), 1);
  c->resetError();
  EXPECT_EQ(c->error()->sqlState(), u"");
  EXPECT_EQ(c->error()->retryable(), 0);
}

}  // namespace
}  // namespace dbframe::testing
