// Tests of the SQLite result set on real database files: binding by value kind, reading
// by storage class, the description of columns, failures with SQLite's messages, locks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/heap_in_use.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

using ResultSetTest = SqliteFixture;

std::string bytesOf(const Ref<TDBType>& v) {
  if (!v || v->getBlob() == nullptr) return std::string();
  return std::string(static_cast<const char*>(v->getBlob()), static_cast<std::size_t>(v->size()));
}

TSQLiteResultSet& sqliteSet(const Ref<TDatabaseQuery>& q) {
  return static_cast<TSQLiteResultSet&>(*q->resultSet);
}

TEST_F(ResultSetTest, ValuesFollowTheStorageClassOfEachValue) {
  Ref<TDatabaseQuery> q = run(u"SELECT 42, 2.5, 'text', x'00ff10', NULL");
  ASSERT_EQ(q->nextRow(), 1);
  const int32_t kinds[] = {DBTYPE_LONG, DBTYPE_DOUBLE, DBTYPE_STRING, DBTYPE_BLOB};
  for (int32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(q->value(i), nullptr);
    EXPECT_EQ(q->value(i)->kind(), kinds[i]);
    EXPECT_EQ(q->value(i)->isNull(), 0);
  }
  EXPECT_EQ(q->value(0)->getLong(), 42);
  EXPECT_EQ(q->value(1)->getDouble(), 2.5);
  EXPECT_EQ(q->value(2)->getString(), u"text");
  EXPECT_EQ(q->value(4), nullptr) << "a NULL on the first row leaves the slot without object";

  // The blob owns a copy, not SQLite's memory for the row.
  const Ref<TDBType> blob = q->value(3);
  EXPECT_EQ(static_cast<TDBBlob&>(*blob)._owner, 1);
  EXPECT_NE(blob->getBlob(),
            sqlite3_column_blob(static_cast<sqlite3_stmt*>(q->resultSet->stmtHandle), 3));
  EXPECT_EQ(bytesOf(blob), std::string("\x00\xff\x10", 3));
}

TEST_F(ResultSetTest, NextRowClearsTheValuesOfThePreviousRowForEveryHolder) {
  Ref<TDatabaseQuery> q = run(u"SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT NULL");
  ASSERT_EQ(q->nextRow(), 1);
  const Ref<TDBType> five = q->value(0);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(five->isNull(), 1);
  const Ref<TDBType> six = q->value(0);
  EXPECT_EQ(six->getLong(), 6);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0), six) << "a NULL keeps the slot's object, cleared";
  EXPECT_EQ(six->isNull(), 1);
}

TEST_F(ResultSetTest, EmptyTextReadsBackAsANullString) {
  Ref<TDatabaseQuery> q = run(u"SELECT ''");
  ASSERT_EQ(q->nextRow(), 1);
  ASSERT_NE(q->value(0), nullptr);
  EXPECT_EQ(q->value(0)->kind(), DBTYPE_STRING);
  EXPECT_EQ(q->value(0)->isNull(), 1);
}

TEST_F(ResultSetTest, TextBeyondAsciiRoundTripsAsUtf8) {
  const Text text = u"caf\u00e9 \u20ac \U0001F600";
  run(u"CREATE TABLE t(s TEXT)");
  Ref<TDatabaseQuery> ins = TDatabaseQuery::Create(db);
  ASSERT_EQ(ins->prepare(u"INSERT INTO t VALUES(?)"), 1);
  ins->setString(0, text);
  ASSERT_EQ(ins->execute(Text()), 1);

  EXPECT_EQ(scalarText(u"SELECT hex(s) FROM t"), u"636166C3A920E282AC20F09F9880");
  EXPECT_EQ(scalar(u"SELECT length(s) FROM t"), 8) << "SQLite counts 8 characters";
  EXPECT_EQ(scalarText(u"SELECT s FROM t"), text);
}

struct BindCase {
  const char* what;
  std::function<void(TDatabaseQuery&)> bind;
  Text type;   // typeof(?1)
  Text quote;  // quote(?1)
};

