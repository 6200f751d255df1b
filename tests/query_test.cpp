// Tests of the query object and its row enumerator, run end to end on SQLite files:
// walking rows, binding by position, refusals, and the release of statements.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

using QueryTest = SqliteFixture;

// Before the first prepare a query has no result set, so each call here answers a fixed default
// instead of failing. The setInt call is ignored: its value is not kept for a later prepare.
TEST_F(QueryTest, NewQueryAnswersAsInactiveAndDropsBindings) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(q->rowsAffected(), -1);
  EXPECT_EQ(q->lastInsertedId(), 0);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->clearBindValues(), 0);
  EXPECT_EQ(q->setInt(0, 7), 0);
  EXPECT_EQ(q->resultSet, nullptr) << "binding before the first prepare makes no result set";
  EXPECT_EQ(q->rowIndex(), SQL_BeforeFirstRow);
  EXPECT_EQ(q->rowRecord()->isEmpty(), 1);

  // Nothing was ever prepared, so there is nothing to run again.
  EXPECT_EQ(q->execute(Text()), 0);
  // The error is recorded on the connection, not on the query, so queries that share a connection
  // also share its last error.
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(message(), "Cannot execute empty statement");
}

TEST_F(QueryTest, SelectOfOneIsWalkedRowByRow) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->execute(u"SELECT 1"), 1);
  EXPECT_EQ(q->isActive(), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), 0);
  ASSERT_NE(q->value(0), nullptr);
  // SQLite hands the integer over as a 64-bit DBTYPE_LONG value, which is why the test reads it
  // with getLong.
  EXPECT_EQ(q->value(0)->kind(), DBTYPE_LONG);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  // Positions count from 0, so -1 and 1 are the nearest misses on either side of the only column.
  // Both answer null rather than reading outside the row.
  EXPECT_EQ(q->value(-1), nullptr);
  EXPECT_EQ(q->value(1), nullptr);
  EXPECT_EQ(q->nextRow(), 0);
}

// Executing with an empty text means running the statement already prepared. The bindings stay in
// the result set between runs, so only a changed position needs setting again.
TEST_F(QueryTest, PreparedInsertRunsOncePerExecuteWithItsCurrentBindings) {
  run(u"CREATE TABLE t(a INTEGER)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"INSERT INTO t(a) VALUES(?)"), 1);
  q->setInt(0, 7);
  // This second reference makes the bound value shared. Because of it, setInt(0, 8) has to put a
  // new object in the slot instead of writing 8 into this one, and the replaced object is then
  // emptied.
  const Ref<TDBType> seven = q->resultSet->boundValues.at(0);
  ASSERT_EQ(q->execute(Text()), 1);
  q->setInt(0, 8);
  EXPECT_EQ(seven->isNull(), 1) << "the value that 8 replaced is cleared for every holder";
  ASSERT_EQ(q->execute(Text()), 1);
  EXPECT_EQ(q->rowsAffected(), 1);
  // The table is new and has no key of its own, so SQLite numbers its rows 1 and 2, and the second
  // insert reports 2.
  EXPECT_EQ(q->lastInsertedId(), 2);

  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 2);
  EXPECT_EQ(scalarText(u"SELECT group_concat(a, ',') FROM t"), u"7,8");
}

