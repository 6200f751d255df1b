// Tests of the transaction guard on a real SQLite file: commit, roll-back when left, an
// exception leaving it, moves, failures, and guards nested through savepoints.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "database/database.h"
#include "database/transaction.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

class GuardTest : public SqliteFixture {
 protected:
  void SetUp() override {
    SqliteFixture::SetUp();
    run(u"CREATE TABLE t(a INTEGER UNIQUE)");
  }
  void insert(int a) {
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(a) + ")";
    run(T(sql));
  }
  // The values of t, in order, as this connection sees them.
  std::string rows() {
    return narrow(scalarText(u"SELECT ifnull(group_concat(a, ','), '') FROM t"));
  }
  // The same as another connection sees them: only committed work.
  std::string committed() {
    Ref<TDBSQLite> other = openDb();
    Ref<TDatabaseQuery> q = run(other, u"SELECT ifnull(group_concat(a, ','), '') FROM t");
    return q->nextRow() == 1 ? narrow(q->value(0)->getString()) : "?";
  }
};

TEST_F(GuardTest, CommitKeepsTheWork) {
  TDBTransaction tx(db);
  ASSERT_EQ(tx.isActive(), 1);
  insert(1);
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(tx.commit(), 1);
  EXPECT_EQ(tx.isActive(), 0);
  EXPECT_EQ(committed(), "1");
}

TEST_F(GuardTest, LeavingTheScopeWithoutCommitRollsBack) {
  {
    TDBTransaction tx(db);
    insert(1);
  }
  EXPECT_EQ(rows(), "");
  {
    TDBTransaction tx(db);
    insert(2);
    EXPECT_EQ(tx.rollback(), 1);
    EXPECT_EQ(tx.isActive(), 0);
  }  // nothing more to undo
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(db->hasError(), 0);
}

TEST_F(GuardTest, AnExceptionLeavingTheGuardRollsBack) {
  try {
    TDBTransaction tx(db);
    insert(1);
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rows(), "");
  TDBTransaction next(db);  // the connection is free for the next transaction
  EXPECT_EQ(next.isActive(), 1);
  EXPECT_EQ(next.commit(), 1);
}

// An inner guard left after a failed statement undoes only its own work.
TEST_F(GuardTest, AnInnerFailureRollsBackOnlyTheInnerWork) {
  TDBTransaction outer(db);
  insert(1);
  {
    TDBTransaction inner(db);
    ASSERT_EQ(inner.isActive(), 1);
    insert(2);
    db->executeQuery(u"INSERT INTO t VALUES (1)");  // violates UNIQUE
    ASSERT_EQ(db->hasError(), 1);
  }
  EXPECT_EQ(db->hasError(), 1);  // the statement's failure is still there to read
  EXPECT_EQ(rows(), "1");
  {
    TDBTransaction inner(db);  // the same level again
    insert(3);
    EXPECT_EQ(inner.commit(), 1);
  }
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(outer.commit(), 1);
  EXPECT_EQ(committed(), "1,3");
}

TEST_F(GuardTest, RollingBackAGuardEndsTheGuardsInsideIt) {
  TDBTransaction outer(db);
  insert(1);
  TDBTransaction middle(db);
  insert(2);
  TDBTransaction inner(db);
  insert(3);
  EXPECT_EQ(middle.rollback(), 1);
  EXPECT_EQ(inner.isActive(), 0);
  EXPECT_EQ(middle.isActive(), 0);
  EXPECT_EQ(outer.isActive(), 1);
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(inner.commit(), 0);
  EXPECT_EQ(message(), "Error committing transaction : the transaction is not active");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);

  TDBTransaction again(db);  // takes middle's level with a new mark
  EXPECT_EQ(again.isActive(), 1);
  EXPECT_EQ(inner.isActive(), 0);
  EXPECT_EQ(again.commit(), 1);
  EXPECT_EQ(outer.commit(), 1);
}

TEST_F(GuardTest, AnOuterCommitWaitsForItsInnerGuards) {
  TDBTransaction outer(db);
  TDBTransaction inner(db);
  insert(1);
  EXPECT_EQ(outer.commit(), 0);
  EXPECT_EQ(message(), "Error committing transaction : an inner transaction is still active");
  EXPECT_EQ(outer.isActive(), 1);
  EXPECT_EQ(inner.commit(), 1);
  EXPECT_EQ(outer.commit(), 1);
  EXPECT_EQ(committed(), "1");
}

TEST_F(GuardTest, MovesCarryTheTransaction) {
  TDBTransaction first(db);
  insert(1);
  TDBTransaction moved(std::move(first));
  EXPECT_EQ(first.isActive(), 0);  // NOLINT(bugprone-use-after-move): moved-from state
  EXPECT_EQ(moved.isActive(), 1);
  EXPECT_EQ(moved.commit(), 1);

  Ref<TDBSQLite> second = openDb(".second.db");
  second->executeQuery(u"CREATE TABLE t(a)");
  TDBTransaction onSecond(second);
  second->executeQuery(u"INSERT INTO t VALUES (9)");
  TDBTransaction tx(db);
  insert(2);
  tx = std::move(onSecond);  // rolls back the work on db first
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(tx.isActive(), 1);
  EXPECT_EQ(tx.commit(), 1);
  Ref<TDatabaseQuery> q = run(second, u"SELECT count(*) FROM t");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  q.reset();
  second->close();
}

// A commit that SQLite refuses leaves the guard active; the roll-back when it is left
// keeps the commit's failure readable.
TEST_F(GuardTest, AFailedCommitStaysReadableAfterTheRollBack) {
  run(u"PRAGMA foreign_keys = ON");
  run(u"CREATE TABLE child(p INTEGER REFERENCES t(a) DEFERRABLE INITIALLY DEFERRED)");
  {
    TDBTransaction tx(db);
    run(u"INSERT INTO child VALUES (42)");
    EXPECT_EQ(tx.commit(), 0);
    EXPECT_EQ(tx.isActive(), 1);
  }
  EXPECT_EQ(message(), "Error committing transaction : FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar(u"SELECT count(*) FROM child"), 0);
}

TEST_F(GuardTest, AGuardThatCannotBeginIsInactive) {
  TDBTransaction none(nullptr);
  EXPECT_EQ(none.isActive(), 0);
  EXPECT_EQ(none.commit(), 0);
  EXPECT_EQ(none.rollback(), 0);

  run(u"BEGIN");  // begun by hand: the guard's own BEGIN fails
  {
    TDBTransaction tx(db);
    EXPECT_EQ(tx.isActive(), 0);
    EXPECT_EQ(message(),
              "Error starting transaction : cannot start a transaction within a "
              "transaction");
    EXPECT_EQ(tx.rollback(), 0);
    EXPECT_EQ(message(), "Error rolling back transaction : the transaction is not active");
  }
  run(u"ROLLBACK");

  db->close();
  TDBTransaction closed(db);
  EXPECT_EQ(closed.isActive(), 0);
}

}  // namespace
}  // namespace dbframe::testing