// Each value kind reaches SQLite as the storage class that fits it.
TEST_F(ResultSetTest, BoundValuesReachSQLiteByKind) {
  const Ref<TDBDate> date = TDBDate::Set(2024, 2, 29);
  static const unsigned char bytes[] = {0x01, 0x00, 0xab};
  const BindCase cases[] = {
      {"int", [](TDatabaseQuery& q) { q.setInt(0, -5); }, u"integer", u"-5"},
      {"long", [](TDatabaseQuery& q) { q.setLong(0, int64_t{1} << 40); }, u"integer",
       u"1099511627776"},
      {"double", [](TDatabaseQuery& q) { q.setDouble(0, 2.5); }, u"real", u"2.5"},
      {"float", [](TDatabaseQuery& q) { q.setFloat(0, 0.1f); }, u"real",
       u"1.00000001490116119384e-01"},
      {"string", [](TDatabaseQuery& q) { q.setString(0, u"it's"); }, u"text", u"'it''s'"},
      {"empty string", [](TDatabaseQuery& q) { q.setString(0, Text()); }, u"null", u"NULL"},
      {"no object", [](TDatabaseQuery& q) { q.bindValue(0, nullptr); }, u"null", u"NULL"},
      {"cleared int",
       [](TDatabaseQuery& q) {
         Ref<TDBInt> v = TDBInt::Set(3);
         v->clear();
         q.bindValue(0, v);
       },
       u"null", u"NULL"},
      {"date", [&](TDatabaseQuery& q) { q.bindValue(0, date); }, u"text", u"'2024-02-29'"},
      {"date-time set from a number",
       [](TDatabaseQuery& q) {
         const int64_t v = TDBDateTime::Set(2023, 11, 14, 22, 13, 20)->getDate();
         q.bindValue(0, TDBDateTime::SetWithLong(v));
       },
       u"text", u"'2023-11-14 22:13:20'"},
      {"blob", [](TDatabaseQuery& q) { q.bindValue(0, TDBBlob::Set(bytes, 3, 1)); }, u"blob",
       u"X'0100AB'"},
      {"not-null blob without bytes",
       [](TDatabaseQuery& q) { q.bindValue(0, TDBBlob::Set(nullptr, 0, 0)); }, u"blob", u"X''"},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT typeof(?1), quote(?1), ?1"), 1);
    c.bind(*q);
    ASSERT_EQ(q->execute(Text()), 1) << message();
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(narrow(q->value(0)->getString()), narrow(c.type));
    EXPECT_EQ(narrow(q->value(1)->getString()), narrow(c.quote));
  }

  // The float is widened exactly, not rounded to the nearest double of its decimal text.
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
  q->setFloat(0, 0.1f);
  ASSERT_EQ(q->execute(Text()), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getDouble(), static_cast<double>(0.1f));
  EXPECT_NE(q->value(0)->getDouble(), 0.1);
}

// What SQLite reads of a bound blob or text is a copy, small or large: clearing or
// rebinding the value while the statement is still handing out rows must not change (or
// free) what it reads.
TEST_F(ResultSetTest, BoundBlobAndTextAreCopied) {
  run(u"CREATE TABLE three(n)");
  run(u"INSERT INTO three VALUES (1), (2), (3)");
  for (const std::size_t size : {std::size_t{8}, std::size_t{10000}}) {
    SCOPED_TRACE(size);
    std::string original(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      original[i] = static_cast<char>(i * 7 + 1);
    original[2] = '\0';
    const Text text(size, u'\u00e9');
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?1, ?2, n FROM three"), 1);
    q->bindValue(0, TDBBlob::Set(original.data(), static_cast<int32_t>(size), 1));
    q->setString(1, text);
    ASSERT_EQ(q->execute(Text()), 1);
    for (int row = 0; row < 3; ++row) {
      SCOPED_TRACE(row);
      ASSERT_EQ(q->nextRow(), 1);
      EXPECT_EQ(bytesOf(q->value(0)), original);
      EXPECT_EQ(q->value(1)->getString(), text);
      q->clearBindValues();  // frees the blob's own copy, empties the text
      const std::string junk(size, static_cast<char>(0xee + row));
      q->bindValue(0, TDBBlob::Set(junk.data(), static_cast<int32_t>(size), 1));
      q->setString(1, Text(size, u'x'));
    }
  }
}

struct DeclaredType {
  Text decl;
  int32_t kind;
};

TEST_F(ResultSetTest, DeclaredTypesMapToFieldKinds) {
  const DeclaredType cases[] = {
      {u"INTEGER", DBTYPE_LONG},   {u"integer", DBTYPE_LONG},
      {u"Int", DBTYPE_LONG},       {u"NUMERIC(10,2)", DBTYPE_DOUBLE},
      {u"numeric", DBTYPE_DOUBLE}, {u"DOUBLE", DBTYPE_DOUBLE},
      {u"FLOAT", DBTYPE_DOUBLE},   {u"REAL", DBTYPE_STRING},
      {u"BIGINT", DBTYPE_STRING},  {u"VARCHAR(20)", DBTYPE_STRING},
      {u"DATE", DBTYPE_STRING},    {u"DOUBLE PRECISION", DBTYPE_STRING},
      {u"BLOB", DBTYPE_BLOB},
  };
  Text create = u"CREATE TABLE d(";
  Text select = u"SELECT ";
  int n = 0;
  for (const DeclaredType& c : cases) {
    const std::string col = "c" + std::to_string(n++);
    create += T(col) + u" " + c.decl + u", ";
    select += T(col) + u", ";
  }
  create += u"last)";
  select += u"c0 + 1 FROM d";
  run(create);

  // Described also when the table has no rows.
  Ref<TDatabaseQuery> q = run(select);
  const Ref<TQueryRecord> rec = q->resultSet->rec;
  ASSERT_EQ(rec->count(), n + 1);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(narrow(cases[i].decl));
    EXPECT_EQ(rec->getField(i)->fType, cases[i].kind);
    EXPECT_EQ(rec->getField(i)->name, T("c" + std::to_string(i)));
  }
  EXPECT_EQ(rec->getField(n)->fType, DBTYPE_STRING) << "an expression has no declared type";
}