// A value nobody else holds is set in place: no new object per row, and the statement
// still sees each new value, also after clearBindValues and across kinds.
TEST_F(QueryTest, UnsharedBoundValueIsSetInPlace) {
  // The columns have no declared type, so SQLite applies no conversion and stores each value in
  // the type it was bound with.
  run(u"CREATE TABLE t(a, b)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  // The ?1 names the first parameter again, so a single bind fills both columns, and b records the
  // type that SQLite really received.
  ASSERT_EQ(q->prepare(u"INSERT INTO t(a, b) VALUES(?, typeof(?1))"), 1);
  // Each setter gets three row numbers in the loop. The halves and quarters added for the real
  // kinds are exact in binary, so their text can be compared literally.
  const std::vector<std::function<void(int)>> setters = {
      [&](int i) { q->setLong(0, i); },
      [&](int i) { q->setInt(0, i); },
      [&](int i) { q->setDouble(0, i + 0.5); },
      [&](int i) { q->setFloat(0, static_cast<float>(i) + 0.25f); },
      [&](int i) { q->setString(0, T("s" + std::to_string(i))); },
  };
  int row = 0;
  for (const auto& set : setters) {
    set(++row);
    // A plain pointer is taken on purpose: a Ref would count as another holder and the next set
    // would replace the object. It is read after the first set of each kind, so a change of kind
    // may still bring a new object.
    const TDBType* first = q->resultSet->boundValues.at(0).get();
    ASSERT_EQ(q->execute(Text()), 1) << message();
    set(++row);
    // This second value is bound but never executed; it only shows that the object stays. Its
    // number is therefore absent from the table, such as 2 for the first setter and 5 for the
    // second.
    EXPECT_EQ(q->resultSet->boundValues.at(0).get(), first);
    // Clearing empties the value but leaves its object in the slot, so the next set can fill the
    // same object again.
    q->clearBindValues();
    set(++row);
    EXPECT_EQ(q->resultSet->boundValues.at(0).get(), first);
    ASSERT_EQ(q->execute(Text()), 1) << message();
  }
  // Two of every three numbers reach the table. The first setter gets 1, 2 and 3 and stores 1 and
  // 3; the last gets 13, 14 and 15 and stores s13 and s15.
  EXPECT_EQ(scalarText(u"SELECT group_concat(a || ':' || b, ',') FROM t"),
            u"1:integer,3:integer,4:integer,6:integer,7.5:real,9.5:real,10.25:real,12.25:real,"
            u"s13:text,s15:text");
}

// One refused call together with the error it must leave on the connection: message is the exact
// text and kind is the errorType.
struct Refusal {
  const char* what;
  bool closed;      // on a connection that never opened
  bool viaPrepare;  // prepare(text) rather than execute(text)
  Text text;
  const char* message;
  int32_t kind;
};

TEST_F(QueryTest, RefusesEmptyStatementsAndClosedConnections) {
  // Blanks and tabs alone count as empty text. The message names the call that was refused, except
  // on a closed connection, where prepare and execute report the same text.
  const Refusal cases[] = {
      {"prepare of empty text", false, true, Text(), "Cannot prepare empty statement",
       TDatabaseError::ERROR_STATEMENT},
      {"execute of blanks and a tab", false, false, u"  \t ", "Cannot execute empty statement",
       TDatabaseError::ERROR_STATEMENT},
      {"prepare on a closed connection", true, true, u"SELECT 1", "The connection is not open",
       TDatabaseError::ERROR_CONNECTION},
      {"execute on a closed connection", true, false, u"SELECT 1", "The connection is not open",
       TDatabaseError::ERROR_CONNECTION},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The closed connection is created but never opened; the other cases use the fixture's open
    // one.
    const Ref<TDBSQLite> conn =
        c.closed ? TDBSQLite::Create(Text(), Text(), 0, Text(), Text(), Text(), Text()) : db;
    // The open connection serves more than one case, so an error left by the previous case would
    // make hasError pass here without a new refusal.
    conn->resetError();
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(conn);
    EXPECT_EQ(c.viaPrepare ? q->prepare(c.text) : q->execute(c.text), 0);
    EXPECT_EQ(q->isActive(), 0);
    EXPECT_NE(q->resultSet, nullptr) << "the result set is obtained before the test";
    ASSERT_EQ(conn->hasError(), 1);
    EXPECT_EQ(narrow(conn->error()->error), c.message);
    EXPECT_EQ(conn->error()->errorType, c.kind);
    EXPECT_EQ(conn->error()->errorValue, 0);
  }
}

// SQLite looks up table names when it prepares, so the missing table is refused before anything
// runs. The next successful prepare must reset the connection's error, or callers would see a
// stale one.
TEST_F(QueryTest, SuccessfulPrepareClearsAnEarlierFailure) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  EXPECT_EQ(q->prepare(u"SELECT * FROM missing"), 0);
  EXPECT_EQ(db->hasError(), 1);
  EXPECT_EQ(q->prepare(u"SELECT 1"), 1);
  EXPECT_EQ(db->hasError(), 0);
}

