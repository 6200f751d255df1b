// Tests of the transaction guard on a real SQLite file: commit, roll-back when left, an
// exception leaving it, moves, failures, guards nested through savepoints, and guards
// whose transaction or session ended without them.
#include <gtest/gtest.h>

#include <memory>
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

// SQLite ends a transaction by itself for some failures. The guards see it: none of them
// is active any more, none begins a transaction in its place, and their ends record
// nothing that did not happen.
TEST_F(GuardTest, AGuardSeesATransactionTheDatabaseEnded) {
  run(u"CREATE TABLE stop(x)");
  run(u"CREATE TRIGGER stopping BEFORE INSERT ON stop BEGIN SELECT RAISE(ROLLBACK, 'stop'); END");
  insert(1);
  const std::string why =
      "had already ended (the database rolled it back, or SQL run outside the guard ended it)";
  const struct {
    const char* what;
    const char16_t* sql;
  } endings[] = {
      {"INSERT OR ROLLBACK meeting a conflict", u"INSERT OR ROLLBACK INTO t VALUES (1)"},
      {"a trigger's RAISE(ROLLBACK)", u"INSERT INTO stop VALUES (1)"},
  };
  for (const auto& e : endings) {
    for (const bool insideInner : {false, true}) {
      SCOPED_TRACE(std::string(e.what) + (insideInner ? ", inside an inner guard" : ""));
      {
        TDBTransaction outer(db);
        insert(2);
        std::unique_ptr<TDBTransaction> inner;
        if (insideInner) {
          inner = std::make_unique<TDBTransaction>(db);
          ASSERT_EQ(inner->isActive(), 1);
          insert(3);
        }
        db->executeQuery(e.sql);
        ASSERT_EQ(db->hasError(), 1);
        ASSERT_EQ(sqlite3_get_autocommit(raw()), 1) << "SQLite has not ended the transaction";
        EXPECT_EQ(outer.isActive(), 0);
        if (inner) {
          EXPECT_EQ(inner->isActive(), 0);
          EXPECT_EQ(inner->commit(), 0);  // a RELEASE now would commit what is not there
          EXPECT_EQ(message(), "Error committing transaction : the transaction " + why);
        }
        {
          TDBTransaction nested(db);  // a SAVEPOINT now would begin a transaction of its own
          EXPECT_EQ(nested.isActive(), 0);
          EXPECT_EQ(message(), "Error starting transaction : the enclosing transaction " + why);
          EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
        }
        EXPECT_EQ(sqlite3_get_autocommit(raw()), 1);
        // With an inner guard, the outer one is left to its end without a commit.
        if (!inner) {
          EXPECT_EQ(outer.commit(), 0);
          EXPECT_EQ(message(), "Error committing transaction : the transaction " + why);
          EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
        }
      }
      // Nothing was left to roll back: the guards' ends say nothing more.
      EXPECT_EQ(message(), insideInner
                               ? "Error starting transaction : the enclosing transaction " + why
                               : "Error committing transaction : the transaction " + why);
      EXPECT_EQ(committed(), "1");
    }
  }
  // The connection is free for a real transaction.
  TDBTransaction next(db);
  ASSERT_EQ(next.isActive(), 1);
  EXPECT_EQ(sqlite3_get_autocommit(raw()), 0);
  insert(4);
  EXPECT_EQ(next.rollback(), 1);
  EXPECT_EQ(rows(), "1");
}

// The error a guard's roll-back finds is the error it leaves, whole: a lock met inside
// the scope, or by the commit, still says that trying again may help.
TEST_F(GuardTest, ARollBackKeepsTheErrorWhole) {
  insert(1);
  const Ref<TDBSQLite> other = openDb();
  const struct {
    const char* what;
    bool commitMeetsIt;
    std::string message;
  } cases[] = {
      {"a statement meets a writer", false, "database is locked"},
      {"the commit meets a reader", true, "Error committing transaction : database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDatabaseQuery> walk;
    if (c.commitMeetsIt) {
      walk = run(other, u"SELECT a FROM t");  // its read lock keeps the commit out
      ASSERT_EQ(walk->nextRow(), 1);
    } else {
      ASSERT_EQ(other->executeScript("BEGIN IMMEDIATE; INSERT INTO t VALUES (7)"), 1);
    }
    {
      TDBTransaction tx(db);
      ASSERT_EQ(tx.isActive(), 1);
      db->executeQuery(u"INSERT INTO t VALUES (2)");
      if (c.commitMeetsIt) {
        ASSERT_EQ(db->hasError(), 0) << message();
        EXPECT_EQ(tx.commit(), 0);
      }
      ASSERT_EQ(db->hasError(), 1);
      ASSERT_EQ(db->error()->retryable(), 1);
    }
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(db->error()->retryable(), 1);
    if (walk) {
      walk->free();
    } else {
      ASSERT_EQ(other->rollback(), 1);
    }
    EXPECT_EQ(rows(), "1");
  }
  other->close();
}

// A guard belongs to the session it began in: once the connection closes, it and the
// guards inside it are over for good, and the next session's guards begin their own
// transaction, which no old guard's end touches.
TEST_F(GuardTest, AGuardEndsWithItsSession) {
  auto old = std::make_unique<TDBTransaction>(db);
  insert(1);
  auto oldInner = std::make_unique<TDBTransaction>(db);
  insert(2);
  db->close();
  EXPECT_EQ(old->isActive(), 0);
  ASSERT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(old->isActive(), 0);
  EXPECT_EQ(oldInner->isActive(), 0);
  EXPECT_EQ(rows(), "");
  {
    TDBTransaction fresh(db);  // a transaction of its own, not a savepoint in a gone one
    ASSERT_EQ(fresh.isActive(), 1) << message();
    EXPECT_EQ(sqlite3_get_autocommit(raw()), 0);
    insert(3);
    EXPECT_EQ(fresh.rollback(), 1);
  }
  EXPECT_EQ(rows(), "");
  TDBTransaction next(db);
  ASSERT_EQ(next.isActive(), 1);
  insert(4);
  db->resetError();
  oldInner.reset();
  old.reset();
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(next.isActive(), 1);
  EXPECT_EQ(next.commit(), 1) << message();
  EXPECT_EQ(committed(), "4");
}

}  // namespace
}  // namespace dbframe::testing
