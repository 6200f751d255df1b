// Tests of the SQLite driver's options: each one applied, every refusal naming its key,
// the reason a failed open keeps, and a busy timeout waiting out another process's lock.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

class SqliteOptionsTest : public ::testing::Test {
 protected:
  Ref<TDBSQLite> open(const std::string& options, const std::string& name = "test.db") {
    return TDBSQLite::Create(dir.text(name), Text(), 0, Text(), Text(), Text(), T(options));
  }
  // The first column of a PRAGMA's row, read straight from SQLite.
  static std::string pragma(const Ref<TDBSQLite>& db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string answer;
    // The result needs no check here: a failed prepare leaves stmt null, stepping null yields no
    // row and finalizing null does nothing, so the answer is empty and the comparison fails.
    sqlite3_prepare_v2(static_cast<sqlite3*>(db->databaseHandle()), sql.c_str(), -1, &stmt,
                       nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW)
      answer = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    // SQLite's text pointer dies with the statement, which is why answer already holds a copy.
    sqlite3_finalize(stmt);
    return answer;
  }

  // GoogleTest builds a new fixture object for each test, so no database file passes from one test
  // to another.
  TempDir dir;
};

TEST_F(SqliteOptionsTest, EachOptionIsApplied) {
  // Answers are in SQLite's spelling, not the option's: "on" reads back as 1, "extra" as 3. "
  // journal_mode = TRUNCATE " shows that surrounding blanks and the value's letter case do not
  // matter.
  const struct {
    const char* options;
    const char* pragma;
    const char* answer;
  } cases[] = {
      {"busy_timeout=1500", "PRAGMA busy_timeout", "1500"},
      {"busy_timeout=0", "PRAGMA busy_timeout", "0"},
      {"journal_mode=wal", "PRAGMA journal_mode", "wal"},
      {" journal_mode = TRUNCATE ", "PRAGMA journal_mode", "truncate"},
      {"foreign_keys=on", "PRAGMA foreign_keys", "1"},
      {"foreign_keys=off", "PRAGMA foreign_keys", "0"},
      {"synchronous=extra", "PRAGMA synchronous", "3"},
      {"synchronous=off;journal_mode=memory;foreign_keys=On", "PRAGMA foreign_keys", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Ref<TDBSQLite> db = open(c.options);
    ASSERT_EQ(db->isOpen(), 1) << narrow(db->openError());
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(pragma(db, c.pragma), c.answer);
    // WAL mode is stored in the file itself, so the TRUNCATE case starts from a WAL database.
    // Leaving WAL needs exclusive access, which a connection still open from the previous case
    // would prevent.
    db->close();
  }
  // SQLite has no setting called statement_cache, so this value is read from the driver's applied
  // options.
  Ref<TDBSQLite> db = open("statement_cache=16; busy_timeout=7");
  ASSERT_EQ(db->isOpen(), 1);
  EXPECT_EQ(db->appliedOptions().statementCache, 16);
  EXPECT_EQ(db->appliedOptions().busyTimeout, 7);
}

// Nothing is opened or created; the error names the key and why, and openError() says
// the same.
TEST_F(SqliteOptionsTest, BadOptionsRefuseToOpenAndSayWhy) {
  // Keys, unlike values, must match in letter case, hence the refusal of Busy_Timeout. An entry
  // without a key is named by its position, counted from 1. The limit is the largest int32_t, so
  // 2147483648 is refused for being one too large.
  const struct {
    const char* options;
    const char* why;
  } cases[] = {
      {"cache=shared", "unknown option cache"},
      {"Busy_Timeout=5", "unknown option Busy_Timeout"},
      {"busy_timeout", "option 1 has no '=' and value"},
      {"busy_timeout=5;busy_timeout=6", "option busy_timeout is given twice"},
      {"busy_timeout=",
       "option busy_timeout: \"\" is not a number of milliseconds (0 to 2147483647)"},
      {"busy_timeout=-1",
       "option busy_timeout: \"-1\" is not a number of milliseconds (0 to 2147483647)"},
      {"busy_timeout=2147483648",
       "option busy_timeout: \"2147483648\" is not a number of milliseconds (0 to 2147483647)"},
      {"busy_timeout=1e3",
       "option busy_timeout: \"1e3\" is not a number of milliseconds (0 to 2147483647)"},
      {"journal_mode=fast",
       "option journal_mode: \"fast\" is not one of delete, truncate, persist, memory, wal, off"},
      {"synchronous=2", "option synchronous: \"2\" is not one of off, normal, full, extra"},
      {"foreign_keys=1", "option foreign_keys: \"1\" is not on or off"},
      {"uri=yes", "option uri: \"yes\" is not on or off"},
      {"mode=rwx", "option mode: \"rwx\" is not one of ro, rw, rwc"},
      {"statement_cache=-3",
       "option statement_cache: \"-3\" is not a number of statements (0 to 2147483647)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Ref<TDBSQLite> db = open(c.options);
    EXPECT_EQ(db->isOpen(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(narrow(db->error()->error), std::string("Invalid connection option : ") + c.why);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    // No SQLite call has failed at this point, so there is no SQLite code to report.
    EXPECT_EQ(db->error()->errorValue, 0);
    EXPECT_EQ(db->openErrorUtf8(), c.why);
    EXPECT_FALSE(std::filesystem::exists(dir.file("test.db")));
  }
}

// An in-memory database supports only the memory and off journal modes. Asked for wal, SQLite
// raises no error but answers with the mode it kept, so the refusal depends on comparing that
// answer with the request.
TEST_F(SqliteOptionsTest, AnOptionSqliteCannotKeepRefusesToOpen) {
  Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", u":memory:", u"", 0, u"", u"", u"", u"journal_mode=wal");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->isOpen(), 0);
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(narrow(db->error()->error),
            "Error applying connection option : option journal_mode: SQLite kept \"memory\" "
            "for this database");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
}

TEST_F(SqliteOptionsTest, ModesDecideWritingAndCreating) {
  // A missing file: only rwc (the default) creates it.
  for (const char* options : {"mode=ro", "mode=rw"}) {
    SCOPED_TRACE(options);
    Ref<TDBSQLite> db = open(options);
    EXPECT_EQ(db->isOpen(), 0);
    EXPECT_EQ(db->hasError(), 0);  // a failed open records nothing
    EXPECT_EQ(db->openErrorUtf8(), "unable to open database file: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(dir.file("test.db")));
  }
  Ref<TDBSQLite> creator = open("mode=rwc");
  ASSERT_EQ(creator->isOpen(), 1);
  creator->executeQuery(u"CREATE TABLE t(a)");
  ASSERT_EQ(creator->hasError(), 0);
  creator->close();

  Ref<TDBSQLite> writer = open("mode=rw");
  ASSERT_EQ(writer->isOpen(), 1);
  writer->executeQuery(u"INSERT INTO t VALUES (1)");
  EXPECT_EQ(writer->hasError(), 0);

  Ref<TDBSQLite> reader = open("mode=ro");
  ASSERT_EQ(reader->isOpen(), 1);
  // A read-only connection opens normally; the refusal comes only with the first write.
  reader->executeQuery(u"INSERT INTO t VALUES (2)");
  ASSERT_EQ(reader->hasError(), 1);
  EXPECT_EQ(reader->error()->errorValue, SQLITE_READONLY);
  Ref<TDatabaseQuery> q = reader->executeQuery(u"SELECT count(*) FROM t");
  ASSERT_EQ(q->nextRow(), 1);
  // Only the writer's row is counted, and the reader still answers queries after its failed
  // insert.
  EXPECT_EQ(q->value(0)->getLong(), 1);
}

TEST_F(SqliteOptionsTest, UriOnReadsTheNameAsAUri) {
  Ref<TDBSQLite> plain = open("");
  ASSERT_EQ(plain->isOpen(), 1);
  plain->executeQuery(u"CREATE TABLE t(a)");
  plain->close();

  // The "?mode=ro" part has meaning only when the name is read as a URI; as a plain name it would
  // be part of the file name.
  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", T("file:" + dir.file("test.db") + "?mode=ro"),
                                       u"", 0, u"", u"", u"", u"uri=on");
  ASSERT_EQ(db->isOpen(), 1) << narrow(db->openError());
  db->executeQuery(u"SELECT count(*) FROM t");  // the same file
  EXPECT_EQ(db->hasError(), 0);
  db->executeQuery(u"INSERT INTO t VALUES (1)");  // read-only, as the URI said
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->errorValue, SQLITE_READONLY);
}

TEST_F(SqliteOptionsTest, OpenErrorKeepsTheLatestOpensReason) {
  Ref<TDBSQLite> db =
      TDBSQLite::Create(dir.text("no-such-folder/x.db"), Text(), 0, Text(), Text(), Text(), Text());
  // SQLite creates a missing file but not a missing folder.
  EXPECT_EQ(db->isOpen(), 0);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(db->openErrorUtf8(), "unable to open database file: No such file or directory");
  EXPECT_EQ(db->openError(), fromUtf8(db->openErrorUtf8()));

  db->Init(dir.text("x.db"), Text(), 0, Text(), Text(), Text(), Text());
  ASSERT_EQ(db->open(Text(), Text()), 1);
  // A successful open clears the reason left by the failed one before it.
  EXPECT_EQ(db->openError(), Text());

  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  db->Init(T(std::string("a\0b", 3)), Text(), 0, Text(), Text(), Text(), Text());
  EXPECT_EQ(db->open(Text(), Text()), 0);
  EXPECT_EQ(db->openErrorUtf8(), "the database name contains a NUL character");
}

// A second process holds the file exclusively until told to let go. Without a busy
// timeout a write fails at once, as designed; with one too short it fails after waiting;
// with a long one it is still waiting while the lock is held and succeeds once released.
TEST_F(SqliteOptionsTest, BusyTimeoutWaitsOutAnotherProcesssLock) {
  {
    // The scope ends this connection before the child process starts, so the child inherits no
    // open database.
    Ref<TDBSQLite> setup = open("");
    setup->executeQuery(u"CREATE TABLE t(who TEXT)");
    ASSERT_EQ(setup->hasError(), 0);
  }
  const std::string release = dir.file("release");
  const std::string path = dir.file("test.db");
  // Each failing step returns its own number, so the exit code checked at the end tells which one
  // went wrong.
  ChildProcess holder([&](int fd) {
    sqlite3* h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK) return 1;
    // EXCLUSIVE takes the lock at BEGIN instead of at a later statement, and the inserted row
    // stays uncommitted until release.
    if (sqlite3_exec(h, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('holder')", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
      return 2;
    }
    // This byte tells the parent that the lock is held; trying a write any earlier would be a
    // race.
    if (!writeAll(fd, "L", 1)) return 3;
    // The deadline ends the child even if the parent's test stops early and never creates the
    // release file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int rc = sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    return rc == SQLITE_OK ? 0 : 4;
  });
  char locked = 0;
  ASSERT_TRUE(holder.read(&locked, 1));

  for (const char* options : {"", "busy_timeout=50"}) {
    SCOPED_TRACE(options);
    Ref<TDBSQLite> db = open(options);
    db->executeQuery(u"INSERT INTO t VALUES ('impatient')");
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorValue, SQLITE_BUSY);
  }

  Ref<TDBSQLite> patient = open("busy_timeout=30000");
  // Atomic because it is read while the thread still runs; failed can be a plain integer, as it is
  // read only after join().
  std::atomic<bool> done{false};
  int32_t failed = -1;
  std::thread writer([&] {
    patient->executeQuery(u"INSERT INTO t VALUES ('patient')");
    failed = patient->hasError();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which terminates the program.
  EXPECT_FALSE(done) << "the write did not wait for the lock";
  // The file's existence is the signal, not its content.
  std::ofstream(release).put('x');
  writer.join();
  EXPECT_EQ(failed, 0) << narrow(patient->error()->toString());
  EXPECT_EQ(holder.exitCode(), 0);

  Ref<TDatabaseQuery> q = patient->executeQuery(u"SELECT group_concat(who, ',') FROM t");
  ASSERT_EQ(q->nextRow(), 1);
  // No "impatient" row appears, so the writes that reported SQLITE_BUSY left nothing behind.
  EXPECT_EQ(narrow(q->value(0)->getString()), "holder,patient");
}

}  // namespace
}  // namespace dbframe::testing