TEST_F(ResultSetTest, ValueKindFollowsTheStoredValueNotTheDeclaredType) {
  run(u"CREATE TABLE t(n INTEGER)");
  run(u"INSERT INTO t VALUES ('word')");
  Ref<TDatabaseQuery> q = run(u"SELECT n FROM t");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->kind(), DBTYPE_STRING);
  EXPECT_EQ(q->value(0)->getString(), u"word");
  EXPECT_EQ(q->rowRecord()->getField(0)->fType, DBTYPE_LONG);
}

TEST_F(ResultSetTest, FieldNamesKeepWhatFollowsTheLastPoint) {
  run(u"CREATE TABLE t(a)");
  run(u"PRAGMA short_column_names = OFF");
  run(u"PRAGMA full_column_names = ON");
  const struct {
    Text sql;
    Text name;
  } cases[] = {
      {u"SELECT t.a FROM t", u"a"},           // SQLite names it "t.a"
      {u"SELECT round(1.25, 1)", u"25, 1)"},  // the point of the decimal number
      {u"SELECT 1.5 + 2.25", u"25"},         {u"SELECT a AS \"x.y.z\" FROM t", u"z"},
      {u"SELECT 7 AS plain", u"plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.sql));
    Ref<TDatabaseQuery> q = run(c.sql);
    ASSERT_EQ(q->resultSet->rec->count(), 1);
    EXPECT_EQ(narrow(q->resultSet->rec->getField(0)->name), narrow(c.name));
  }
}

TEST_F(ResultSetTest, InsertIdAndChangeCount) {
  run(u"CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  run(u"INSERT INTO t(id, v) VALUES (41, 'a')");
  Ref<TDatabaseQuery> ins = run(u"INSERT INTO t(v) VALUES ('b')");
  EXPECT_EQ(ins->lastInsertedId(), 42);
  EXPECT_EQ(ins->rowsAffected(), 1);
  Ref<TDatabaseQuery> upd = run(u"UPDATE t SET v = 'c'");
  EXPECT_EQ(upd->rowsAffected(), 2);
}

// execute pre-fetches the first row; the first nextRow hands it out without a step, and
// firstRow only ever moves a result set that is before its first row.
TEST_F(ResultSetTest, FirstRowIsPrefetchedByExecute) {
  Ref<TDatabaseQuery> q = run(u"SELECT 1 UNION ALL SELECT 2");
  TSQLiteResultSet& rs = sqliteSet(q);
  EXPECT_EQ(rs.index, 0);
  EXPECT_EQ(rs.fakeFirstRowFetch, 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), 0);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  EXPECT_EQ(rs.firstRow(), 0);
  EXPECT_EQ(q->rowIndex(), 0);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 2);
}

// A later statement on the same query is read with its own columns.
TEST_F(ResultSetTest, EachPreparedStatementGetsItsOwnColumns) {
  run(u"CREATE TABLE t(a, b, c)");
  run(u"INSERT INTO t VALUES (1, 2, 3)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  const struct {
    Text sql;
    std::vector<Text> names;
  } steps[] = {
      {u"SELECT a, b FROM t", {u"a", u"b"}},
      {u"SELECT c FROM t", {u"c"}},
      {u"SELECT c, b, a FROM t", {u"c", u"b", u"a"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(narrow(s.sql));
    ASSERT_EQ(q->prepare(s.sql), 1);
    ASSERT_EQ(q->execute(Text()), 1);
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TQueryRecord> r = q->rowRecord();
    ASSERT_EQ(r->count(), static_cast<int32_t>(s.names.size()));
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      const int32_t col = static_cast<int32_t>(i);
      EXPECT_EQ(r->getField(col)->name, s.names[i]);
      EXPECT_EQ(q->value(col)->getLong(), s.names[i][0] - u'a' + 1);
    }
    EXPECT_EQ(q->value(static_cast<int32_t>(s.names.size())), nullptr);
  }
}

// A text from which SQLite compiles nothing runs as a statement without rows.
TEST_F(ResultSetTest, TextWithoutAStatementRunsAsOneWithoutRows) {
  for (const Text& sql : {Text(u"-- only a comment"), Text(u";"), Text(u"/* note */ ;")}) {
    SCOPED_TRACE(narrow(sql));
    db->setError(u"left over", Text(), TDatabaseError::ERROR_STATEMENT, 0);
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->execute(sql), 1);
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(q->isActive(), 1);
    EXPECT_EQ(q->resultSet->stmtHandle, nullptr);
    EXPECT_EQ(q->nextRow(), 0);
    EXPECT_EQ(q->rowRecord()->count(), 0);
    EXPECT_EQ(q->execute(Text()), 1) << "and again";
    EXPECT_EQ(q->nextRow(), 0);
  }
}

