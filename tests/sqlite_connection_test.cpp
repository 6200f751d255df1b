// Tests of the SQLite connection and its loader: opening and failing to open, closing
// with live result sets, the list of result sets, the native texts and the error texts
// of a linked connection.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::narrow;
using testing::T;
using testing::TempDir;

// Opens through the public loader and casts to the driver's class, giving null if the loader
// returned null or another kind of connection. A file that cannot be opened still gives an object,
// so callers must check isOpen().
Ref<TDBSQLite> loadSqlite(const Text& name) {
  return std::dynamic_pointer_cast<TDBSQLite>(
      LoadDatabase(u"SQLITE", name, Text(), 0, Text(), Text(), Text(), Text()));
}

// Reaches the driver's own members, such as stmtHandle, and shares ownership with the caller's
// reference. A null or foreign result set gives null.
Ref<TSQLiteResultSet> sqliteSet(const Ref<TQueryResultSet>& rs) {
  return std::dynamic_pointer_cast<TSQLiteResultSet>(rs);
}

// True from a statement's first step until it runs to its end or is reset. A statement that is
// prepared but not yet run gives false.
bool stepped(const Ref<TSQLiteResultSet>& rs) {
  return sqlite3_stmt_busy(static_cast<sqlite3_stmt*>(rs->stmtHandle)) != 0;
}

// Starts each test with an open connection on test.db in a folder of its own.
class SqliteConnectionTest : public ::testing::Test {
 protected:
  // Declared before db, so it is destroyed after it: the folder outlives this reference to the
  // connection.
  TempDir dir;
  Ref<TDBSQLite> db;

  void SetUp() override {
    db = loadSqlite(dir.text("test.db"));
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(db->isOpen(), 1);
  }
  // A connection and its listed result sets hold each other: break that before the end.
  void TearDown() override {
    // db is null when the first assertion in SetUp failed, and TearDown runs even then.
    if (db) db->close();
  }
};

TEST(SqliteLoadTest, EmptyNameGivesANeverOpenedConnection) {
  const Ref<TDBConnection> c =
      LoadDatabase(u"SQLITE", Text(), u"host", 5, u"user", u"pw", u"server", u"options");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TDBSQLite>(c), nullptr);
  // With no name nothing is opened and that is no error, yet the other settings are stored as
  // given.
  EXPECT_EQ(c->isOpen(), 0);
  EXPECT_EQ(c->hasError(), 0);
  EXPECT_EQ(c->databaseHandle(), nullptr);
  EXPECT_EQ(c->getHost(), u"host");
  EXPECT_EQ(c->getPortNumber(), 5);
}

TEST(SqliteLoadTest, CreatableFileIsCreatedAndOpen) {
  TempDir dir;
  const Text name = dir.text("new.db");
  const Ref<TDBSQLite> c = loadSqlite(name);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->isOpen(), 1);
  EXPECT_EQ(c->hasError(), 0);
  EXPECT_NE(c->databaseHandle(), nullptr);
  EXPECT_EQ(c->getDatabaseName(), name);
  EXPECT_EQ(c->hasPrepareSupport(), 1);
  EXPECT_EQ(c->hasTransactionSupport(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.file("new.db")));
}

TEST(SqliteLoadTest, FileNameReachesSqliteAsUtf8) {
  TempDir dir;
  // Covers two encoding lengths. The accented letter is one UTF-16 unit and becomes the two bytes
  // C3 A9; the emoji is a surrogate pair and becomes the four bytes F0 9F 98 80.
  const Ref<TDBSQLite> c = loadSqlite(dir.text("") + u"caf\u00E9 \U0001F600.db");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->isOpen(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.file("caf\xC3\xA9 \xF0\x9F\x98\x80.db")));
}

