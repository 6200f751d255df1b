// Bad inputs and faults met through the framework: each ends in a recorded error with
// SQLite's message, a connection that does not open, or a defined value; none crashes,
// leaks or loses data silently.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/child_process.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

namespace fs = std::filesystem;

using FaultTest = SqliteFixture;

Ref<TDBSQLite> openSqlite(const Text& name) {
  return TDBSQLite::Create(name, Text(), 0, Text(), Text(), Text(), Text());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(FaultTest, InvalidSqlIsRecordedWithSqlitesMessageAndRunsNothing) {
  run(u"CREATE TABLE t (a)");
  struct Case {
    const char16_t* sql;
    const char* message;
  };
  const Case cases[] = {
      {u"SELEC 1", "Error preparing statement : near \"SELEC\": syntax error"},
      {u"SELECT * FROM missing", "Error preparing statement : no such table: missing"},
      {u"INSERT INTO t VALUES (1, 2)",
       "Error preparing statement : table t has 1 columns but 2 values were supplied"},
      {u"SELECT 'open", "Error preparing statement : unrecognized token: \"'open\""},
      {u"INSERT INTO t VALUES (1", "Error preparing statement : incomplete input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.sql));
    Ref<TDatabaseQuery> q = db->executeQuery(c.sql);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->errorValue, SQLITE_ERROR);
    EXPECT_EQ(q->isActive(), 0);
    EXPECT_EQ(q->nextRow(), 0);
    EXPECT_EQ(q->value(0), nullptr);
  }
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 0);
}

// Only the first statement of a text runs; what follows it is not even compiled, so it
// can neither run nor fail.
TEST_F(FaultTest, OnlyTheFirstStatementOfATextRuns) {
  run(u"CREATE TABLE t (a)");
  run(u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t; DROP TABLE t"), 1);
  run(u"INSERT INTO t VALUES (3); this is not SQL");
  EXPECT_EQ(scalarText(u"SELECT group_concat(a) FROM t"), u"1,3");
}

// Text columns hold whatever bytes were put there. Reading decodes them by the
// framework's fixed rules (no validation; NUL bytes skipped; a sequence cut off by the
// end of the value dropped) and never reads past the value.
TEST_F(FaultTest, TextThatIsNotUtf8IsDecodedByTheFixedRules) {
  run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  struct Case {
    const char* hex;
    Text expected;
  };
  const Case cases[] = {
      {"410042", u"AB"},                      // NUL inside
      {"000000", u""},                        // only NULs: a null string
      {"41FF", u"A"},                         // lead byte at the end
      {"41C3", u"A"},                         // two-byte sequence cut off
      {"41E282", u"A"},                       // three-byte sequence cut off
      {"8041", Text{char16_t{0xEFC1}}},       // continuation byte as lead
      {"FFFFFF42", Text{char16_t{0}, u'B'}},  // no such lead byte
      {"F09F988041", Text{char16_t{0xD83D}, char16_t{0xDE00}, u'A'}},  // 4 bytes: a pair
      {"C3A900E282AC", u"\u00E9\u20AC"},                               // NUL between characters
      {"C0AF", u"/"},                                                  // overlong form, not refused
      {"E280A9", u"\n"},                                               // paragraph separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Text hex = T(c.hex);
    run(u"DELETE FROM t");
    run(u"INSERT INTO t VALUES (1, CAST(x'" + hex + u"' AS TEXT))");
    Ref<TDatabaseQuery> q = run(u"SELECT typeof(v), length(CAST(v AS BLOB)), v FROM t");
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getString(), u"text");
    EXPECT_EQ(q->value(1)->getLong(), static_cast<int64_t>(hex.size() / 2)) << "stored whole";
    ASSERT_NE(q->value(2), nullptr);
    EXPECT_EQ(q->value(2)->kind(), DBTYPE_STRING);
    EXPECT_EQ(q->value(2)->getString(), c.expected);
    EXPECT_EQ(q->value(2)->isNull(), c.expected.empty() ? 1 : 0);
  }
}