// execute decides by its own reset, binds and step: an error that an earlier operation
// left on the connection does not make a statement that ran report failure.
TEST_F(ResultSetTest, LeftOverErrorDoesNotFailAnExecute) {
  run(u"CREATE TABLE t(a)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"INSERT INTO t VALUES (1)"), 1);
  Ref<TDatabaseQuery> bad = TDatabaseQuery::Create(db);
  EXPECT_EQ(bad->prepare(u"SELECT * FROM missing"), 0);
  ASSERT_EQ(db->hasError(), 1);

  EXPECT_EQ(q->execute(Text()), 1);
  EXPECT_EQ(q->isActive(), 1);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 1);
}

TEST_F(ResultSetTest, FirstFailureOfAConnectionCarriesItsCode) {
  Ref<TDBSQLite> fresh = openDb("fresh.db");
  Ref<TDatabaseQuery> q = fresh->executeQuery(u"SELECT * FROM tbl");
  ASSERT_EQ(fresh->hasError(), 1);
  const Ref<TDatabaseError> e = fresh->error();
  EXPECT_EQ(narrow(e->error), "Error preparing statement : no such table: tbl (1) ");
  EXPECT_EQ(e->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(e->errorValue, 1);
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(q->resultSet->stmtHandle, nullptr);
  EXPECT_TRUE(fresh->queries.empty()) << "a failed prepare unregisters";

  // A connection whose first statement succeeded got its error object from execute,
  // unlinked: later failures carry the bare message.
  Ref<TDBSQLite> other = openDb("other.db");
  Ref<TDatabaseQuery> ok = TDatabaseQuery::Create(other);
  ASSERT_EQ(ok->execute(u"SELECT 1"), 1);
  other->executeQuery(u"SELECT * FROM tbl");
  EXPECT_EQ(narrow(other->error()->error), "Error preparing statement : no such table: tbl");
  EXPECT_EQ(other->error()->errorValue, 1);
}

// Every failed execute leaves the query inactive, also when an earlier execution of the
// same statement succeeded.
TEST_F(ResultSetTest, FailedExecutesLeaveTheQueryInactive) {
  run(u"CREATE TABLE t(a)");
  struct Failure {
    const char* what;
    std::function<void(TDatabaseQuery&)> provoke;
    std::string message;
    int32_t code;
  };
  const Failure failures[] = {
      {"too few values bound", [](TDatabaseQuery& q) { q.clearBindValues(); },
       "Parameter count mismatch", 0},
      {"too many values bound", [](TDatabaseQuery& q) { q.setInt(1, 2); },
       "Parameter count mismatch", 0},
      {"bind refused by SQLite",
       [this](TDatabaseQuery& q) {
         sqlite3_limit(raw(), SQLITE_LIMIT_LENGTH, 10);
         q.setString(0, u"far longer than ten bytes");
       },
       "Failed to bind parameter (0) : string or blob too big", SQLITE_TOOBIG},
      {"statement freed", [](TDatabaseQuery& q) { q.resultSet->free(); },
       "Statement is not prepared : prepare it again", SQLITE_MISUSE},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
    q->setString(0, u"ok");
    ASSERT_EQ(q->execute(Text()), 1);
    ASSERT_EQ(q->isActive(), 1);

    f.provoke(*q);
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(q->isActive(), 0);
    EXPECT_EQ(q->rowsAffected(), -1);
    EXPECT_EQ(q->value(0), nullptr);
    EXPECT_EQ(q->nextRow(), 0);
    EXPECT_EQ(message(), f.message);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->errorValue, f.code);
    EXPECT_EQ(q->resultSet->stmtHandle, nullptr) << "the statement is finalised";
    EXPECT_TRUE(db->queries.empty());
    sqlite3_limit(raw(), SQLITE_LIMIT_LENGTH, 1000000000);
  }
}