// Runs in folder for its lifetime, for names relative to the working directory.
class ScopedWorkingDirectory {
 public:
  // The old folder is noted in the initialiser, before the body changes it.
  explicit ScopedWorkingDirectory(const std::filesystem::path& folder)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
  // A copy would restore the old folder a second time, at a moment nobody expects.
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// A name is a file name even where SQLite would read it as a URI: nothing stays in
// memory, no other file is written and no locking is switched off.
TEST(SqliteLoadTest, ANameBeginningWithFileIsThatFile) {
  TempDir dir;
  // Declared after dir and so destroyed before it: the process has left the folder by the time dir
  // goes.
  const ScopedWorkingDirectory cwd(dir.path());
  // Serves twice, as the names to open and as the exact directory listing expected at the end.
  const std::set<std::string> names = {"file:memory.db?mode=memory", "file:plain.db",
                                       "file:unlocked.db?nolock=1", "FILE:upper.db"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Ref<TDBSQLite> c = loadSqlite(T(name));
    ASSERT_EQ(c->isOpen(), 1);
    c->executeQuery(u"CREATE TABLE t (x)");
    c->executeQuery(u"INSERT INTO t VALUES (1)");
    ASSERT_EQ(c->hasError(), 0) << narrow(c->error()->toString());
    c->close();

    // Opening the name afresh proves that the row reached a file. A database held in memory would
    // have vanished with the close, and the SELECT would find no table.
    c = loadSqlite(T(name));
    const Ref<TDatabaseQuery> q = c->executeQuery(u"SELECT count(*) FROM t");
    ASSERT_EQ(c->hasError(), 0) << narrow(c->error()->toString());
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->rowRecord()->getLong(0), 1);
    q->free();
    c->close();
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files.insert(entry.path().filename().string());
  // The whole listing is compared, so a missing file, a file under a shortened name such as
  // memory.db and a leftover journal would all fail here.
  EXPECT_EQ(files, names);
}

TEST(SqliteLoadTest, TypeNameIsCaseSensitive) {
  TempDir dir;
  // An unknown type gives null, unlike a file that cannot be opened, which gives a closed
  // connection.
  EXPECT_EQ(LoadDatabase(u"sqlite", dir.text("x.db"), Text(), 0, Text(), Text(), Text(), Text()),
            nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.db")));
}

TEST(SqliteLoadTest, FileThatCannotBeOpenedGivesAClosedConnectionAndNoError) {
  TempDir dir;
  struct Case {
    const char* what;
    Text name;
  };
  // The NUL is added as a one-character Text because a plain literal would be read only up to its
  // first NUL.
  const Case cases[] = {
      {"missing folder", dir.text("missing/test.db")},
      {"directory", dir.text("")},
      // Opening the text before the NUL would be a different file.
      {"NUL inside", dir.text("a") + Text(1, u'\0') + u"b.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ref<TDBSQLite> conn = loadSqlite(c.name);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->isOpen(), 0);
    EXPECT_EQ(conn->hasError(), 0);
    EXPECT_EQ(conn->databaseHandle(), nullptr);
  }
  // The failed opens must leave nothing behind, neither the missing folder nor a file under the
  // name cut short at the NUL.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
}

TEST(SqliteLoadTest, FailedOpenKeepsTheErrorAsItWas) {
  TempDir dir;
  const Ref<TDBSQLite> c = loadSqlite(Text());
  // Plants an error with code 0 and no detail. The final text shows its parts: type 3, the
  // message, and the native text of code 0.
  c->setError(u"Old", Text(), TDatabaseError::ERROR_STATEMENT, 0);
  // Init replaces the empty name given at creation, and the open() that follows uses the new one.
  c->Init(dir.text("missing/test.db"), Text(), 0, Text(), Text(), Text(), Text());
  EXPECT_EQ(c->open(Text(), Text()), 0);
  EXPECT_EQ(c->isOpen(), 0);
  EXPECT_EQ(c->error()->toString(), u"(3) Old : Successful result");
}

TEST_F(SqliteConnectionTest, CloseOnAClosedConnectionRecordsNothing) {
  // The first close is a real one, as the fixture opened db. The later ones meet a closed
  // connection.
  EXPECT_EQ(db->close(), 0);
  EXPECT_EQ(db->isOpen(), 0);
  EXPECT_EQ(db->databaseHandle(), nullptr);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(db->close(), 0);
  EXPECT_EQ(db->close(), 0);
  EXPECT_EQ(db->hasError(), 0);

  const Ref<TDBSQLite> never = loadSqlite(Text());
  EXPECT_EQ(never->close(), 0);
  EXPECT_EQ(never->hasError(), 0);
}

TEST_F(SqliteConnectionTest, CloseFinalisesEveryLiveStatementFirst) {
  Ref<TDatabaseQuery> prepared = TDatabaseQuery::Create(db);
  // Prepared but never run: one of the two states of a live statement that the close has to deal
  // with.
  ASSERT_EQ(prepared->prepare(u"SELECT 1"), 1);
  // Stepped, with its second row still to come.
  Ref<TDatabaseQuery> running = db->executeQuery(u"SELECT 1 UNION ALL SELECT 2");
  ASSERT_EQ(db->hasError(), 0);
  const Ref<TSQLiteResultSet> a = sqliteSet(prepared->resultSet);
  const Ref<TSQLiteResultSet> b = sqliteSet(running->resultSet);
  // The list keeps the order in which the result sets were made.
  ASSERT_EQ(db->queries, (std::vector<Ref<TSQLiteResultSet>>{a, b}));
  ASSERT_NE(a->stmtHandle, nullptr);
  ASSERT_NE(b->stmtHandle, nullptr);

  // close() returns 0 whether or not it worked, as the next test also shows, so the error is what
  // tells a failure.
  EXPECT_EQ(db->close(), 0);
  EXPECT_TRUE(db->queries.empty());
  EXPECT_EQ(a->stmtHandle, nullptr);
  EXPECT_EQ(b->stmtHandle, nullptr);
  EXPECT_EQ(db->isOpen(), 0);
  // A statement left unfinalised would have made sqlite3_close fail, and that is recorded.
  EXPECT_EQ(db->hasError(), 0);

  // The queries outlive the close harmlessly.
  EXPECT_EQ(running->nextRow(), 0);
  prepared.reset();
  running.reset();
}

TEST_F(SqliteConnectionTest, FailedCloseIsRecordedAndTheConnectionIsClosedAllTheSame) {
  // A statement the connection does not know of keeps SQLite from closing.
  auto* handle = static_cast<sqlite3*>(db->databaseHandle());
  sqlite3_stmt* foreign = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT 1", -1, &foreign, nullptr), SQLITE_OK);

  EXPECT_EQ(db->close(), 0);
  EXPECT_EQ(db->isOpen(), 0);
  EXPECT_EQ(db->databaseHandle(), nullptr);
  EXPECT_EQ(db->hasError(), 1);
  // The error is recorded with code 0, hence the ending Successful result after a message that
  // tells of a failure.
  EXPECT_EQ(db->error()->toString(), u"(2) Error closing database : Successful result");

  // The order matters: with the statement finalised first, the same handle now closes.
  sqlite3_finalize(foreign);
  EXPECT_EQ(sqlite3_close(handle), SQLITE_OK);
}

TEST_F(SqliteConnectionTest, OpenOnAnOpenConnectionClosesItFirst) {
  const Ref<TSQLiteResultSet> rs = sqliteSet(db->createResultSet());
  // Gives the old handle a live statement, which would keep it from closing. The reopening
  // therefore has to finalise it and empty the list before it lets that handle go.
  ASSERT_EQ(rs->prepare(u"SELECT 1"), 1);
  EXPECT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(db->isOpen(), 1);
  EXPECT_TRUE(db->queries.empty());
  EXPECT_EQ(rs->stmtHandle, nullptr);
  EXPECT_EQ(db->hasError(), 0);
}

TEST(SqliteNativeErrorTest, EveryResultCodeHasItsText) {
  // A connection that was never opened will do, since the texts do not depend on an open database.
  const Ref<TDBSQLite> c = loadSqlite(Text());
  const std::pair<int32_t, const char*> table[] = {
      {SQLITE_OK, "Successful result"},
      {SQLITE_ERROR, "SQL error Or missing database"},
      {SQLITE_INTERNAL, "An internal logic error in SQLite"},
      {SQLITE_PERM, "Access permission denied"},
      {SQLITE_ABORT, "Callback routine requested an abort"},
      {SQLITE_BUSY, "The database file is locked"},
      {SQLITE_LOCKED, "A table in the database is locked"},
      {SQLITE_NOMEM, "A malloc() failed"},
      {SQLITE_READONLY, "Attempt To write a readonly database"},
      {SQLITE_INTERRUPT, "Operation terminated by sqlite_interrupt()"},
      {SQLITE_IOERR, "Some kind of disk I/O error occurred"},
      {SQLITE_CORRUPT, "The database disk image is malformed"},
      {SQLITE_NOTFOUND, "(Internal Only) Table Or record Not found"},
      {SQLITE_FULL, "Insertion failed because database is full"},
      {SQLITE_CANTOPEN, "Unable To open the database file"},
      {SQLITE_PROTOCOL, "Database lock protocol error"},
      {SQLITE_EMPTY, "(Internal Only) Database table is empty"},
      {SQLITE_SCHEMA, "The database schema changed"},
      {SQLITE_TOOBIG, "Too much data For one row of a table"},
      {SQLITE_CONSTRAINT, "Abort due To constraint violation"},
      {SQLITE_MISMATCH, "Data Type mismatch"},
      {SQLITE_MISUSE, "Library used incorrectly"},
      {SQLITE_NOLFS, "Uses OS features Not supported on host"},
      {SQLITE_AUTH, "Authorization denied"},
      {SQLITE_ROW, "sqlite_step() has another row ready"},
      {SQLITE_DONE, "sqlite_step() has finished executing"},
      // Codes outside the table, extended codes among them.
      {24, ""},
      {-1, ""},
      {99, ""},
      {102, ""},
      {261, ""},
  };
  for (const auto& [code, text] : table) {
    SCOPED_TRACE(code);
    // The code is looked up whole and not cut to its low byte. 261 is 5 + 256, an extended form of
    // SQLITE_BUSY, and gives the empty text, not the one for 5.
    EXPECT_EQ(c->nativeErrorMessage(code), T(text));
  }
}

TEST(SqliteErrorTextTest, FirstFailureOfAConnectionIsExplained) {
  const Ref<TDBSQLite> never = loadSqlite(Text());
  never->executeQuery(u"SELECT 1");
  EXPECT_EQ(never->error()->toString(), u"(2) The connection is not open : Successful result");

  TempDir dir;
  const Ref<TDBSQLite> c = loadSqlite(dir.text("e.db"));
  c->executeQuery(u"SELECT * FROM nope");
  // The full form, in order: the type (3), the driver's message, SQLite's own message, the result
  // code (1) and the native text for that code.
  EXPECT_EQ(narrow(c->error()->toString()),
            "(3) Error preparing statement : no such table: nope (1)  : "
            "SQL error Or missing database");
}

TEST(SqliteErrorTextTest, FailureAfterASuccessfulStatementIsBare) {
  TempDir dir;
  const Ref<TDBSQLite> c = loadSqlite(dir.text("e.db"));
  // This success is the one difference from the test above. The same failing query then keeps
  // SQLite's message but shows neither the code nor its native text.
  c->executeQuery(u"SELECT 1");
  ASSERT_EQ(c->hasError(), 0);
  c->executeQuery(u"SELECT * FROM nope");
  EXPECT_EQ(narrow(c->error()->toString()),
            "(3) Error preparing statement : no such table: nope : ");
}

TEST_F(SqliteConnectionTest, AddQueryListsEachResultSetOnceAndRemoveGoesByIdentity) {
  const Ref<TSQLiteResultSet> a = sqliteSet(db->createResultSet());
  const Ref<TSQLiteResultSet> b = sqliteSet(db->createResultSet());
  using List = std::vector<Ref<TSQLiteResultSet>>;
  // createResultSet() has listed both already, so the addQuery calls below are repeats and must
  // change neither the length nor the order.
  ASSERT_EQ(db->queries, (List{a, b}));

  EXPECT_EQ(db->addQuery(a), 0);
  EXPECT_EQ(db->addQuery(b), 0);
  EXPECT_EQ(db->queries, (List{a, b}));

  // Another connection's result set is not this list's, whatever it holds.
  const Ref<TDBSQLite> other = loadSqlite(Text());
  const Ref<TSQLiteResultSet> stranger = sqliteSet(other->createResultSet());
  EXPECT_EQ(db->removeQuery(stranger), 0);
  EXPECT_EQ(db->queries, (List{a, b}));

  EXPECT_EQ(db->removeQuery(a), 0);
  EXPECT_EQ(db->queries, List{b});
  // Removing a result set that is no longer listed does nothing and is no error.
  EXPECT_EQ(db->removeQuery(a), 0);
  EXPECT_EQ(db->queries, List{b});
  other->clearQueries();
}

// The list reads as an array of the live result sets: by position, by its size, and in a
// range-for; reading it holds nothing alive.
TEST_F(SqliteConnectionTest, QueriesReadAsAnArrayOfTheLiveResultSets) {
  Ref<TSQLiteResultSet> a = sqliteSet(db->createResultSet());
  const Ref<TSQLiteResultSet> b = sqliteSet(db->createResultSet());
  ASSERT_EQ(db->queries.size(), 2u);
  EXPECT_EQ(db->queries[0], a);
  EXPECT_EQ(db->queries[1], b);
  EXPECT_EQ(db->queries[1]->conn, db);
  std::vector<Ref<TSQLiteResultSet>> walked;
  for (const Ref<TSQLiteResultSet>& rs : db->queries)
    walked.push_back(rs);
  for (auto& rs : db->queries)
    walked.push_back(rs);
  EXPECT_EQ(walked, (std::vector<Ref<TSQLiteResultSet>>{a, b, a, b}));
  EXPECT_NE(std::find(db->queries.begin(), db->queries.end(), b), db->queries.end());

  const std::weak_ptr<TSQLiteResultSet> watch = a;
  walked.clear();
  a.reset();
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(db->queries.size(), 1u);
  EXPECT_EQ(db->queries[0], b);
}

// Each result set knows whether it is listed; a removal asked of the wrong connection
// must not make it forget the list it is in.
TEST_F(SqliteConnectionTest, RemovalFromAnotherListLeavesAResultSetListedInItsOwn) {
  using List = std::vector<Ref<TSQLiteResultSet>>;
  const Ref<TDBSQLite> other = loadSqlite(dir.text("other.db"));
  const Ref<TSQLiteResultSet> theirs = sqliteSet(other->createResultSet());
  ASSERT_EQ(other->queries, List{theirs});

  EXPECT_EQ(db->removeQuery(theirs), 0);
  EXPECT_EQ(other->queries, List{theirs});
  // Preparing after the misdirected removal must leave exactly one entry in the list, not a second
  // one.
  EXPECT_EQ(theirs->prepare(u"SELECT 1"), 1);
  EXPECT_EQ(other->queries, List{theirs});
  // free() takes a result set off its own connection's list. That works here because the result
  // set still knows that it is listed.
  EXPECT_EQ(theirs->free(), 0);
  EXPECT_TRUE(other->queries.empty());
  other->close();
}

// A result set moved to another connection by Init leaves the first one's list, so that
// closing the first one later never reaches it, and it is listed by the one it runs on.
TEST_F(SqliteConnectionTest, AResultSetMovedByInitLeavesTheFirstConnection) {
  using List = std::vector<Ref<TSQLiteResultSet>>;
  const Ref<TDBSQLite> other = loadSqlite(dir.text("other.db"));
  Ref<TSQLiteResultSet> rs = sqliteSet(db->createResultSet());
  ASSERT_EQ(rs->prepare(u"SELECT 1"), 1);
  ASSERT_EQ(db->queries, List{rs});

  EXPECT_EQ(rs->Init(other, u"SELECT 2"), 0);
  EXPECT_TRUE(db->queries.empty());
  EXPECT_EQ(rs->executeQuery(u"SELECT 2"), 1) << narrow(other->error()->toString());
  EXPECT_EQ(other->queries, List{rs});
  rs.reset();
  EXPECT_TRUE(other->queries.empty());
  EXPECT_EQ(db->close(), 0);
  EXPECT_EQ(db->hasError(), 0);
  other->close();
}

// A successful open starts from a clean error, whatever an earlier failure recorded; a
// failed one keeps it (FailedOpenKeepsTheErrorAsItWas).
TEST_F(SqliteConnectionTest, ASuccessfulOpenClearsThePreviousError) {
  db->close();
  db->executeQuery(u"SELECT 1");
  ASSERT_EQ(narrow(db->error()->error), "The connection is not open");
  EXPECT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_NONE);
}

// dbframe's rules keep a connection to one thread at a time (see the threads tests), so
// SQLite's own lock around every call on it would only cost time.
TEST_F(SqliteConnectionTest, OpensWithoutSQLitesPerConnectionLock) {
  // SQLite gives a null mutex for a connection that is not in serialized mode.
  EXPECT_EQ(sqlite3_db_mutex(static_cast<sqlite3*>(db->databaseHandle())), nullptr);
}

TEST_F(SqliteConnectionTest, ClearQueriesFreesEveryResultSet) {
  // Holds the result sets beside the connection's list, so that their handles can still be looked
  // at once the list is empty.
  std::vector<Ref<TSQLiteResultSet>> sets;
  for (int i = 0; i < 4; ++i) {
    sets.push_back(sqliteSet(db->createResultSet()));
    ASSERT_EQ(sets.back()->prepare(u"SELECT 1"), 1);
  }
  ASSERT_EQ(db->queries, sets);

  // Freeing a result set also takes it off the list, so the clearing must cope with a list that
  // shrinks as it goes. With four entries a skipped one would show.
  EXPECT_EQ(db->clearQueries(), 0);
  EXPECT_TRUE(db->queries.empty());
  for (const Ref<TSQLiteResultSet>& rs : sets)
    EXPECT_EQ(rs->stmtHandle, nullptr);
  EXPECT_EQ(db->isOpen(), 1);
}

TEST_F(SqliteConnectionTest, ResetQueriesRewindsEveryStatementAndKeepsTheList) {
  const Ref<TDatabaseQuery> q1 = db->executeQuery(u"SELECT 1 UNION ALL SELECT 2");
  const Ref<TDatabaseQuery> q2 = db->executeQuery(u"SELECT 3 UNION ALL SELECT 4");
  // Leaves q1 on the first of its two rows and q2 on its second. Neither has met its end, so both
  // statements count as stepped.
  ASSERT_EQ(q1->nextRow(), 1);
  ASSERT_EQ(q2->nextRow(), 1);
  ASSERT_EQ(q2->nextRow(), 1);
  const Ref<TSQLiteResultSet> a = sqliteSet(q1->resultSet);
  const Ref<TSQLiteResultSet> b = sqliteSet(q2->resultSet);
  const std::vector<Ref<TSQLiteResultSet>> before = db->queries;
  ASSERT_EQ(before, (std::vector<Ref<TSQLiteResultSet>>{a, b}));
  ASSERT_TRUE(stepped(a));
  ASSERT_TRUE(stepped(b));

  // Rewinding is not clearing: the statements go back to before their first row but stay prepared
  // and listed.
  EXPECT_EQ(db->resetQueries(), 0);
  EXPECT_EQ(db->queries, before);
  for (const Ref<TSQLiteResultSet>& rs : before) {
    EXPECT_FALSE(stepped(rs));
    EXPECT_EQ(rs->rowIndex(), SQL_BeforeFirstRow);
    EXPECT_NE(rs->stmtHandle, nullptr);
  }
}

TEST(SqliteCommitTest, CommitOnAClosedConnectionChangesNothing) {
  const Ref<TDBSQLite> c = loadSqlite(Text());
  EXPECT_EQ(c->commit(), 0);
  EXPECT_EQ(c->hasError(), 0);

  // With an error already present, commit() on a closed connection must neither clear nor replace
  // it. Code 5 makes the text show all its parts, the native one included.
  c->setError(u"Old", u"detail", TDatabaseError::ERROR_STATEMENT, 5);
  EXPECT_EQ(c->commit(), 0);
  EXPECT_EQ(c->hasError(), 1);
  EXPECT_EQ(c->error()->toString(), u"(3) Old : detail (5)  : The database file is locked");
}

TEST(SqliteLifetimeTest, DroppingAnOpenConnectionClosesItsFile) {
  TempDir dir;
  Ref<TDBSQLite> holder = loadSqlite(dir.text("lock.db"));
  const Ref<TDBSQLite> other = loadSqlite(dir.text("lock.db"));
  ASSERT_EQ(holder->isOpen(), 1);
  ASSERT_EQ(other->isOpen(), 1);
  holder->executeQuery(u"BEGIN EXCLUSIVE");
  ASSERT_EQ(holder->hasError(), 0);
  // Shows that the lock really keeps the other connection out. Without this the success further
  // down would prove nothing.
  other->executeQuery(u"BEGIN EXCLUSIVE");
  ASSERT_EQ(other->hasError(), 1);
  ASSERT_EQ(other->error()->errorValue, SQLITE_BUSY);

  const std::weak_ptr<TDBSQLite> watch = holder;
  // No close() is called: dropping the last reference has to do that work. The watch would not
  // expire if something in the connection still held it.
  holder.reset();
  EXPECT_TRUE(watch.expired());

  // Only a closed file gives up its lock.
  other->executeQuery(u"BEGIN EXCLUSIVE");
  EXPECT_EQ(other->hasError(), 0);
  // Ends the transaction that proved the lock was gone.
  other->executeQuery(u"ROLLBACK");
  EXPECT_EQ(other->hasError(), 0);
  other->close();
}

// Neither class can be made outside its factory: a connection on the stack, or a result
// set without its record and its place in the connection's list, would crash when used.
TEST(SqliteLifetimeTest, DriverObjectsAreMadeOnlyByTheirFactories) {
  // These traits see what outside code may do, so a constructor made public by accident would fail
  // here.
  EXPECT_FALSE(std::is_default_constructible_v<TDBSQLite>);
  EXPECT_FALSE(std::is_default_constructible_v<TSQLiteResultSet>);
  EXPECT_FALSE(std::is_copy_constructible_v<TDBSQLite>);
  EXPECT_FALSE(std::is_copy_constructible_v<TSQLiteResultSet>);
}

// A result set listed by its connection must not keep the connection (and its file and
// lock) alive once the caller has let both go, however far the result set got.
TEST(SqliteLifetimeTest, ADroppedResultSetLetsItsConnectionAndFileGo) {
  struct Case {
    const char* what;
    const char16_t* prepare;  // nullptr: made only
    bool execute;
  };
  // The three stages a result set can be dropped at: without a statement, with one not yet run,
  // and with one that still has a row to give.
  const Case cases[] = {
      {"made", nullptr, false},
      {"prepared", u"SELECT 1", false},
      {"executed, a row left unread", u"SELECT 1 UNION ALL SELECT 2", true},
  };
  TempDir dir;
  const Ref<TDBSQLite> other = loadSqlite(dir.text("lock.db"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDBSQLite> holder = loadSqlite(dir.text("lock.db"));
    holder->executeQuery(u"BEGIN EXCLUSIVE");
    ASSERT_EQ(holder->hasError(), 0);
    Ref<TQueryResultSet> rs = holder->createResultSet();
    if (c.prepare != nullptr) {
      ASSERT_EQ(rs->prepare(c.prepare), 1);
    }
    if (c.execute) {
      ASSERT_EQ(rs->execute(), 1);
    }
    // The result set is in the list, so each could be keeping the other alive. The BEGIN statement
    // above has left no entry of its own.
    ASSERT_EQ(holder->queries.size(), 1u);

    const std::weak_ptr<TDBSQLite> watch = holder;
    // The connection's reference goes first and the result set's second, so the connection must
    // live through the first step and end with the second.
    holder.reset();
    EXPECT_FALSE(watch.expired()) << "the result set holds its connection";
    rs.reset();
    EXPECT_TRUE(watch.expired());

    other->executeQuery(u"BEGIN EXCLUSIVE");
    EXPECT_EQ(other->hasError(), 0) << narrow(other->error()->toString());
    // Gives the lock back, so that the holder of the next case can take it.
    other->executeQuery(u"ROLLBACK");
  }
  other->close();
}

}  // namespace
}  // namespace dbframe