// The unchecked pattern: prepare, bind, execute(""). The run after a failed prepare
// answers what preparing the text answers then: a typo with its own message and code,
// each time.
TEST_F(QueryTest, ExecuteAfterAFailedPrepareAnswersWhatPreparingAnswers) {
  run(u"CREATE TABLE books(title TEXT)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  EXPECT_EQ(q->prepare(u"SELECT * FROM books WHERE titel LIKE ?"), 0);
  const std::string prepared = message();
  EXPECT_EQ(prepared, "Error preparing statement : no such column: titel");
  q->setUtf8(0, "%Dune%");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(message(), prepared);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->errorValue, SQLITE_ERROR);
    EXPECT_EQ(db->error()->retryable(), 0);
    EXPECT_EQ(q->isActive(), 0);
  }
  // What was refused before the driver saw the text is refused the same way again.
  EXPECT_EQ(q->prepare(Text()), 0);
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(message(), "Cannot prepare empty statement");
}

// A prepare that met another connection's lock stays retryable, and once the lock has
// gone the next execute("") runs the statement with what was bound meanwhile.
TEST_F(QueryTest, ExecuteAfterAPrepareThatMetALockRunsOnceTheLockHasGone) {
  run(u"CREATE TABLE books(title TEXT)");
  run(u"INSERT INTO books VALUES ('Dune'), ('Emma')");
  Ref<TDBSQLite> reader = openDb();  // has not read the schema yet
  Ref<TDBSQLite> writer = openDb();
  run(writer, u"BEGIN EXCLUSIVE TRANSACTION");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(reader);
  EXPECT_EQ(q->prepare(u"SELECT title FROM books WHERE title LIKE ?"), 0);
  ASSERT_EQ(reader->hasError(), 1);
  EXPECT_EQ(narrow(reader->error()->error), "Error preparing statement : database is locked (5) ");
  q->setUtf8(0, "E%");
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(narrow(reader->error()->error), "Error preparing statement : database is locked");
  EXPECT_EQ(reader->error()->errorValue, SQLITE_BUSY);
  EXPECT_EQ(reader->error()->retryable(), 1);

  ASSERT_EQ(writer->rollback(), 1);
  ASSERT_EQ(q->execute(Text()), 1) << narrow(reader->error()->toString());
  EXPECT_EQ(reader->hasError(), 0);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getString(), u"Emma");
  EXPECT_EQ(q->nextRow(), 0);
  q->setUtf8(0, "D%");
  ASSERT_EQ(q->execute(Text()), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getString(), u"Dune");
  q.reset();
  reader->close();
  writer->close();
}

// Fixture with three rows whose n runs from 1 to 3, so a skipped or repeated row shows up in the
// collected numbers.
class RowsTest : public SqliteFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the statements below run on the connection it
    // provides.
    SqliteFixture::SetUp();
    run(u"CREATE TABLE t(n INTEGER, s TEXT)");
    run(u"INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  }
};

TEST_F(RowsTest, EnumeratorHandsOutOneRecordRefreshedForEachRow) {
  Ref<TDatabaseQuery> q = run(u"SELECT n, s FROM t ORDER BY n");
  Ref<TRowEnumerator> e = q->ObjectEnumerator();
  // HasNext does the moving and NextObject only hands out the current row, so before the first
  // HasNext there is nothing to hand out.
  EXPECT_EQ(e->NextObject(), nullptr);
  std::vector<TQueryRecord*> seen;
  std::vector<int64_t> ns;
  std::vector<Text> ss;
  while (e->HasNext() == 1) {
    Ref<TQueryRecord> r = e->NextObject();
    ASSERT_NE(r, nullptr);
    seen.push_back(r.get());
    // The values are copied out inside the loop, since the same record shows the next row after
    // the following HasNext.
    ns.push_back(r->getLong(0));
    ss.push_back(r->getStringByName(u"s"));
  }
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(ss, (std::vector<Text>{u"one", u"two", u"three"}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(e->HasNext(), 0);
}

TEST_F(RowsTest, RangeForWalksTheSameRows) {
  Ref<TDatabaseQuery> q = run(u"SELECT n FROM t ORDER BY n");
  std::vector<int64_t> ns;
  for (const Ref<TQueryRecord>& r : q->rows())
    ns.push_back(r->getLong(0));
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3}));
}