TEST_F(ResultSetTest, ClosingTheConnectionFreesTheStatementsOfLiveQueries) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT 1"), 1);
  ASSERT_EQ(q->execute(Text()), 1);
  db->close();
  EXPECT_EQ(db->hasError(), 0) << "no statement was left to block the close";
  EXPECT_EQ(q->isActive(), 0);
  ASSERT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(db->error()->errorValue, SQLITE_MISUSE);
  ASSERT_EQ(q->prepare(u"SELECT 2"), 1) << "a new prepare brings it back";
  ASSERT_EQ(q->execute(Text()), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 2);
}

// No busy handler: a step that meets another connection's lock fails at once with
// SQLite's message and code, and the same statement runs once the lock is gone.
TEST_F(ResultSetTest, LockedDatabaseFailsAtOnceAndRecovers) {
  run(u"CREATE TABLE t(a)");
  run(u"INSERT INTO t VALUES (1)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT a FROM t"), 1);
  ASSERT_EQ(q->execute(Text()), 1);
  while (q->nextRow() == 1) {
  }

  Ref<TDBSQLite> other = openDb();
  run(other, u"BEGIN EXCLUSIVE TRANSACTION");

  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(message(), "database is locked");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(db->error()->errorValue, SQLITE_BUSY);

  Ref<TDatabaseQuery> upd = db->executeQuery(u"UPDATE t SET a = 2");
  EXPECT_EQ(db->error()->errorValue, SQLITE_BUSY);
  EXPECT_EQ(upd->isActive(), 0);

  ASSERT_EQ(other->rollback(), 1);
  ASSERT_EQ(q->execute(Text()), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  EXPECT_EQ(upd->execute(Text()), 1);
  EXPECT_EQ(scalar(u"SELECT a FROM t"), 2);
  other->close();
}

// A write that answers rows runs to its end inside execute: its outcome, the commit
// included, is known when execute returns, and its rows are walked as any others.
TEST_F(ResultSetTest, WriteAnsweringRowsIsSettledByExecute) {
  run(u"PRAGMA foreign_keys = ON");
  run(u"CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  run(u"CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent(id) "
      u"DEFERRABLE INITIALLY DEFERRED)");
  {
    // The deferred key is checked at the commit, after SQLite handed out the row.
    Ref<TDatabaseQuery> q = db->executeQuery(u"INSERT INTO child (pid) VALUES (42) RETURNING id");
    EXPECT_EQ(q->isActive(), 0);
    EXPECT_EQ(db->hasError(), 1);
    EXPECT_EQ(message(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(db->error()->errorValue, SQLITE_CONSTRAINT);
    EXPECT_EQ(q->nextRow(), 0);
    EXPECT_EQ(q->value(0), nullptr);
  }
  EXPECT_EQ(scalar(u"SELECT count(*) FROM child"), 0);

  run(u"INSERT INTO parent VALUES (42)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"INSERT INTO child (pid) VALUES (?1), (?1), (?1) RETURNING id, pid"), 1);
  q->setInt(0, 42);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  // Committed before the first row is handed out: another connection sees every row.
  Ref<TDBSQLite> other = openDb();
  Ref<TDatabaseQuery> count = run(other, u"SELECT count(*) FROM child");
  ASSERT_EQ(count->nextRow(), 1);
  EXPECT_EQ(count->value(0)->getLong(), 3);
  count.reset();
  other->close();

  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), 0);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowRecord()->getLongByName(u"id"), 2);
  EXPECT_EQ(q->rowRecord()->getLongByName(u"pid"), 42);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), 2);
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->rowsAffected(), 3);

  // Run again: its own rows, through the range as well.
  ASSERT_EQ(q->execute(Text()), 1);
  std::vector<int64_t> ids;
  for (const Ref<TQueryRecord>& r : q->rows())
    ids.push_back(r->getLong(0));
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 5, 6}));
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM child"), 6);
}

// Rows kept from a write say which of their columns were SQL NULL, as stepped rows do.
TEST_F(ResultSetTest, WriteAnsweringRowsKeepsNullApartFromEmptyText) {
  run(u"CREATE TABLE n (a TEXT, b TEXT)");
  Ref<TDatabaseQuery> q = run(u"INSERT INTO n VALUES (NULL, ''), ('', NULL) RETURNING a, b");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->isNull(0), 1);
  EXPECT_EQ(q->isNull(1), 0);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->isNull(0), 0);
  EXPECT_EQ(q->isNull(1), 1);
}

