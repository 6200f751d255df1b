// The driver-independent behaviours, written once and run against every driver: SQLite on
// a temporary file, PostgreSQL on a fresh database of the tests' server, directly (rows
// buffered, and streamed) and through pgbouncer in transaction pooling mode, and MariaDB on
// a fresh database of its test server (rows buffered, and streamed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "support/drivers.h"

namespace dbframe::testing {
namespace {

// Runs one set of checks against each driver in kDrivers, through the public connection, query,
// guard and error calls rather than an engine's own API. A test usually creates its own tables,
// drives SQL through run, prepared, scalar or ids, and compares rows, return codes and the
// recorded error text from message(). Tables are not dropped at the end, so a test counts on a
// database holding nothing from another one. Where engines differ, the expected value comes from
// GetParam() or a branch on the engine, and the test body stays shared. The cancel test alone uses
// a second thread on the same connection.
class Conformance : public DriverTest {};

TEST_P(Conformance, PreparedStatementRunsAgainWithNewBindings) {
  run("CREATE TABLE t (id INTEGER, name TEXT)");
  Ref<TDatabaseQuery> insert = prepared("INSERT INTO t (id, name) VALUES (?, ?)");
  const std::vector<std::string> names = {"one", "two", "three"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    insert->setInt(0, static_cast<int32_t>(i + 1));
    insert->setString(1, U(names[i]));
    ASSERT_EQ(insert->execute(Text()), 1) << message();
    EXPECT_EQ(insert->rowsAffected(), 1);
  }
  Ref<TDatabaseQuery> select = prepared("SELECT name FROM t WHERE id >= ? ORDER BY id");
  // The second pass rebinds the same query after the first result has been read to its end. With
  // from = 1 the expected list is all three names; with from = 3 it starts at names.begin() + 2
  // and holds only "three", so a binding left over from the first pass would show.
  for (int32_t from : {1, 3}) {
    select->setInt(0, from);
    ASSERT_EQ(select->execute(Text()), 1) << message();
    std::vector<std::string> got;
    while (select->nextRow() == 1)
      got.push_back(toUtf8(select->value(0)->getString()));
    EXPECT_EQ(got, std::vector<std::string>(names.begin() + (from - 1), names.end()));
  }
}

TEST_P(Conformance, ValuesComeBackExactly) {
  run(std::string("CREATE TABLE v (n INTEGER, i BIGINT, d DOUBLE PRECISION, s TEXT, b ") +
      GetParam().blobType + ")");
  struct Row {
    int32_t n;
    int64_t i;
    double d;
    std::string s;
    std::string b;
  };
  // The length is given because the literal contains NUL bytes: built from the pointer alone, the
  // string would stop at the first one and be empty. The five bytes are NUL, 'a', NUL, 0xFF, NUL.
  const std::string zeros("\0a\0\xff\0", 5);
  // Values that a lossy path would damage: both ends of int64_t, the largest double and the
  // smallest one above zero, a character of four UTF-8 bytes, and text with quotes and a "?" that
  // must not be taken for SQL or a placeholder.
  const std::vector<Row> rows = {
      {1, std::numeric_limits<int64_t>::max(), 1.7976931348623157e308, "plain", "x"},
      {2, std::numeric_limits<int64_t>::min(), 4.9406564584124654e-324, "\xF0\x9F\x98\x80 emoji",
       zeros},
      {3, 0, -0.5, "caf\xC3\xA9 \xE2\x82\xAC", std::string(1, '\0')},
      {4, -1, 0.1, "quote ' and \" and ? inside", std::string(3000, '\x07')},
  };
  Ref<TDatabaseQuery> insert = prepared("INSERT INTO v VALUES (?, ?, ?, ?, ?)");
  for (const Row& r : rows) {
    insert->setInt(0, r.n);
    insert->setLong(1, r.i);
    insert->setDouble(2, r.d);
    insert->setString(3, U(r.s));
    insert->bindValue(4, TDBBlob::Set(r.b.data(), static_cast<int32_t>(r.b.size()), 1));
    ASSERT_EQ(insert->execute(Text()), 1) << message();
  }
  Ref<TDatabaseQuery> q = run("SELECT n, i, d, s, b FROM v ORDER BY n");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    ASSERT_EQ(q->nextRow(), 1);
    // An INTEGER column may come back as a different kind on different engines, so its kind is a
    // driver parameter, while BIGINT must be DBTYPE_LONG on all of them.
    EXPECT_EQ(q->value(0)->kind(), GetParam().integerKind);
    EXPECT_EQ(q->value(0)->getLong(), r.n);
    EXPECT_EQ(q->value(1)->kind(), DBTYPE_LONG);
    EXPECT_EQ(q->value(1)->getLong(), r.i);
    EXPECT_EQ(q->value(2)->kind(), DBTYPE_DOUBLE);
    // Compared exactly, not within a tolerance. A driver that passed doubles as text with 15
    // digits would turn the largest one into 1.79769313486232e308, which is out of range.
    EXPECT_EQ(q->value(2)->getDouble(), r.d);
    EXPECT_EQ(toUtf8(q->value(3)->getString()), r.s);
    ASSERT_EQ(q->value(4)->kind(), DBTYPE_BLOB);
    // The size is asserted before the bytes, so that memcmp below cannot read past the end of a
    // blob that came back too short.
    ASSERT_EQ(q->value(4)->size(), static_cast<int32_t>(r.b.size()));
    EXPECT_EQ(std::memcmp(q->value(4)->getBlob(), r.b.data(), r.b.size()), 0);
  }
  EXPECT_EQ(q->nextRow(), 0);
}

TEST_P(Conformance, NegativeZeroReadsAsZero) {
  run("CREATE TABLE z (d DOUBLE PRECISION)");
  Ref<TDatabaseQuery> insert = prepared("INSERT INTO z VALUES (?)");
  insert->setDouble(0, -0.0);
  ASSERT_EQ(insert->execute(Text()), 1) << message();
  Ref<TDatabaseQuery> q = run("SELECT d FROM z");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getDouble(), 0.0);
  // The comparison above cannot tell the two zeros apart, since -0.0 == 0.0 is true. The sign bit
  // can, and whether it survives storage depends on the engine.
  EXPECT_EQ(std::signbit(q->value(0)->getDouble()), GetParam().negativeZero);
}