// One value of each kind of 100 MB in the database (the text as 50 million two-byte
// characters), bound, stored, read back whole and let go at once.
TEST(LargeValueTest, HundredMegabyteTextAndBlobRoundTrip) {
  constexpr std::size_t kBytes = 100'000'000;
  const Ref<TDBSQLite> db = openSqlite(u":memory:");
  ASSERT_EQ(db->isOpen(), 1);
  db->executeQuery(u"CREATE TABLE t (v)");
  {
    constexpr std::size_t kChars = kBytes / 2;
    Text text(kChars, u'\u00E9');
    text.front() = u'<';
    text[kChars / 2] = u'\u20AC';  // three bytes in UTF-8
    text.back() = u'>';
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
    ASSERT_EQ(insert->prepare(u"INSERT INTO t VALUES (?)"), 1);
    insert->setString(0, text);
    text = Text();
    ASSERT_EQ(insert->execute(Text()), 1) << narrow(db->error()->toString());
    insert->free();

    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT v FROM t");
    ASSERT_EQ(q->nextRow(), 1);
    const Text& back = q->value(0)->getString();
    ASSERT_EQ(back.size(), kChars);
    EXPECT_EQ(back.front(), u'<');
    EXPECT_EQ(back[1], u'\u00E9');
    EXPECT_EQ(back[kChars / 2], u'\u20AC');
    EXPECT_EQ(back[kChars / 2 + 1], u'\u00E9');
    EXPECT_EQ(back.back(), u'>');
  }
  db->executeQuery(u"DELETE FROM t");
  {
    std::vector<unsigned char> bytes(kBytes, 0x5A);
    for (std::size_t i = 0; i < kBytes; i += kBytes / 7)
      bytes[i] = static_cast<unsigned char>(i);
    bytes.back() = 0;
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
    ASSERT_EQ(insert->prepare(u"INSERT INTO t VALUES (?)"), 1);
    insert->bindValue(0, TDBBlob::Set(bytes.data(), static_cast<int32_t>(kBytes), 0));
    ASSERT_EQ(insert->execute(Text()), 1) << narrow(db->error()->toString());
    insert->free();

    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT v FROM t");
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TDBType> back = q->value(0);
    ASSERT_EQ(back->kind(), DBTYPE_BLOB);
    ASSERT_EQ(back->size(), static_cast<int32_t>(kBytes));
    EXPECT_EQ(std::memcmp(back->getBlob(), bytes.data(), kBytes), 0);
  }
  db->close();
}

// An empty blob that is not null is a zero-length blob in the table and reads back as a
// blob of size 0, never as NULL; a null blob is NULL.
TEST_F(FaultTest, ZeroLengthBlobsStayBlobs) {
  run(u"CREATE TABLE t (b)");
  const unsigned char byte = 7;
  struct Case {
    const char* what;
    Ref<TDBBlob> value;
    const char16_t* type;
  };
  Ref<TDBBlob> cleared = TDBBlob::Set(&byte, 1, 1);
  cleared->clear();
  const Case cases[] = {
      {"no bytes", TDBBlob::Set(nullptr, 0, 0), u"blob"},
      {"borrowed, size 0", TDBBlob::Set(&byte, 0, 0), u"blob"},
      {"copied, size 0", TDBBlob::Set(&byte, 0, 1), u"blob"},
      {"cleared", cleared, u"null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.value->isNull(), c.type == Text(u"null") ? 1 : 0);
    run(u"DELETE FROM t");
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
    ASSERT_EQ(insert->prepare(u"INSERT INTO t VALUES (?)"), 1);
    insert->bindValue(0, c.value);
    ASSERT_EQ(insert->execute(Text()), 1);
    insert.reset();
    Ref<TDatabaseQuery> q = run(u"SELECT typeof(b), length(b), b FROM t");
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getString(), c.type);
    if (c.type == Text(u"blob")) {
      EXPECT_EQ(q->value(1)->getLong(), 0);
      const Ref<TDBType> back = q->value(2);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->kind(), DBTYPE_BLOB);
      EXPECT_EQ(back->isNull(), 0);
      EXPECT_EQ(back->size(), 0);
    } else {
      EXPECT_EQ(q->value(2), nullptr);
    }
  }
  Ref<TDatabaseQuery> literal = run(u"SELECT x''");
  ASSERT_EQ(literal->nextRow(), 1);
  EXPECT_EQ(literal->value(0)->kind(), DBTYPE_BLOB);
  EXPECT_EQ(literal->value(0)->isNull(), 0);
  EXPECT_EQ(literal->value(0)->size(), 0);
}