// In rollback-journal mode a reader's transaction keeps a writer from committing: the
// write that answers rows fails at once, and no later statement joins a transaction
// that is rolled back afterwards.
TEST_F(ResultSetTest, WriteAnsweringRowsBlockedByAReaderFailsAndLosesNothingLater) {
  run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, v)");
  run(u"INSERT INTO t (v) VALUES ('before')");
  Ref<TDBSQLite> reader = openDb();
  run(reader, u"BEGIN TRANSACTION");
  Ref<TDatabaseQuery> read = run(reader, u"SELECT count(*) FROM t");
  ASSERT_EQ(read->nextRow(), 1);

  Ref<TDatabaseQuery> ret = TDatabaseQuery::Create(db);
  ASSERT_EQ(ret->prepare(u"INSERT INTO t (v) VALUES ('returning') RETURNING id"), 1);
  EXPECT_EQ(ret->execute(Text()), 0);
  EXPECT_EQ(db->error()->errorValue, SQLITE_BUSY);
  EXPECT_EQ(ret->isActive(), 0);
  Ref<TDatabaseQuery> plain = db->executeQuery(u"INSERT INTO t (v) VALUES ('plain')");
  EXPECT_EQ(db->error()->errorValue, SQLITE_BUSY) << "the reader still holds its lock";

  ASSERT_EQ(reader->commit(), 1);
  read.reset();
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 1) << "nothing reported as done was lost";

  ASSERT_EQ(ret->execute(Text()), 1) << message();
  ASSERT_EQ(ret->nextRow(), 1);
  EXPECT_EQ(ret->value(0)->getLong(), 2);
  ASSERT_EQ(plain->execute(Text()), 1) << message();
  reader->close();
  reader = openDb();
  Ref<TDatabaseQuery> after = run(reader, u"SELECT group_concat(v, ',') FROM t");
  ASSERT_EQ(after->nextRow(), 1);
  EXPECT_EQ(narrow(after->value(0)->getString()), "before,returning,plain");
  after.reset();
  reader->close();
}

// SQLite re-prepares a statement by itself after a schema change, also one made by
// another connection; the next execution reads the rows under the new columns.
TEST_F(ResultSetTest, StatementReparedBySQLiteIsLaidOutAgain) {
  run(u"CREATE TABLE t (a, b, c)");
  run(u"INSERT INTO t VALUES (1, 2, 3)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT * FROM t"), 1);
  Ref<TDBSQLite> other = openDb();
  const struct {
    Text alter;  // run by the other connection before the execution, when not empty
    std::vector<Text> names;
    std::vector<int64_t> values;
  } steps[] = {
      {Text(), {u"a", u"b", u"c"}, {1, 2, 3}},
      {u"ALTER TABLE t DROP COLUMN b", {u"a", u"c"}, {1, 3}},
      {u"ALTER TABLE t RENAME COLUMN c TO d", {u"a", u"d"}, {1, 3}},
      {u"ALTER TABLE t ADD COLUMN e DEFAULT 5", {u"a", u"d", u"e"}, {1, 3, 5}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(narrow(s.alter));
    if (!s.alter.empty()) run(other, s.alter);
    ASSERT_EQ(q->execute(Text()), 1) << message();
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TQueryRecord> r = q->rowRecord();
    ASSERT_EQ(r->count(), static_cast<int32_t>(s.names.size()));
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      EXPECT_EQ(narrow(r->getField(static_cast<int32_t>(i))->name), narrow(s.names[i]));
      EXPECT_EQ(r->getLongByName(s.names[i]), s.values[i]);
    }
    EXPECT_EQ(q->value(static_cast<int32_t>(s.names.size())), nullptr);
    EXPECT_EQ(q->nextRow(), 0);
  }
  other->close();
}

TEST_F(ResultSetTest, RowIndexStopsAtTheLargestValue) {
  Ref<TDatabaseQuery> q = run(u"SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
  ASSERT_EQ(q->nextRow(), 1);
  q->resultSet->setRowIndex(INT32_MAX - 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), INT32_MAX);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowIndex(), INT32_MAX);
  EXPECT_EQ(q->value(0)->getLong(), 3);
  EXPECT_EQ(q->nextRow(), 0);
}