TEST_P(Conformance, NullAndEmptyTextReadAsNullValues) {
  run("CREATE TABLE n (a TEXT, b INTEGER, c TEXT)");
  Ref<TDatabaseQuery> insert = prepared("INSERT INTO n VALUES (?, ?, '')");
  insert->bindValue(0, nullptr);                     // no value: SQL NULL
  insert->bindValue(1, std::make_shared<TDBInt>());  // a null value: SQL NULL
  ASSERT_EQ(insert->execute(Text()), 1) << message();
  // In the table the three columns differ: a and b hold SQL NULL while c holds an empty string.
  // The loop below shows that value() drops this difference and reports all three as null;
  // isNull(column) on the query keeps it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM n WHERE a IS NULL AND b IS NULL AND c = ''"), 1);
  Ref<TDatabaseQuery> q = run("SELECT a, b, c FROM n");
  ASSERT_EQ(q->nextRow(), 1);
  for (int32_t i = 0; i < 3; ++i) {
    const Ref<TDBType> v = q->value(i);
    EXPECT_TRUE(!v || v->isNull() == 1) << "column " << i;
  }
}

TEST_P(Conformance, TransactionsCommitAndRollBack) {
  run("CREATE TABLE t (id INTEGER)");
  ASSERT_EQ(db->startTransaction(), 1) << message();
  run("INSERT INTO t VALUES (1)");
  ASSERT_EQ(db->rollback(), 1) << message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);

  // Beginning again must work straight after a rollback. Only the row with 2 is committed, so the
  // count goes from 0 to 1 and the row with 1 stays gone.
  ASSERT_EQ(db->startTransaction(), 1);
  run("INSERT INTO t VALUES (2)");
  ASSERT_EQ(db->commit(), 1) << message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 1);
}