// SQLite opens lazily: a file of other bytes opens, and its first statement fails. The
// file is left as it was.
TEST(NotADatabaseTest, FirstStatementFailsAndTheFileIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file("junk.db");
  std::string junk;
  while (junk.size() < 4096)
    junk += "these bytes are not a database; ";
  std::ofstream(path, std::ios::binary) << junk;

  const Ref<TDBSQLite> db = openSqlite(dir.text("junk.db"));
  ASSERT_EQ(db->isOpen(), 1);
  Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM sqlite_master");
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(db->error()->errorValue, 26);
  // The connection's first failure carries its code; 26 has no fixed text of the driver.
  EXPECT_EQ(db->error()->toString(),
            u"(3) Error preparing statement : file is not a database (26)  : ");
  EXPECT_EQ(q->isActive(), 0);

  db->executeQuery(u"CREATE TABLE t (a)");
  EXPECT_EQ(db->error()->errorValue, 26);
  EXPECT_TRUE(db->getTables().empty());
  EXPECT_EQ(db->getTableInfo(u"t", 1), nullptr);
  EXPECT_EQ(db->error()->errorValue, 26);
  q.reset();
  db->close();
  EXPECT_EQ(db->hasError(), 1) << "close records nothing new";
  EXPECT_EQ(readFile(path), junk);
}

// What a child that has no right to write the file saw, sent back whole over the pipe.
struct ReadOnlyOutcome {
  int32_t ran = 0;  // 0 when the child could not give up root's rights
  int32_t isOpen = 0;
  int64_t rows = -1;
  int32_t inserted = -1;
  int32_t errorType = 0;
  int32_t errorValue = 0;
  char message[128] = {};
};

// The framework opens every file for reading and writing; SQLite falls back to reading
// alone when it may not write, and a write is then refused with its code 8. Root may
// write any file, so as root the child gives up its rights first.
TEST(ReadOnlyFileTest, WritesAreRefusedWithSqlitesCode) {
  TempDir dir;
  const Text path = dir.text("ro.db");
  {
    const Ref<TDBSQLite> db = openSqlite(path);
    db->executeQuery(u"CREATE TABLE t (a)");
    db->executeQuery(u"INSERT INTO t VALUES (1)");
    ASSERT_EQ(db->hasError(), 0);
    db->close();
  }
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.file("ro.db"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  ChildProcess child([&](int out) {
    ReadOnlyOutcome o;
    const gid_t nobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
      writeAll(out, &o, sizeof o);
      return 0;
    }
    o.ran = 1;
    const Ref<TDBSQLite> db = openSqlite(path);
    o.isOpen = db->isOpen();
    {
      Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM t");
      if (q->nextRow() == 1 && q->value(0)) o.rows = q->value(0)->getLong();
    }
    db->executeQuery(u"INSERT INTO t VALUES (2)");
    o.inserted = db->hasError() == 0 ? 1 : 0;
    o.errorType = db->error()->errorType;
    o.errorValue = db->error()->errorValue;
    const std::string m = toUtf8(db->error()->error);
    std::strncpy(o.message, m.c_str(), sizeof o.message - 1);
    db->close();
    writeAll(out, &o, sizeof o);
    return 0;
  });
  ReadOnlyOutcome o;
  ASSERT_TRUE(child.read(&o, sizeof o));
  ASSERT_EQ(child.exitCode(), 0);
  if (o.ran == 0) GTEST_SKIP() << "running as root and unable to drop to an unprivileged user";
  EXPECT_EQ(o.isOpen, 1);
  EXPECT_EQ(o.rows, 1) << "reading works";
  EXPECT_EQ(o.inserted, 0);
  EXPECT_EQ(o.errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(o.errorValue, SQLITE_READONLY);
  EXPECT_STREQ(o.message, "attempt to write a readonly database");

  const Ref<TDBSQLite> db = openSqlite(path);
  Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM t");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  q.reset();
  db->close();
}

// A name SQLite cannot open gives a closed connection with nothing recorded; using it
// records "The connection is not open" and touches nothing.
TEST(UnopenableNameTest, ConnectionStaysClosedAndRefusesStatements) {
  TempDir dir;
  const Text names[] = {dir.text(""), dir.text("missing/test.db")};
  for (const Text& name : names) {
    SCOPED_TRACE(narrow(name));
    const Ref<TDBSQLite> db = openSqlite(name);
    EXPECT_EQ(db->isOpen(), 0);
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(db->startTransaction(), 0);
    EXPECT_TRUE(db->getTables().empty());
    EXPECT_EQ(db->hasError(), 0);
    Ref<TDatabaseQuery> q = db->executeQuery(u"CREATE TABLE t (a)");
    EXPECT_EQ(narrow(db->error()->error), "The connection is not open");
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    EXPECT_EQ(q->isActive(), 0);
  }
  EXPECT_FALSE(fs::exists(dir.file("missing")));
}

// A database that reaches its size limit refuses the insert that does not fit with
// SQLITE_FULL; every row stored before it is intact and the connection goes on working.
TEST_F(FaultTest, FullDatabaseRefusesTheInsertAndKeepsEarlierRows) {
  run(u"PRAGMA max_page_count = 16");
  run(u"CREATE TABLE t (id INTEGER PRIMARY KEY, payload TEXT)");
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare(u"INSERT INTO t (payload) VALUES (?)"), 1);
  const Text payload(1000, u'x');
  int stored = 0;
  for (; stored < 1000; ++stored) {
    insert->setString(0, payload + T(std::to_string(stored)));
    if (insert->execute(Text()) == 0) break;
  }
  ASSERT_LT(stored, 1000) << "the limit was never reached";
  EXPECT_GT(stored, 10);
  EXPECT_EQ(message(), "database or disk is full");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(db->error()->errorValue, SQLITE_FULL);

  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), stored);
  EXPECT_EQ(scalar(u"SELECT max(id) FROM t"), stored);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t WHERE length(payload) < 1001"), 0);
  EXPECT_EQ(scalarText(u"PRAGMA integrity_check"), u"ok");

  run(u"DELETE FROM t WHERE id % 2 = 0");
  const int64_t kept = stored - stored / 2;
  insert->setString(0, payload);
  EXPECT_EQ(insert->execute(Text()), 1) << "room made, inserts work again: " << message();
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), kept + 1);
}

