// Out of memory inside dbframe itself: the program's own allocations fail one at a time
// (the Nth after arming, every later one succeeding), over a workload that opens a file,
// writes in a transaction and a savepoint, reads every row and describes the table. Each
// time the failure must come out as std::bad_alloc or not at all, and the connection and
// its file must come through whole. With every allocation failing, typed walks and lookups
// go on: they make nothing per row. SQLite's own allocations are not touched here: SQLite
// reports those. Its own program, because it replaces the global operator new.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "database/transaction.h"
#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace {

// Allocations left until the one that fails; 0 when disarmed.
long gUntilFailure = 0;
// Whether every allocation fails (memory that does not come back).
bool gNoMemory = false;

void* allocate(std::size_t n) {
  if (gNoMemory || (gUntilFailure > 0 && --gUntilFailure == 0)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocateOrNull(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocateOrNull(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace dbframe::testing {
namespace {

constexpr int kRows = 3;
constexpr int kMarker = 1000;  // the row written after each failure, to prove the connection
constexpr const char16_t* kInsert = u"INSERT INTO t (id, name, data) VALUES (?, ?, ?)";
constexpr const char16_t* kSelect = u"SELECT id, name, data FROM t WHERE id < 1000 ORDER BY id";

// Short and long values, so that both the small-value and the large-value roads of
// binding and reading are taken (the long ones spill onto overflow pages).
Text nameOf(int i) {
  return Text(i == 1 ? 5000 : 10, static_cast<char16_t>(u'a' + i)) + u"\u00e9";
}
std::string blobOf(int i) {
  return std::string(i == 2 ? 9000 : 16, static_cast<char>('0' + i));
}

struct Row {
  int64_t id;
  Text name;
  std::string data;
};

// What the workload saw, kept for checking once the allocator is disarmed.
struct Outcome {
  bool committed = false;
  bool finished = false;
  std::vector<Row> read;
};

void workload(const Text& path, Ref<TDBConnection>& db, Outcome& out) {
  db = LoadDatabase(u"SQLITE", path, u"", 0, u"", u"", u"", u"synchronous=off");
  if (!db || db->isOpen() == 0) return;
  {
    TDBTransaction transaction(db);
    if (transaction.isActive() == 0) return;
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
    if (insert->prepare(kInsert) == 0) return;
    for (int i = 0; i < kRows; ++i) {
      const std::string data = blobOf(i);
      insert->setInt(0, i);
      insert->setText(1, nameOf(i));
      insert->bindValue(2, TDBBlob::Set(data.data(), static_cast<int32_t>(data.size()), 1));
      if (insert->execute(u"") == 0) return;
    }
    {
      // A guard inside the guard: a savepoint, released into the transaction.
      TDBTransaction inner(db);
      if (inner.isActive() == 0) return;
      db->executeQuery(u"UPDATE t SET name = name || '' WHERE id = 0");
      if (db->hasError() == 1 || inner.commit() == 0) return;
    }
    out.committed = transaction.commit() == 1;
    if (!out.committed) return;
  }
  Ref<TDatabaseQuery> rows = db->executeQuery(kSelect);
  while (rows->nextRow() == 1) {
    const Ref<TQueryRecord> record = rows->rowRecord();
    const Ref<TDBType>& data = rows->value(2);
    out.read.push_back({record->getLong(0), record->getString(1),
                        data ? std::string(static_cast<const char*>(data->getBlob()),
                                           static_cast<std::size_t>(data->size()))
                             : std::string()});
  }
  if (db->hasError() == 1) return;
  const Ref<TDBTable> table = db->getTableInfo(u"t", 1);
  if (!table || table->columns.size() != 3) return;
  out.finished = db->getTables().size() == 1;
}

std::string text(sqlite3* h, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string answer = "(no answer)";
  if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    answer = t != nullptr ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(s);
  return answer;
}

class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.text("oom.db"); }

  // A new file holding the empty table, made without the framework.
  void freshFile() {
    std::remove(dir.file("oom.db").c_str());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("oom.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "PRAGMA synchronous = OFF;"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, data BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }

  // After a failure, the connection (when it is still open) has no transaction left open,
  // writes and reads through the same statement texts as before, and closes cleanly.
  void checkConnection(const Ref<TDBConnection>& db) {
    auto* h = static_cast<sqlite3*>(db->databaseHandle());
    EXPECT_EQ(sqlite3_get_autocommit(h), 1) << "a transaction was left open";
    db->resetError();
    {
      TDBTransaction transaction(db);
      ASSERT_EQ(transaction.isActive(), 1) << narrow(db->error()->toString());
      Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
      ASSERT_EQ(insert->prepare(kInsert), 1) << narrow(db->error()->toString());
      insert->setInt(0, kMarker);
      insert->setText(1, u"marker");
      insert->setNull(2);
      ASSERT_EQ(insert->execute(u""), 1) << narrow(db->error()->toString());
      EXPECT_EQ(transaction.commit(), 1) << narrow(db->error()->toString());
    }
    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT name, data FROM t WHERE id = 1000");
    ASSERT_EQ(q->nextRow(), 1) << narrow(db->error()->toString());
    EXPECT_EQ(q->value(0)->getString(), u"marker");
    EXPECT_EQ(q->isNull(1), 1);
    q.reset();
    db->close();
    EXPECT_EQ(db->hasError(), 0) << "a statement outlived the failure: "
                                 << narrow(db->error()->toString());
  }

  // The file, opened afresh: sound, and holding either every row of the transaction or
  // none (all of them when the commit answered 1), each exactly as written.
  void checkFile(const Outcome& out) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.file("oom.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    EXPECT_EQ(text(h, "PRAGMA integrity_check"), "ok");
    const int rows = std::stoi(text(h, "SELECT count(*) FROM t WHERE id < 1000"));
    EXPECT_TRUE(rows == 0 || rows == kRows) << rows << " rows: a transaction was split";
    if (out.committed) {
      EXPECT_EQ(rows, kRows) << "a commit that answered 1 lost rows";
    }
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(h, "SELECT id, name, data FROM t WHERE id < 1000", -1, &s, nullptr),
        SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const int id = sqlite3_column_int(s, 0);
      const auto* name = static_cast<const char16_t*>(sqlite3_column_text16(s, 1));
      EXPECT_EQ(Text(name != nullptr ? name : u""), nameOf(id)) << "row " << id;
      const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 2));
      EXPECT_EQ(std::string(data != nullptr ? data : "",
                            static_cast<std::size_t>(sqlite3_column_bytes(s, 2))),
                blobOf(id))
          << "row " << id;
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
  }

  TempDir dir;
  Text path;
};

TEST_F(OutOfMemoryTest, EveryAllocationFailingInTurnLeavesConnectionAndFileWhole) {
  long points = 0;
  for (long n = 1; n < 100000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    freshFile();
    Ref<TDBConnection> db;
    Outcome out;
    bool threw = false;
    gUntilFailure = n;
    try {
      workload(path, db, out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool reached = gUntilFailure == 0;
    gUntilFailure = 0;
    EXPECT_TRUE(reached || !threw);
    // A failure may also be absorbed (a statement not kept for reuse is finalised
    // instead); then the work must have been done all the same.
    if (!threw) {
      EXPECT_TRUE(out.finished) << "the workload failed without an exception: "
                                << (db ? narrow(db->error()->toString()) : "no connection");
    }
    // Whatever was read before the failure was read right.
    for (const Row& r : out.read) {
      EXPECT_EQ(r.name, nameOf(static_cast<int>(r.id)));
      EXPECT_EQ(r.data, blobOf(static_cast<int>(r.id)));
    }
    if (db && db->isOpen() == 1) checkConnection(db);
    db.reset();
    checkFile(out);
    if (HasFailure()) break;
    if (!reached) break;
    ++points;
  }
  EXPECT_GT(points, 100) << "the workload allocates more than this";
  std::printf("allocations failed in turn: %ld\n", points);
}

TEST_F(OutOfMemoryTest, AGuardThatCouldNotRollBackLeavesNoGhostBehind) {
  freshFile();
  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", path, u"", 0, u"", u"", u"", u"");
  ASSERT_EQ(db->isOpen(), 1);
  {
    TDBTransaction lost(db);
    ASSERT_EQ(lost.isActive(), 1);
    db->executeQuery(u"INSERT INTO t (id) VALUES (1)");
    gNoMemory = true;  // the roll-back on leaving the scope cannot run
  }
  gNoMemory = false;
  // The next guard must not take the dead one's transaction for its outer one: then it
  // would only release a savepoint, answer 1, and keep nothing.
  {
    TDBTransaction next(db);
    db->executeQuery(u"INSERT INTO t (id) VALUES (2)");
    if (next.isActive() == 1 && next.commit() == 1) {
      EXPECT_EQ(sqlite3_get_autocommit(static_cast<sqlite3*>(db->databaseHandle())), 1)
          << "a commit that answered 1 left its rows uncommitted";
    }
  }
  db->close();
  db.reset();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("oom.db").c_str(), &h), SQLITE_OK);
  EXPECT_EQ(text(h, "SELECT count(*) FROM t WHERE id = 1"), "0") << "the lost guard's row stayed";
  sqlite3_close(h);
}

// Once a typed walk has its first row and a prepared lookup has run once, no allocation of
// dbframe's own is left for the rows after it, nor for the lookups again: with every one
// failing, both go on to the end.
TEST_F(OutOfMemoryTest, TypedWalksAndLookupsAllocateNothingPerRow) {
  constexpr int64_t kMany = 300;
  freshFile();
  Session s = Session::open("sqlite:" + dir.file("oom.db"));
  s.transaction([&] {
    Statement insert = s.prepare("INSERT INTO t (id, name, data) VALUES (?, ?, ?)");
    for (int64_t i = 0; i < kMany; ++i)
      insert.exec(i, "name " + std::to_string(i), Bytes("\x01\x02\x03", 3));
  });
  Statement find = s.prepare("SELECT name, data FROM t WHERE id = ?");
  int64_t seen = 0;
  std::size_t bytes = 0;
  bool threw = false;
  {
    Rows walk = s.query("SELECT id, name, data FROM t ORDER BY id");
    auto row = walk.begin();
    ASSERT_NE(row, walk.end());
    Rows first = find.query(int64_t{0});
    ASSERT_NE(first.begin(), first.end());
    gNoMemory = true;
    try {
      for (; row != walk.end(); ++row) {
        seen += row->get<int64_t>(0) == seen ? 1 : kMany;
        bytes += row->get<std::string_view>(1).size() + row->get<Bytes>(2).size();
      }
      for (int64_t i = 0; i < kMany; ++i) {
        Rows found = find.query(i);
        const auto one = found.begin();
        if (one != found.end())
          bytes += one->get<std::string_view>(0).size() + one->get<Bytes>(1).size();
      }
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    gNoMemory = false;
  }
  EXPECT_FALSE(threw) << "an allocation at row " << seen;
  EXPECT_EQ(seen, kMany);
  std::size_t want = 0;
  for (int64_t i = 0; i < kMany; ++i)
    want += 2 * (("name " + std::to_string(i)).size() + 3);
  EXPECT_EQ(bytes, want);
}

}  // namespace
}  // namespace dbframe::testing