TEST_P(Conformance, TransactionMisuseIsATransactionError) {
  struct Case {
    const char* what;
    std::function<int32_t(TDBConnection&)> call;
    const char* message;
  };
  // In the last case, -1 stands for a first begin that failed. Without it, a failed setup would
  // return the same 0 as the refused second begin and pass for it.
  const std::vector<Case> cases = {
      {"commit without begin", [](TDBConnection& c) { return c.commit(); },
       "Error committing transaction"},
      {"rollback without begin", [](TDBConnection& c) { return c.rollback(); },
       "Error rolling back transaction"},
      {"begin inside a transaction",
       [](TDBConnection& c) { return c.startTransaction() == 1 ? c.startTransaction() : -1; },
       "Error starting transaction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(*db), 0);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the engine
    // or driver may add its own text after the prefix.
    EXPECT_EQ(message().rfind(c.message, 0), 0u) << message();
    // Closes the transaction that the last case leaves open. The first two cases have none, so the
    // answer is not checked.
    db->rollback();
  }
}

TEST_P(Conformance, ErrorsAreRecordedWithTheirKinds) {
  run("CREATE TABLE u (id INTEGER PRIMARY KEY)");
  run("INSERT INTO u VALUES (1)");
  struct Case {
    const char* sql;
    const char* prefix;  // the start of the message; "" where only the engine's text follows
    int32_t kind;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM missing_table", "Error preparing statement : ", 3},
      {"SELEC 1", "Error preparing statement : ", 3},
      {"INSERT INTO u VALUES (1)", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Ref<TDatabaseQuery> q = db->executeQuery(U(c.sql));
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, c.kind);
    // An empty prefix matches any message, so this line proves nothing for the duplicate key. That
    // is why the insert is run once more after the loop and its message searched for "Error
    // preparing".
    EXPECT_EQ(message().rfind(c.prefix, 0), 0u) << message();
    EXPECT_NE(db->error()->errorValue, 0);
    EXPECT_EQ(q->isActive(), 0);
  }
  // The engine's message, and no statement prefix, for a failure while running.
  db->executeQuery(U("INSERT INTO u VALUES (1)"));
  EXPECT_EQ(message().find("Error preparing"), std::string::npos);

  // One placeholder and no bound value: execute must refuse with 0 and the driver's own message.
  Ref<TDatabaseQuery> q = prepared("SELECT id FROM u WHERE id = ?");
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(message(), "Parameter count mismatch");

  // After close() the same kind of call must be recorded as a connection error, not as a statement
  // error, so a caller can tell a lost connection from bad SQL.
  db->close();
  db->executeQuery(U("SELECT 1"));
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
  EXPECT_EQ(message(), "The connection is not open");
}

TEST_P(Conformance, RowsWalkEveryRowOnce) {
  run("CREATE TABLE r (id INTEGER)");
  run("INSERT INTO r VALUES (3)");
  run("INSERT INTO r VALUES (1)");
  run("INSERT INTO r VALUES (2)");
  Ref<TDatabaseQuery> q = run("SELECT id FROM r ORDER BY id");
  std::vector<int64_t> seen;
  for (const Ref<TQueryRecord>& row : q->rows())
    seen.push_back(row->getLong(0));
  // The order is that of ORDER BY, not of insertion (3, 1, 2). rows() reads from the query's own
  // cursor, so once the loop ends nextRow() has nothing left to give.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(q->nextRow(), 0);

  Ref<TDatabaseQuery> none = run("SELECT id FROM r WHERE id > 10");
  // A result without rows is still an active query, unlike a failed one, and its record already
  // knows its one column before a row has been fetched.
  EXPECT_EQ(none->isActive(), 1);
  EXPECT_EQ(none->rowRecord()->count(), 1);
  EXPECT_EQ(none->nextRow(), 0);
}

TEST_P(Conformance, LastInsertedIdAndRowsAffected) {
  run(std::string("CREATE TABLE k (id ") + GetParam().autoId + ", v INTEGER)");
  for (int64_t expected = 1; expected <= 2; ++expected) {
    Ref<TDatabaseQuery> q = run("INSERT INTO k (v) VALUES (7)");
    // Behind a pooler the session's last value may be another client's: none is answered.
    EXPECT_EQ(q->lastInsertedId(), GetParam().pooled ? 0 : expected);
  }
  // Both rows match here, then one is deleted, then none matches. A count of 0 is a success that
  // records no error, whereas a statement that failed answers -1, as checked below.
  EXPECT_EQ(run("UPDATE k SET v = 8")->rowsAffected(), 2);
  EXPECT_EQ(run("DELETE FROM k WHERE id = 1")->rowsAffected(), 1);
  EXPECT_EQ(run("UPDATE k SET v = 9 WHERE id > 100")->rowsAffected(), 0);
  EXPECT_EQ(db->hasError(), 0);
  Ref<TDatabaseQuery> failed = db->executeQuery(U("SELECT * FROM missing_table"));
  EXPECT_EQ(failed->rowsAffected(), -1);
  EXPECT_EQ(failed->lastInsertedId(), 0);
}

TEST_P(Conformance, TablesAreListedAndDescribed) {
  run("CREATE TABLE beta (id INTEGER NOT NULL, score DOUBLE PRECISION DEFAULT 0, note TEXT)");
  run("CREATE TABLE alpha (x INTEGER)");
  std::vector<Text> tables = db->getTables();
  // The test does not count on an order from getTables(), so it sorts first. Comparing the whole
  // list also proves that no system table or view is mixed in.
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<Text>{u"alpha", u"beta"}));

  Ref<TDBTable> beta = db->getTableInfo(u"beta", 1);
  ASSERT_TRUE(beta);
  ASSERT_EQ(beta->columns.size(), 3u);
  struct Expected {
    const char* name;
    int32_t kind;
    int32_t notNull;
    const char* defaultText;  // nullptr: no default
  };
  const Expected expected[] = {
      {"id", GetParam().integerKind, 1, nullptr},
      {"score", GetParam().doubleColumn, 0, "0"},
      {"note", DBTYPE_STRING, 0, nullptr},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    const Ref<TDBColumn>& c = beta->columns[i];
    EXPECT_EQ(toUtf8(c->name), expected[i].name);
    EXPECT_EQ(c->dbType, expected[i].kind);
    // The field is 1 for the column declared NOT NULL and 0 for the two that accept NULL, so code
    // reading it must treat 1 as "a value is required".
    EXPECT_EQ(c->nullable, expected[i].notNull);
    if (expected[i].defaultText == nullptr) {
      EXPECT_FALSE(c->defaultValue);
    } else {
      ASSERT_TRUE(c->defaultValue);
      EXPECT_EQ(toUtf8(c->defaultValue->getString()), expected[i].defaultText);
    }
  }
  EXPECT_NE(beta->ddl.find(u"CREATE TABLE"), Text::npos);
  EXPECT_EQ(beta->ddl.substr(beta->ddl.size() - 3), u";\n\n");
}