// HasNext is not a mere question: each call that answers 1 has moved on by a row. Two calls in a
// row land on n = 2, and the row with n = 1 is lost to the caller.
TEST_F(RowsTest, HasNextTwiceSkipsARow) {
  Ref<TDatabaseQuery> q = run(u"SELECT n FROM t ORDER BY n");
  Ref<TRowEnumerator> e = q->ObjectEnumerator();
  ASSERT_EQ(e->HasNext(), 1);
  ASSERT_EQ(e->HasNext(), 1);
  EXPECT_EQ(e->NextObject()->getLong(0), 2);
}

TEST_F(RowsTest, EmptyResultYieldsNothingButDescribesItsColumns) {
  Ref<TDatabaseQuery> q = run(u"SELECT n, s FROM t WHERE n > 100");
  // Active means that the statement was executed, not that it has rows.
  EXPECT_EQ(q->isActive(), 1);
  int rows = 0;
  for (const Ref<TQueryRecord>& r : q->rows()) {
    (void)r;
    ++rows;
  }
  EXPECT_EQ(rows, 0);

  // The columns are known from the statement itself, so the record is laid out with both fields
  // and marked as an empty set. The values have a slot per column, but no row ever filled them.
  const Ref<TQueryRecord> rec = q->resultSet->rec;
  EXPECT_EQ(rec->count(), 2);
  EXPECT_EQ(rec->_isEmptySet, 1);
  EXPECT_EQ(rec->getField(1)->name, u"s");
  ASSERT_EQ(q->resultSet->values.size(), 2u);
  EXPECT_EQ(q->resultSet->values[0], nullptr);
  EXPECT_EQ(q->resultSet->values[1], nullptr);
}

// Past the end of the rows, and after a statement without rows, nextRow keeps answering 0
// and never runs the statement again; only a new execute starts over.
TEST_F(RowsTest, NextRowAfterTheEndStaysAtTheEnd) {
  Ref<TDatabaseQuery> sel = run(u"SELECT n FROM t ORDER BY n");
  int rows = 0;
  while (sel->nextRow() == 1)
    ++rows;
  EXPECT_EQ(rows, 3);
  // SQLite can start a finished statement over when it is stepped again, so the query has to
  // remember that it reached the end. Without that, this call would hand out the first row once
  // more.
  EXPECT_EQ(sel->nextRow(), 0);
  EXPECT_EQ(sel->nextRow(), 0);
  ASSERT_EQ(sel->execute(Text()), 1);
  ASSERT_EQ(sel->nextRow(), 1);
  EXPECT_EQ(sel->value(0)->getLong(), 1);

  Ref<TDatabaseQuery> empty = run(u"SELECT n FROM t WHERE n > 100");
  EXPECT_EQ(empty->nextRow(), 0);
  EXPECT_EQ(empty->nextRow(), 0);

  // For a statement that writes, a restart would be worse than a repeated row: each extra nextRow
  // would insert (4, 'four') again, which the final count would reveal.
  Ref<TDatabaseQuery> ins = run(u"INSERT INTO t VALUES (4, 'four')");
  EXPECT_EQ(ins->nextRow(), 0);
  EXPECT_EQ(ins->nextRow(), 0);
  EXPECT_EQ(ins->rowIndex(), SQL_BeforeFirstRow);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t WHERE n = 4"), 1) << "the INSERT ran once";
}

// A prepared lookup run again with each new key hands out that key's row first, even when
// the previous execution was left on its first row.
TEST_F(RowsTest, ReexecutedLookupAlwaysStartsAtItsFirstRow) {
  run(u"CREATE TABLE k(id INTEGER PRIMARY KEY, v INTEGER)");
  // One transaction around the 200 inserts lets SQLite write to disk once at the commit instead of
  // after every row.
  ASSERT_EQ(db->startTransaction(), 1);
  Ref<TDatabaseQuery> ins = TDatabaseQuery::Create(db);
  ASSERT_EQ(ins->prepare(u"INSERT INTO k(id, v) VALUES(?, ?)"), 1);
  for (int32_t id = 1; id <= 200; ++id) {
    ins->setInt(0, id);
    ins->setInt(1, id * 10);
    ASSERT_EQ(ins->execute(Text()), 1);
  }
  // Dropping the query releases the prepared insert, so it is no longer alive when the transaction
  // is committed.
  ins.reset();
  ASSERT_EQ(db->commit(), 1);

  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT v FROM k WHERE id = ?"), 1);
  for (int32_t id = 1; id <= 200; ++id) {
    SCOPED_TRACE(id);
    q->setInt(0, id);
    ASSERT_EQ(q->execute(Text()), 1);
    // Only one nextRow is made per key, so the end is never reached and execute itself must rewind
    // the statement. The row index has to be back at 0 each time, and key 3 must give 30, not a
    // value left from key 2.
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->rowIndex(), 0);
    EXPECT_EQ(q->value(0)->getLong(), id * 10);
  }
}

