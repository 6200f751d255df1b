// Tests of the SQLite connection's transactions: begin, commit and rollback on a real
// file seen from a second connection, their chained failure messages, and live statements.
#include <gtest/gtest.h>

#include <string>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

class TransactionTest : public SqliteFixture {
 protected:
  void SetUp() override {
    SqliteFixture::SetUp();
    run(u"CREATE TABLE t(a INTEGER)");
    reader = openDb();
  }
  void TearDown() override {
    reader.reset();
    SqliteFixture::TearDown();
  }

  // The row count as another connection sees it.
  int64_t committedRows() {
    Ref<TDatabaseQuery> q = run(reader, u"SELECT count(*) FROM t");
    return q->nextRow() == 1 ? q->value(0)->getLong() : -1;
  }

  Ref<TDBSQLite> reader;
};

TEST_F(TransactionTest, CommitKeepsRowsAndRollbackDropsThem) {
  ASSERT_EQ(db->startTransaction(), 1);
  run(u"INSERT INTO t VALUES (1), (2)");
  EXPECT_EQ(committedRows(), 0);
  ASSERT_EQ(db->commit(), 1);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(committedRows(), 2);

  ASSERT_EQ(db->startTransaction(), 1);
  run(u"INSERT INTO t VALUES (3)");
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 3);
  ASSERT_EQ(db->rollback(), 1);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 2);
  EXPECT_EQ(committedRows(), 2);
}

// An Immediate guard holds the write lock from its start: another connection's write is
// refused before this one has written anything; a Deferred guard takes it only with its
// first write. An inner guard (a savepoint) begins alike in both modes.
TEST_F(TransactionTest, ImmediateGuardTakesTheWriteLockAtOnce) {
  for (const TDBTransaction::Mode mode : {TDBTransaction::Deferred, TDBTransaction::Immediate}) {
    SCOPED_TRACE(mode == TDBTransaction::Immediate ? "Immediate" : "Deferred");
    TDBTransaction tx(db, mode);
    ASSERT_EQ(tx.isActive(), 1);
    EXPECT_EQ(tx.depth(), 1);
    reader->executeQuery(u"INSERT INTO t VALUES (9)");
    if (mode == TDBTransaction::Immediate) {
      EXPECT_EQ(reader->hasError(), 1);
      EXPECT_EQ(reader->error()->errorValue, SQLITE_BUSY);
    } else {
      EXPECT_EQ(reader->hasError(), 0);
    }
    {
      TDBTransaction inner(db, mode);
      EXPECT_EQ(inner.depth(), 2);
    }
    EXPECT_EQ(tx.rollback(), 1);
    EXPECT_EQ(tx.depth(), 0);
  }
  run(u"DELETE FROM t");
}