TEST_P(Conformance, NullIsKeptApartFromEmptyText) {
  run("CREATE TABLE n (id INTEGER, a TEXT, b TEXT, c TEXT, d TEXT)");
  Ref<TDatabaseQuery> insert = prepared("INSERT INTO n VALUES (1, ?, ?, ?, ?)");
  // Four ways to bind: setNull and setString with an empty string store SQL NULL, while setText
  // and setUtf8 with an empty string store ''. The expected pattern for a, b, c, d is therefore
  // null, text, text, null.
  insert->setNull(0);
  insert->setText(1, Text());
  insert->setUtf8(2, "");
  insert->setString(3, Text());  // an empty string value is null by design
  ASSERT_EQ(insert->execute(Text()), 1) << message();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM n WHERE a IS NULL AND b = '' AND c = '' AND d IS NULL"),
            1);

  struct Read {
    const char* sql;
    std::vector<int32_t> isNull;  // by column
  };
  // The flags must also hold for columns that come from no table column, such as a literal NULL or
  // ''. In the last query no row has id > 5, yet an aggregate without GROUP BY still answers one
  // row, with both maxima NULL.
  const std::vector<Read> reads = {
      {"SELECT a, b, c, d FROM n", {1, 0, 0, 1}},
      {"SELECT NULL, '', 'x', MAX(a) FROM n", {1, 0, 0, 1}},
      {"SELECT MAX(b), MAX(id) FROM n WHERE id > 5", {1, 1}},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.sql);
    Ref<TDatabaseQuery> q = run(r.sql);
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TQueryRecord> record = q->rowRecord();
    for (std::size_t i = 0; i < r.isNull.size(); ++i) {
      const int32_t column = static_cast<int32_t>(i);
      EXPECT_EQ(q->isNull(column), r.isNull[i]) << "query, column " << i;
      EXPECT_EQ(record->isNull(column), r.isNull[i]) << "record, column " << i;
    }
  }
  // Both rows of one statement: the flags follow the row, not the first one read.
  run("INSERT INTO n VALUES (2, 'x', NULL, NULL, NULL)");
  Ref<TDatabaseQuery> q = run("SELECT a, b FROM n ORDER BY id");
  std::vector<std::vector<int32_t>> seen;
  while (q->nextRow() == 1)
    seen.push_back({q->isNull(0), q->isNull(1)});
  // Row 1 has a NULL and b empty, giving {1, 0}; row 2 has a = 'x' and b NULL, giving {0, 1}.
  // Flags kept from the first row would give the same pair twice.
  EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{1, 0}, {0, 1}}));
}