// Whether an execution has rows is that execution's own answer: a lookup that once found
// nothing still hands out the rows of the keys it finds later, and the other way round.
TEST_F(RowsTest, EachExecutionSaysItselfWhetherItHasRows) {
  run(u"CREATE TABLE person(name TEXT)");
  run(u"INSERT INTO person VALUES ('Ada'), ('Grace')");
  // The first list begins with a miss, the second alternates hits and misses, so a remembered
  // answer would fail in either direction.
  const struct {
    std::vector<Text> keys;
    std::vector<int> rows;
  } cases[] = {
      {{u"Nobody", u"Ada", u"Grace"}, {0, 1, 1}},
      {{u"Ada", u"Nobody", u"Grace", u"Nobody"}, {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT name FROM person WHERE name = ?"), 1);
    std::vector<int> rows;
    for (const Text& key : c.keys) {
      q->setString(0, key);
      ASSERT_EQ(q->execute(Text()), 1);
      int n = 0;
      for (const Ref<TQueryRecord>& r : q->rows()) {
        // Comparing the name with the key also shows that the row belongs to the current binding
        // and not to the previous one.
        EXPECT_EQ(r->getStringByName(u"name"), key);
        ++n;
      }
      rows.push_back(n);
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// The statement of a query lives exactly as long as the query's last holder.
TEST_F(QueryTest, DroppedQueriesLeaveNoLiveStatement) {
  run(u"CREATE TABLE t(a)");
  run(u"INSERT INTO t VALUES (1), (2)");
  {
    Ref<TDatabaseQuery> q = run(u"SELECT a FROM t");
    // Only the first of two rows is read, so the query is dropped in the middle of its walk rather
    // than after SQLite has finished the statement.
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(db->queries.size(), 1u);
  }
  EXPECT_TRUE(db->queries.empty());

  Ref<TDatabaseQuery> freed = run(u"SELECT a FROM t");
  // An explicit free does the same while a holder remains: the query leaves the connection's list
  // and lets go of its connection, yet can still be asked whether it is active.
  freed->free();
  EXPECT_TRUE(db->queries.empty());
  EXPECT_EQ(freed->isActive(), 0);
  EXPECT_EQ(freed->conn, nullptr);
}

TEST_F(QueryTest, QueryOutlivingItsConnectionRefClosesTheFileWhenDropped) {
  run(u"CREATE TABLE t(a)");
  run(u"INSERT INTO t VALUES (1), (2)");
  // A weak pointer watches the connection without keeping it alive, so it expires exactly when the
  // last real holder goes.
  std::weak_ptr<TDBSQLite> weak = db;
  Ref<TDatabaseQuery> q = run(u"SELECT a FROM t");
  ASSERT_EQ(q->nextRow(), 1);  // mid-walk: the statement holds a read lock
  // The fixture's own reference goes first, which leaves the query as the only holder of the
  // connection.
  db.reset();
  EXPECT_FALSE(weak.expired()) << "the query keeps its connection";
  EXPECT_EQ(q->value(0)->getLong(), 1);
  q.reset();
  EXPECT_TRUE(weak.expired());

  // Nothing of the dropped connection holds the file any more.
  Ref<TDBSQLite> other = openDb();
  // An exclusive transaction cannot start while another connection still holds a read lock in
  // rollback-journal mode, so its success shows that the unfinished SELECT was released.
  run(other, u"BEGIN EXCLUSIVE TRANSACTION");
  EXPECT_EQ(other->commit(), 1);
  other->close();
  EXPECT_EQ(other->hasError(), 0);
}

}  // namespace
}  // namespace dbframe::testing