// What a failed execute finalised, and what a close took away, is gone: a later run of
// the held query says so and what to do, however the bindings were mended.
TEST_F(ResultSetTest, ExecuteAfterTheStatementWentSaysToPrepareAgain) {
  struct Case {
    const char* what;
    std::function<void(TDatabaseQuery&)> lose;
  };
  const Case cases[] = {
      {"parameter count mismatch",
       [this](TDatabaseQuery& q) {
         q.setInt(1, 2);
         EXPECT_EQ(q.execute(Text()), 0);
         EXPECT_EQ(message(), "Parameter count mismatch");
         q.clearBindValues();
         q.setInt(0, 1);
       }},
      {"close and open",
       [this](TDatabaseQuery&) {
         db->close();
         ASSERT_EQ(db->open(Text(), Text()), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
    q->setInt(0, 1);
    ASSERT_EQ(q->execute(Text()), 1);
    c.lose(*q);
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(message(), "Statement is not prepared : prepare it again");
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->errorValue, SQLITE_MISUSE);
    EXPECT_EQ(q->isActive(), 0);
  }
}

// The buffer that carries a statement's text to SQLite does not keep a large statement's
// size once the statement is compiled.
// A text is compiled where it lies, its end marked; SQLite's length limit still refuses
// a longer one in its own words, and a text holding a NUL still ends at the NUL (its
// whole length counting against the limit).
TEST_F(ResultSetTest, StatementTextsAroundSQLitesLengthLimit) {
  sqlite3_limit(static_cast<sqlite3*>(db->databaseHandle()), SQLITE_LIMIT_SQL_LENGTH, 20);
  const struct {
    Text sql;
    int64_t value;        // read back when it runs
    const char* failure;  // else the message recorded
  } cases[] = {
      {u"SELECT 123456789012", 123456789012, nullptr},
      {u"SELECT 1234567890123", 1234567890123, nullptr},
      {u"SELECT 12345678901234", 0, "Error preparing statement : statement too long"},
      {Text(u"SELECT 7\0 and more", 19), 7, nullptr},
      {Text(u"SELECT 8") + Text(1, u'\0') + Text(16, u'x'), 0,
       "Error preparing statement : statement too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.sql));
    const Ref<TDatabaseQuery> q = db->executeQuery(c.sql);
    if (c.failure != nullptr) {
      EXPECT_EQ(message(), c.failure);
      EXPECT_EQ(db->error()->errorValue, SQLITE_TOOBIG);
      continue;
    }
    ASSERT_EQ(db->hasError(), 0) << message();
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getLong(), c.value);
  }
}

TEST_F(ResultSetTest, LongStatementTextLeavesNoLargeBufferBehind) {
  const Text sql = u"SELECT 1 -- " + Text(2000000, u'x');
  const std::size_t before = heapInUse();
  {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->execute(sql), 1) << message();
  }
  const std::size_t after = heapInUse();
  EXPECT_LT(after, before + 1000000) << "grew from " << before << " to " << after;
}

// The rows a write answers are kept for its walk; once its query is gone, the result set
// the connection keeps idle for later statements holds none of the memory they took.
TEST_F(ResultSetTest, RowsOfAWriteLeaveNoLargeBufferBehind) {
  run(u"CREATE TABLE t(a INTEGER, b INTEGER, c INTEGER, d INTEGER)");
  run(u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      u"INSERT INTO t SELECT i, i, i, i FROM n");
  for (const bool walked : {true, false}) {
    SCOPED_TRACE(walked ? "rows walked" : "rows left unread");
    const std::size_t before = heapInUse();
    {
      Ref<TDatabaseQuery> q = run(u"DELETE FROM t WHERE a > 0 RETURNING a, b, c, d, a, b, c, d");
      int64_t rows = 0;
      while (walked && q->nextRow() == 1)
        ++rows;
      EXPECT_EQ(rows, walked ? 50000 : 0);
    }
    run(u"SELECT 1");  // the result set kept idle serves a later statement
    const std::size_t after = heapInUse();
    EXPECT_LT(after, before + 2000000) << "grew from " << before << " to " << after;
    run(u"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        u"INSERT INTO t SELECT i, i, i, i FROM n");
  }
}

// A statement's result set let go by its query is used again by the next statement of
// the connection: nothing of the first may show through the second, and what callers
// kept of the first reads as it did when result sets were destroyed.
TEST_F(ResultSetTest, AResultSetLetGoLeavesNothingToTheNextStatement) {
  Ref<TDBType> kept;
  Ref<TQueryRecord> record;
  const TQueryResultSet* first = nullptr;
  {
    Ref<TDatabaseQuery> q = run(u"SELECT 7 AS a, 'x' AS b");
    ASSERT_EQ(q->nextRow(), 1);
    kept = q->value(0);
    record = q->rowRecord();
    first = q->resultSet.get();
  }
  EXPECT_EQ(kept->isNull(), 1) << "the values of a released result set are cleared";
  ASSERT_EQ(record->count(), 2) << "a record a caller holds stays as it was";
  EXPECT_EQ(record->getField(1)->name, u"b");

  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
  ASSERT_EQ(q->resultSet.get(), first) << "the path under test: the same object again";
  EXPECT_EQ(q->resultSet->query, u"SELECT ?");
  EXPECT_EQ(q->resultSet->bindCount, 0);
  EXPECT_EQ(q->execute(Text()), 0) << "no binding of the earlier statement is left";
  EXPECT_EQ(message(), "Parameter count mismatch");
  q.reset();

  q = run(u"CREATE TABLE t(a)");
  EXPECT_EQ(q->resultSet->query, u"CREATE TABLE t(a)");
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(q->rowRecord()->count(), 0);
  EXPECT_EQ(q->rowRecord()->_isEmptySet, 1);
  q = run(u"SELECT 5 AS c");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 5);
  EXPECT_EQ(q->rowRecord()->getField(0)->name, u"c");
  EXPECT_EQ(record->getField(0)->name, u"a") << "the caller's record is not the one reused";
}

// The result set a connection keeps for its next statement does not keep the connection:
// it goes with its last holder, whichever object that is.
TEST_F(ResultSetTest, TheConnectionGoesWithItsLastHolderWhateverItKeepsIdle) {
  struct Case {
    const char* what;
    bool keepResultSet;  // the caller also holds the query's result set
  };
  for (const Case& c : {Case{"the query last", false}, Case{"its result set last", true}}) {
    SCOPED_TRACE(c.what);
    Ref<TDBSQLite> conn = openDb();
    const std::weak_ptr<TDBSQLite> watch = conn;
    conn->executeQuery(u"SELECT 1");  // let go at once: kept idle
    Ref<TDatabaseQuery> q = conn->executeQuery(u"SELECT 2");
    Ref<TQueryResultSet> rs = c.keepResultSet ? q->resultSet : nullptr;
    conn.reset();
    q.reset();
    EXPECT_EQ(watch.expired(), !c.keepResultSet);
    rs.reset();
    EXPECT_TRUE(watch.expired());
  }
}

// The library's own kinds are bound without asking them; a caller's subclass is still
// asked through its overrides.
TEST_F(ResultSetTest, ASubclassOfAValueKindIsBoundByWhatItAnswers) {
  struct Doubled : TDBLong {
    int64_t getLong() const override { return 2 * value; }
  };
  struct Shouted : TDBString {
    const Text& getString() const override { return loud; }
    Text loud = u"LOUD";
  };
  auto doubled = std::make_shared<Doubled>();
  doubled->setLong(21);
  auto shouted = std::make_shared<Shouted>();
  shouted->setString(u"quiet");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?, ?"), 1);
  q->bindValue(0, doubled);
  q->bindValue(1, shouted);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 42);
  EXPECT_EQ(q->value(1)->getString(), u"LOUD");
}