TEST_P(Conformance, NamedParametersBindByEveryPrefix) {
  run("CREATE TABLE p (id INTEGER, name TEXT, copy TEXT)");
  int32_t id = 0;
  for (const std::string prefix : {":", "@", "$"}) {
    SCOPED_TRACE(prefix);
    const std::string n = prefix + "name";
    // The name parameter appears twice in the text but takes one index, so a single bind must fill
    // both columns. The column called copy is not a parameter, hence the -1 below.
    Ref<TDatabaseQuery> insert =
        prepared("INSERT INTO p (id, name, copy) VALUES (" + prefix + "id, " + n + ", " + n + ")");
    EXPECT_EQ(insert->parameterIndex(U(prefix + "id")), 0);
    EXPECT_EQ(insert->parameterIndex(u"name"), 1);  // the prefix may be left out
    EXPECT_EQ(insert->parameterIndex(u"copy"), -1);
    EXPECT_EQ(insert->setIntByName(u"id", ++id), 1);
    EXPECT_EQ(insert->setUtf8ByName(n, "caf\xC3\xA9"), 1);
    ASSERT_EQ(insert->execute(Text()), 1) << message();

    // An unknown name is refused when it is bound, with 0 and a recorded message, instead of being
    // noticed only at execute.
    EXPECT_EQ(insert->setIntByName(u"nope", 1), 0);
    EXPECT_EQ(message(), "Unknown parameter name : nope");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM p WHERE name = 'caf\xC3\xA9' AND copy = name"), 3);

  // Names and "?" in one text number in order of appearance, a name once.
  Ref<TDatabaseQuery> q =
      prepared("SELECT id FROM p WHERE id >= :low AND id <> ? AND id <= :low + 1");
  // :low takes index 0 and "?" takes index 1; the second :low adds none. With both set to 2 the
  // condition reads id >= 2 AND id <> 2 AND id <= 3, which leaves only id 3 of the three rows.
  EXPECT_EQ(q->parameterIndex(u":low"), 0);
  q->setIntByName(u":low", 2);
  q->setInt(1, 2);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 3);
  EXPECT_EQ(q->nextRow(), 0);
}

TEST_P(Conformance, ScriptStopsAtTheFailingStatement) {
  // Semicolons inside a literal, a line comment or a block comment must not split the script, and
  // the empty statement between the last two semicolons must be skipped. A wrong split would cut a
  // statement in half and fail.
  ASSERT_EQ(db->executeScript("CREATE TABLE s (id INTEGER PRIMARY KEY, note TEXT);\n"
                              "INSERT INTO s VALUES (1, 'a;b');  -- a comment; with a semicolon\n"
                              "/* ; */ INSERT INTO s VALUES (2, ';'); ;\n"),
            1)
      << message();
  EXPECT_EQ(ids("s"), (std::vector<int64_t>{1, 2}));

  struct Case {
    const char* third;
    const char* prefix;  // the start of the message recorded
  };
  // The first fails while being prepared, because its table does not exist; the second prepares
  // well and fails only when run, on the duplicate key 1.
  const std::vector<Case> cases = {
      {"INSERT INTO missing VALUES (5)", "Error preparing statement : "},
      {"INSERT INTO s VALUES (1, 'twice')", ""},
  };
  // Ids 1 and 2 are taken by the script above. The first case adds 3 and 4, the second 5 and 6, so
  // the rows kept from one failed script do not collide with those of the next.
  int64_t next = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third);
    const std::string first = "INSERT INTO s VALUES (" + std::to_string(next) + ", 'x');";
    const std::string second = "INSERT INTO s VALUES (" + std::to_string(next + 1) + ", 'y');";
    EXPECT_EQ(db->executeScript(first + second + c.third + "; INSERT INTO s VALUES (99, 'z');"), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(message().rfind(c.prefix, 0), 0u) << message();
    // Checks both directions: the prepare prefix must be there for the first case and must be
    // absent for the second, where the prefix test alone would accept any text.
    EXPECT_EQ(message().find("Error preparing") == 0, *c.prefix != 0) << message();
    // The first two stay done, the fourth never ran.
    const std::vector<int64_t> got = ids("s");
    EXPECT_EQ(std::count(got.begin(), got.end(), next), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), next + 1), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 99), 0);
    next += 2;
  }
  EXPECT_EQ(db->executeScript("  -- only a comment\n"), 1);
}