// A rejected statement leaves the method's own message with the statement's message
// appended, kind ERROR_TRANSACTION and no native code.
TEST_F(TransactionTest, RejectedStatementsGiveChainedMessages) {
  const struct {
    const char* what;
    int32_t (TDBSQLite::*method)();
    bool inTransaction;
    std::string message;
  } cases[] = {
      {"commit", &TDBSQLite::commit, false,
       "Error committing transaction : cannot commit - no transaction is active"},
      {"rollback", &TDBSQLite::rollback, false,
       "Error rolling back transaction : cannot rollback - no transaction is active"},
      {"begin", &TDBSQLite::startTransaction, true,
       "Error starting transaction : cannot start a transaction within a transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.inTransaction) {
      ASSERT_EQ(db->startTransaction(), 1);
    }
    EXPECT_EQ(((*db).*c.method)(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
    EXPECT_EQ(db->error()->errorValue, 0);
    if (c.inTransaction) {
      ASSERT_EQ(db->rollback(), 1);
    }
  }
}

TEST_F(TransactionTest, FirstFailureOfAConnectionKeepsTheStatementsCodeInItsDetail) {
  Ref<TDBSQLite> fresh = openDb("fresh.db");
  EXPECT_EQ(fresh->commit(), 0);
  EXPECT_EQ(narrow(fresh->error()->toString()),
            "(1) Error committing transaction : cannot commit - no transaction is active (1)  "
            ": Successful result");
}

TEST_F(TransactionTest, ClosedConnectionRefusesQuietly) {
  Ref<TDBSQLite> never = TDBSQLite::Create(Text(), Text(), 0, Text(), Text(), Text(), Text());
  db->setError(u"earlier", Text(), TDatabaseError::ERROR_STATEMENT, 0);
  db->close();
  for (const Ref<TDBSQLite>& conn : {never, db}) {
    EXPECT_EQ(conn->startTransaction(), 0);
    EXPECT_EQ(conn->commit(), 0);
    EXPECT_EQ(conn->rollback(), 0);
  }
  EXPECT_EQ(never->hasError(), 0);
  EXPECT_EQ(message(), "earlier");
}

// commit and rollback rewind every live statement first, so that one left mid-walk does
// not keep the transaction open. A write that answers rows has finished when execute
// returns: its rows are kept apart from the statement, and stay.
TEST_F(TransactionTest, CommitRewindsStatementsLeftMidWalk) {
  ASSERT_EQ(db->startTransaction(), 1);
  Ref<TDatabaseQuery> ret = run(u"INSERT INTO t VALUES (1), (2) RETURNING a");
  ASSERT_EQ(ret->nextRow(), 1);
  Ref<TDatabaseQuery> sel = run(u"SELECT a FROM t");
  ASSERT_EQ(sel->nextRow(), 1);

  ASSERT_EQ(db->commit(), 1) << message();
  EXPECT_EQ(committedRows(), 2);
  EXPECT_EQ(sel->rowIndex(), SQL_BeforeFirstRow);
  // The rewound walk is over: no row is handed out again. The INSERT's second row is
  // still there to read, and the INSERT does not run a second time.
  ASSERT_EQ(ret->nextRow(), 1);
  EXPECT_EQ(ret->value(0)->getLong(), 2);
  EXPECT_EQ(ret->nextRow(), 0);
  EXPECT_EQ(sel->nextRow(), 0);
  EXPECT_EQ(committedRows(), 2);

  ASSERT_EQ(db->startTransaction(), 1);
  run(u"INSERT INTO t VALUES (3)");
  ASSERT_EQ(sel->execute(Text()), 1);
  ASSERT_EQ(sel->nextRow(), 1);
  ASSERT_EQ(db->rollback(), 1) << message();
  EXPECT_EQ(sel->rowIndex(), SQL_BeforeFirstRow);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 2);
}

// A walk that a commit or rollback rewound before its end says so at its next step, as a
// failed step does, instead of ending as if the rows were over. A walk already over says
// nothing, and running the statement again walks it afresh.
TEST_F(TransactionTest, AWalkEndedByTheTransactionSaysSo) {
  run(u"INSERT INTO t VALUES (1), (2), (3)");
  const std::string cut =
      "The transaction's end reset the statement : its rows ended there; execute it again "
      "to read them";
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    Ref<TDatabaseQuery> q = run(u"SELECT a FROM t ORDER BY a");
    Ref<TDatabaseQuery> notStarted = run(u"SELECT a FROM t ORDER BY a");
    Ref<TDatabaseQuery> over = run(u"SELECT a FROM t WHERE a = 1");
    ASSERT_EQ(over->nextRow(), 1);
    ASSERT_EQ(over->nextRow(), 0);
    int32_t seen = 0;
    for (const Ref<TQueryRecord>& row : q->rows()) {
      ++seen;
      EXPECT_EQ(row->getLong(0), seen);
      ASSERT_EQ(db->startTransaction(), 1);
      run(u"UPDATE t SET a = a WHERE a = 1");
      ASSERT_EQ(commit ? db->commit() : db->rollback(), 1) << message();
    }
    EXPECT_EQ(seen, 1);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(message(), cut);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);

    db->resetError();
    EXPECT_EQ(notStarted->nextRow(), 0);  // its first row was fetched, never handed out
    EXPECT_EQ(message(), cut);
    db->resetError();
    EXPECT_EQ(over->nextRow(), 0);
    EXPECT_EQ(db->hasError(), 0);

    ASSERT_EQ(q->execute(Text()), 1) << message();
    seen = 0;
    while (q->nextRow() == 1)
      ++seen;
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(db->hasError(), 0);
  }
}

}  // namespace
}  // namespace dbframe::testing