// SQLite runs an authorizer while it compiles a statement; one that writes an audit row
// through another connection on the same thread prepares a statement of its own in the
// middle of the first one's compilation. The first must compile from its own text all
// the same, whether the second's text is shorter than it or longer.
TEST_F(ResultSetTest, StatementPreparedWhileAnotherCompilesLeavesItWhole) {
  struct Auditor {
    Ref<TDBSQLite> conn;
    Text sql;
    int calls = 0;
  };
  const auto authorize = [](void* self, int, const char*, const char*, const char*, const char*) {
    auto* a = static_cast<Auditor*>(self);
    if (a->calls++ == 0) a->conn->executeQuery(a->sql);
    return SQLITE_OK;
  };
  Ref<TDBSQLite> audit = openDb("audit.db");
  run(audit, u"CREATE TABLE audit(what TEXT)");
  const struct {
    const char* what;
    Text inner;
  } cases[] = {
      {"a shorter text", u"INSERT INTO audit VALUES ('x')"},
      {"a longer text", u"INSERT INTO audit VALUES ('" + Text(100000, u'y') + u"')"},
  };
  int64_t audited = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Auditor auditor{audit, c.inner};
    const Text table = u"t" + T(std::to_string(++audited));
    // SQLite asks about the table while the column list is still to be read.
    const Text create = u"CREATE TABLE " + table + u" (a INTEGER, b TEXT DEFAULT 'seen')";
    sqlite3_set_authorizer(raw(), authorize, &auditor);
    const Ref<TDatabaseQuery> q = db->executeQuery(create);
    sqlite3_set_authorizer(raw(), nullptr, nullptr);
    EXPECT_EQ(db->hasError(), 0) << message();
    EXPECT_EQ(audit->hasError(), 0) << narrow(audit->error()->toString());
    EXPECT_GT(auditor.calls, 0);
    EXPECT_EQ(scalarText(u"SELECT sql FROM sqlite_master WHERE name = '" + table + u"'"), create);
    run(u"INSERT INTO " + table + u" (a) VALUES (1)");
    EXPECT_EQ(scalarText(u"SELECT b FROM " + table), u"seen");
    Ref<TDatabaseQuery> count = run(audit, u"SELECT count(*) FROM audit");
    ASSERT_EQ(count->nextRow(), 1);
    EXPECT_EQ(count->value(0)->getLong(), audited);
  }
  audit->close();
}

}  // namespace
}  // namespace dbframe::testing