// Closing the connection finalises the statements of queries still held: they turn
// inactive and answer "nothing" everywhere, and running them records that the connection
// is not open.
TEST_F(FaultTest, QueriesHeldAcrossCloseTurnInactive) {
  run(u"CREATE TABLE t (a)");
  run(u"INSERT INTO t VALUES (1), (2), (3)");
  Ref<TDatabaseQuery> reading = run(u"SELECT a FROM t");
  ASSERT_EQ(reading->nextRow(), 1);  // mid-walk
  Ref<TDatabaseQuery> writing = TDatabaseQuery::Create(db);
  ASSERT_EQ(writing->prepare(u"INSERT INTO t VALUES (?)"), 1);
  writing->setInt(0, 4);

  db->close();
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_TRUE(db->queries.empty());
  for (const Ref<TDatabaseQuery>& q : {reading, writing}) {
    EXPECT_EQ(q->isActive(), 0);
    EXPECT_EQ(q->nextRow(), 0);
    EXPECT_EQ(q->value(0), nullptr);
    EXPECT_EQ(q->rowsAffected(), -1);
    EXPECT_EQ(q->lastInsertedId(), 0);
    for (const Ref<TQueryRecord>& row : q->rows()) {
      ADD_FAILURE() << "a row after close: " << row->count();
    }
  }
  EXPECT_EQ(writing->execute(Text()), 0);
  EXPECT_EQ(db->error()->toString(), u"(2) The connection is not open : ");
  db->resetError();
  EXPECT_EQ(reading->execute(u"SELECT a FROM t"), 0);
  EXPECT_EQ(db->error()->toString(), u"(2) The connection is not open : ");
  EXPECT_TRUE(db->queries.empty());
}

// SQLite's allocator with one allocation made to fail on demand: the one that comes after
// countdown others (none while countdown is negative).
struct FailingAllocator {
  static inline sqlite3_mem_methods original{};
  static inline int countdown = -1;
  static inline bool failed = false;

  static bool failNow() {
    if (countdown < 0) return false;
    if (countdown-- > 0) return false;
    failed = true;
    return true;
  }
  static void* xMalloc(int n) { return failNow() ? nullptr : original.xMalloc(n); }
  static void* xRealloc(void* p, int n) { return failNow() ? nullptr : original.xRealloc(p, n); }