TEST_P(Conformance, GuardsNestWithSavepoints) {
  run("CREATE TABLE g (id INTEGER PRIMARY KEY)");
  {
    // The outermost guard begins the real transaction and guards made inside it take savepoints.
    // Row 2 is rolled back, row 5 is dropped with its guard, and rows 1, 3 and 4 remain.
    TDBTransaction outer(db);
    ASSERT_EQ(outer.isActive(), 1) << message();
    run("INSERT INTO g VALUES (1)");
    {
      TDBTransaction inner(db);
      ASSERT_EQ(inner.isActive(), 1) << message();
      run("INSERT INTO g VALUES (2)");
      // A failed statement: on PostgreSQL the whole transaction refuses everything until
      // the inner guard rolls back to its savepoint.
      db->executeQuery(U("INSERT INTO g VALUES (1)"));
      EXPECT_EQ(db->hasError(), 1);
      EXPECT_EQ(inner.rollback(), 1) << message();
    }
    run("INSERT INTO g VALUES (3)");
    {
      TDBTransaction committed(db);
      run("INSERT INTO g VALUES (4)");
      // Committing a nested guard only keeps its work within the outer transaction. Row 4 becomes
      // permanent when outer commits.
      EXPECT_EQ(committed.commit(), 1) << message();
    }
    {
      TDBTransaction dropped(db);  // left without a commit: rolled back
      run("INSERT INTO g VALUES (5)");
    }
    EXPECT_EQ(outer.commit(), 1) << message();
  }
  EXPECT_EQ(ids("g"), (std::vector<int64_t>{1, 3, 4}));

  // A guard left by an exception rolls back everything inside it.
  try {
    // Unwinding destroys the guards in reverse order: inner undoes row 7 first, then tx undoes row
    // 6. The ids are therefore the same as before the block.
    TDBTransaction tx(db);
    run("INSERT INTO g VALUES (6)");
    TDBTransaction inner(db);
    run("INSERT INTO g VALUES (7)");
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ids("g"), (std::vector<int64_t>{1, 3, 4}));
}

// A transaction ended by SQL the guard did not run is not the guard's any more: it is
// inactive, a guard made inside it begins nothing in its place, and its commit and its end
// tell no more than what happened.
TEST_P(Conformance, AGuardSeesItsTransactionEndedOutsideIt) {
  run("CREATE TABLE h (id INTEGER)");
  const std::string why =
      "had already ended (the database rolled it back, or SQL run outside the guard ended it)";
  for (const char* by : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(by);
    {
      TDBTransaction outer(db);
      ASSERT_EQ(outer.isActive(), 1) << message();
      run("INSERT INTO h VALUES (1)");
      // Ends the transaction with plain SQL rather than through the guard, so the guard has to
      // learn of it from the state of the connection.
      run(by);
      EXPECT_EQ(outer.isActive(), 0);
      {
        TDBTransaction inner(db);
        // The inner guard must not begin a transaction of its own: the caller believes it is
        // nested, and its commit would make work permanent that outer was meant to decide on.
        EXPECT_EQ(inner.isActive(), 0);
        EXPECT_EQ(message(), "Error starting transaction : the enclosing transaction " + why);
      }
      EXPECT_EQ(outer.commit(), 0);
      EXPECT_EQ(message(), "Error committing transaction : the transaction " + why);
      EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
    }
    // Read again after outer has been destroyed. The text is unchanged, so the destructor tried no
    // rollback that would have recorded an error of its own.
    EXPECT_EQ(message(), "Error committing transaction : the transaction " + why);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM h"), 1);  // the one COMMIT written by hand
}

// The rows an INSERT ... RETURNING answered are its own once execute returns: a commit or
// rollback after it leaves them to be read, and nothing is inserted twice.
TEST_P(Conformance, ReturnedRowsOutliveTheTransaction) {
  if (std::string(GetParam().options) == "fetch=stream") {
    GTEST_SKIP() << "a stream's rows are read before the transaction ends: the commit is "
                    "refused while they come";
  }
  run("CREATE TABLE r (v INTEGER)");
  for (const bool commit : {true, false}) {
    // Covers a result that is untouched, half read and fully read when the transaction ends. The
    // loop after the commit or rollback picks up at readBefore, so with 1 it expects just the
    // value 20.
    for (const int32_t readBefore : {0, 1, 2}) {
      SCOPED_TRACE(std::string(commit ? "commit" : "rollback") +
                   ", rows read before: " + std::to_string(readBefore));
      ASSERT_EQ(db->startTransaction(), 1) << message();
      Ref<TDatabaseQuery> q = run("INSERT INTO r VALUES (10), (20) RETURNING v");
      for (int32_t i = 0; i < readBefore; ++i)
        ASSERT_EQ(q->nextRow(), 1);
      ASSERT_EQ(commit ? db->commit() : db->rollback(), 1) << message();
      for (int32_t i = readBefore; i < 2; ++i) {
        ASSERT_EQ(q->nextRow(), 1) << message();
        EXPECT_EQ(q->value(0)->getLong(), 10 * (i + 1));
      }
      EXPECT_EQ(q->nextRow(), 0);
      EXPECT_EQ(db->hasError(), 0) << message();
    }
  }
  // Three rounds commit two rows each, making 6, and three rounds roll back. A statement run a
  // second time to fetch its rows would raise this count.
  EXPECT_EQ(scalar("SELECT count(*) FROM r"), 6);
}

// On a closed connection the designed transaction and schema calls answer 0, nothing or
// none and record nothing, as they always have; a guard, which the statements after it
// would meet closed too, says so.
TEST_P(Conformance, AClosedConnectionAnswersQuietlyButAGuardSaysSo) {
  db->close();
  // Planted after the close so that the quiet calls can be checked: if one of them recorded or
  // cleared an error, "earlier" would be gone. The guard below is expected to replace it.
  db->setError(u"earlier", Text(), TDatabaseError::ERROR_STATEMENT, 0);
  EXPECT_EQ(db->startTransaction(), 0);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(db->rollback(), 0);
  EXPECT_TRUE(db->getTables().empty());
  EXPECT_EQ(db->getTableInfo(u"t", 1), nullptr);
  EXPECT_EQ(message(), "earlier");

  TDBTransaction tx(db);
  EXPECT_EQ(tx.isActive(), 0);
  EXPECT_EQ(message(), "The connection is not open");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
}

TEST_P(Conformance, ErrorsSayWhetherToRetryAndTheirState) {
  run("CREATE TABLE e (id INTEGER PRIMARY KEY)");
  run("INSERT INTO e VALUES (1)");
  db->executeQuery(U("INSERT INTO e VALUES (1)"));
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->retryable(), 0);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), GetParam().uniqueState);
  // A failure without a state from the engine leaves none from the one before.
  Ref<TDatabaseQuery> q = prepared("SELECT id FROM e WHERE id = ?");
  // This failure is found by the driver, not by the engine, so there is no SQLSTATE to report, and
  // the one from the duplicate key must not show through.
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "");
  db->resetError();
  EXPECT_EQ(db->error()->retryable(), 0);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "");
}