  // SQLite takes another allocator only while it is shut down.
  static bool install() {
    sqlite3_shutdown();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &original) != SQLITE_OK) return false;
    sqlite3_mem_methods m = original;
    m.xMalloc = xMalloc;
    m.xRealloc = xRealloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &m) == SQLITE_OK &&
           sqlite3_initialize() == SQLITE_OK;
  }
};

// Memory that runs out while long texts are read from overflow pages: every row handed
// out carries its whole text, and a walk that ends early has SQLite's out-of-memory
// failure recorded. Each allocation of the walk fails in turn, in a child process, so
// that the test runner's SQLite keeps its own allocator.
TEST(OutOfMemoryTest, ValueThatCannotBeReadIsAFailedStepNeverAnEmptyValue) {
  TempDir dir;
  const Text path = dir.text("long.db");
  constexpr int kRows = 16;
  // Texts longer than a page, of lengths that need each a differently sized buffer.
  auto textOf = [](int row) { return Text(static_cast<std::size_t>(5000 + row), u'a' + row); };
  {
    const Ref<TDBSQLite> db = openSqlite(path);
    Ref<TDatabaseQuery> ins = TDatabaseQuery::Create(db);
    db->executeQuery(u"CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
    ASSERT_EQ(ins->prepare(u"INSERT INTO t (s) VALUES (?)"), 1);
    for (int r = 0; r < kRows; ++r) {
      ins->setString(0, textOf(r));
      ASSERT_EQ(ins->execute(Text()), 1);
    }
    ins.reset();
    db->close();
  }

  ChildProcess child([&](int out) {
    std::string faults;
    auto report = [&](int k, const std::string& what) {
      faults += "allocation " + std::to_string(k) + ": " + what + "\n";
    };
    if (!FailingAllocator::install()) return 2;
    int k = 0;
    for (; k < 100000; ++k) {
      const Ref<TDBSQLite> db = openSqlite(path);
      Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
      if (q->prepare(u"SELECT id, s FROM t ORDER BY id") != 1) return 3;
      FailingAllocator::failed = false;
      FailingAllocator::countdown = k;
      int rows = 0;
      if (q->execute(Text()) == 1) {
        while (q->nextRow() == 1) {
          const Ref<TDBType> v = q->value(1);
          if (!v || v->getString() != textOf(rows) || q->rowRecord()->getLong(0) != rows + 1)
            report(k, "row " + std::to_string(rows) + " handed out with another text");
          ++rows;
        }
      }
      FailingAllocator::countdown = -1;
      if (rows < kRows) {
        if (!FailingAllocator::failed)
          report(k, "the walk ended early without a fault");
        else if (db->hasError() == 0)
          report(k, "the walk ended at row " + std::to_string(rows) + " with nothing recorded");
        else if (db->error()->errorValue != SQLITE_NOMEM)
          report(k, "recorded " + narrow(db->error()->error));
      }
      q.reset();
      db->close();
      if (!FailingAllocator::failed) break;  // every allocation of the walk had its turn
    }
    if (k < 3) report(k, "too few allocations to have reached the texts");
    writeAll(out, faults.data(), faults.size());
    return 0;
  });
  const std::string faults = child.readAll(120000);
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_EQ(faults, "");
}

// A query keeps its connection object alive after the program closed and dropped it; the
// query refuses to run, and letting it go releases the connection.
TEST(ConnectionLifetimeTest, QueryUsedAfterItsConnectionWasClosedAndDropped) {
  TempDir dir;
  Ref<TDBSQLite> db = openSqlite(dir.text("life.db"));
  ASSERT_EQ(db->isOpen(), 1);
  const std::weak_ptr<TDBSQLite> weak = db;
  Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT 1");
  ASSERT_EQ(q->nextRow(), 1);
  const Ref<TDatabaseError> error = db->error();
  db->close();
  db.reset();
  ASSERT_FALSE(weak.expired());

  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(q->execute(u"SELECT 2"), 0);
  EXPECT_EQ(error->toString(), u"(2) The connection is not open : ");

  q->free();
  EXPECT_TRUE(weak.expired()) << "a freed query lets its connection go";
  EXPECT_EQ(q->execute(u"SELECT 3"), 0);
  EXPECT_EQ(q->prepare(u"SELECT 3"), 0);
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(error->toString(), u"(2) The connection is not open : ") << "the error outlives it";
}

}  // namespace
}  // namespace dbframe::testing