TEST_P(Conformance, ConnectOpensTheSameDatabaseByUrl) {
  run("CREATE TABLE c (id INTEGER)");
  run("INSERT INTO c VALUES (42)");
  std::string why;
  Ref<TDBConnection> other = Connect(url_, &why);
  ASSERT_TRUE(other) << why;
  ASSERT_EQ(other->isOpen(), 1) << why;
  Ref<TDatabaseQuery> q = other->executeQuery(u"SELECT id FROM c");
  ASSERT_EQ(q->nextRow(), 1) << toUtf8(other->error()->toString());
  EXPECT_EQ(q->value(0)->getLong(), 42);
  other->close();

  const std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  Ref<TDBConnection> refused = Connect(U(url_ + sep + "no_such_option=1"), &why);
  // A refused connection is still an object, not a null pointer: it is closed, carries the error,
  // and the reason is also written to why. Callers must check isOpen() as well as the pointer.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->isOpen(), 0);
  EXPECT_EQ(why, "unknown option no_such_option");
  EXPECT_EQ(refused->error()->errorType, TDatabaseError::ERROR_CONNECTION);
}

// How each engine tells a statement stopped: SQLite's code 9 ("interrupted"),
// PostgreSQL's SQLSTATE 57014, MariaDB's 70100.
void expectStopped(const Ref<TDBConnection>& on, const Driver& driver) {
  // An ASSERT in a helper returns from the helper only. The calling test goes on, but is still
  // marked as failed.
  ASSERT_EQ(on->hasError(), 1);
  const Ref<TDatabaseError>& e = on->error();
  EXPECT_EQ(e->errorType, TDatabaseError::ERROR_STATEMENT) << toUtf8(e->toString());
  EXPECT_EQ(e->retryable(), 0);
  if (driver.engine == Engine::PostgreSQL) {
    EXPECT_EQ(toUtf8(e->sqlState()), "57014") << toUtf8(e->toString());
  } else if (driver.engine == Engine::MariaDB) {
    EXPECT_EQ(toUtf8(e->sqlState()), "70100") << toUtf8(e->toString());
  } else {
    EXPECT_EQ(e->errorValue, 9) << toUtf8(e->toString());
  }
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds: 99.9 counts as 99 and misses the lower limit of 100, while
// 300.9 counts as 300 and still meets the upper one. The clock is steady, so a change of system
// time cannot distort the result.
int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The window in which a statement stopped after 100 ms must have failed: not before its
// time, and with room for a loaded machine, but far from the seconds it would run.
constexpr int64_t kStopAtLeast = 100;
constexpr int64_t kStopAtMost = 300;

TEST_P(Conformance, StatementTimeoutStopsALongStatement) {
  const std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  std::string why;
  // The limit is an option of the URL and so belongs to this second connection. The fixture's own
  // connection keeps its settings.
  Ref<TDBConnection> timed = Connect(url_ + sep + "statement_timeout=100", &why);
  ASSERT_TRUE(timed) << why;
  ASSERT_EQ(timed->isOpen(), 1) << why;
  EXPECT_EQ(number(timed, "SELECT 1"), 1);
  const Clock::time_point start = Clock::now();
  // Blocks until the engine stops the statement, so the time taken is that of this call alone;
  // connecting and the short SELECT lie before the start.
  Ref<TDatabaseQuery> q = timed->executeQuery(U(longStatement(GetParam())));
  const int64_t took = millisecondsSince(start);
  EXPECT_EQ(q->isActive(), 0);
  expectStopped(timed, GetParam());
  EXPECT_GE(took, kStopAtLeast);
  EXPECT_LE(took, kStopAtMost);
  // Usable at once, and the limit holds for the next statement too.
  EXPECT_EQ(number(timed, "SELECT 2"), 2);
  timed->executeQuery(U(longStatement(GetParam())));
  expectStopped(timed, GetParam());
  EXPECT_EQ(number(timed, "SELECT 3"), 3);
  timed->close();
}

TEST_P(Conformance, CancelStopsTheStatementAnotherThreadRuns) {
  std::atomic<bool> done{false};
  std::atomic<int32_t> answered{0};
  const Clock::time_point start = Clock::now();
  std::thread canceller([&] {
    // Waits for a fixed point after start instead of a span, so slow thread creation is not added
    // to the delay. No cancel can come before 100 ms, which is what makes the lower limit below
    // hold.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kStopAtLeast));
    // Asked again until the statement is seen running.
    while (!done.load() && answered.load() == 0) {
      // cancel() answers 0 while nothing is running, so it is repeated each millisecond. The loop
      // ends at the first 1, because a further request could hit a later statement.
      answered.store(db->cancel());
      if (answered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Ref<TDatabaseQuery> q = db->executeQuery(U(longStatement(GetParam())));
  const int64_t took = millisecondsSince(start);
  // Must come before join(). If the statement ended without being cancelled, the other thread
  // would keep getting 0 and join() would never return.
  done.store(true);
  canceller.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(q->isActive(), 0);
  expectStopped(db, GetParam());
  EXPECT_GE(took, kStopAtLeast);
  EXPECT_LE(took, kStopAtMost);
  EXPECT_EQ(scalar("SELECT 4"), 4);
}

TEST_P(Conformance, CancelWithNothingRunningChangesNothing) {
  EXPECT_EQ(db->cancel(), 0);
  // A cancel that found nothing to stop must not be remembered and stop the next statement. The
  // same is checked around the CREATE and the INSERT.
  EXPECT_EQ(scalar("SELECT 5"), 5);
  run("CREATE TABLE n (id INTEGER)");
  EXPECT_EQ(db->cancel(), 0);
  run("INSERT INTO n VALUES (1)");
  EXPECT_EQ(db->cancel(), 0);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(ids("n"), (std::vector<int64_t>{1}));
  // A closed connection has nothing running either.
  db->close();
  EXPECT_EQ(db->cancel(), 0);
}

// ping() answers whether the database still answers, without disturbing a transaction,
// one a failure aborted included, or what the next statement records.
TEST_P(Conformance, PingAnswersWhetherTheDatabaseAnswers) {
  EXPECT_EQ(db->ping(), 1) << message();
  run("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  TDBTransaction tx(db);
  run("INSERT INTO p VALUES (1)");
  // The duplicate key puts a PostgreSQL transaction in the state where it refuses ordinary
  // statements. ping() must still answer 1 there, and the rollback that follows must find the
  // transaction still open.
  db->executeQuery(U("INSERT INTO p VALUES (1)"));
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->ping(), 1) << message();
  EXPECT_EQ(tx.rollback(), 1) << message();
  EXPECT_EQ(scalar("SELECT count(*) FROM p"), 0);
  db->close();
  // Clears the error left by the duplicate key, so that hasError() below speaks for ping() alone:
  // on a closed connection it answers 0 and records nothing.
  db->resetError();
  EXPECT_EQ(db->ping(), 0);
  EXPECT_EQ(db->hasError(), 0);
}

// Creates the tests, one copy per driver, with names from driverName. Without this line the bodies
// above would compile but never run.
INSTANTIATE_TEST_SUITE_P(Drivers, Conformance, kDrivers, driverName);

}  // namespace
}  // namespace dbframe::testing
