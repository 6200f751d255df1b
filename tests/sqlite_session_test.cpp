// The typed interface on SQLite files: transactions retried while a second process holds
// the write lock, what a failure leaves behind, and instants stored as UTC text.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/session.h"
#include "dbsqlite/dbsqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

using std::chrono::milliseconds;

class SqliteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Session s = Session::open("sqlite:" + dir_.file("t.db"));
    s.exec("CREATE TABLE t (a INTEGER NOT NULL)");
  }
  std::string url(const std::string& query = "") const {
    return "sqlite:" + dir_.file("t.db") + (query.empty() ? "" : "?" + query);
  }
  // A second process that holds the file's write lock for holdMs once it says so.
  ChildProcess lockHolder(int holdMs) {
    const std::string file = dir_.file("t.db");
    return ChildProcess([file, holdMs](int out) {
      sqlite3* db = nullptr;
      if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return 2;
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
      writeAll(out, "L", 1);
      std::this_thread::sleep_for(milliseconds(holdMs));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      return 0;
    });
  }
  static bool autocommit(const Session& s) {
    return sqlite3_get_autocommit(static_cast<sqlite3*>(s.connection()->databaseHandle())) != 0;
  }

  TempDir dir_;
};

// busy_timeout=150 against a lock held for 200 ms: the first run gives up, the second
// gets through; with one attempt the failure comes out, retryable.
TEST_F(SqliteSessionTest, TransactionRetriesWhileAnotherProcessHoldsTheLock) {
  for (const int attempts : {3, 1}) {
    SCOPED_TRACE(attempts);
    // Forked before this process opens anything.
    ChildProcess holder = lockHolder(200);
    char said = 0;
    ASSERT_TRUE(holder.read(&said, 1));
    Session s = Session::open(url("busy_timeout=150"));
    int runs = 0;
    const auto insert = [&] {
      ++runs;
      return s.exec("INSERT INTO t VALUES (?)", attempts);
    };
    if (attempts == 3) {
      EXPECT_EQ(s.transaction(insert, attempts), 1);
      EXPECT_GE(runs, 2);
      EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM t WHERE a = 3"), 1);
    } else {
      try {
        s.transaction(insert, attempts, TDBTransaction::Immediate);
        ADD_FAILURE() << "the lock did not hold";
      } catch (const Error& e) {
        EXPECT_TRUE(e.retryable()) << e.what();
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
      }
      EXPECT_EQ(runs, 0);  // Immediate: the begin itself waited and gave up
    }
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_TRUE(autocommit(s));
    EXPECT_EQ(s.exec("INSERT INTO t VALUES (9)"), 1);
  }
}

// A failed statement inside a transaction leaves nothing open and nothing busy.
TEST_F(SqliteSessionTest, AFailureLeavesNoTransactionOrBusyStatement) {
  Session s = Session::open(url());
  EXPECT_THROW(s.transaction([&] {
    s.exec("INSERT INTO t VALUES (1)");
    s.exec("INSERT INTO t VALUES (NULL)");
  }),
               Error);
  EXPECT_TRUE(autocommit(s));
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM t"), 0);
  sqlite3* h = static_cast<sqlite3*>(s.connection()->databaseHandle());
  for (sqlite3_stmt* st = sqlite3_next_stmt(h, nullptr); st != nullptr;
       st = sqlite3_next_stmt(h, st))
    EXPECT_EQ(sqlite3_stmt_busy(st), 0) << sqlite3_sql(st);
  s.exec("DROP TABLE t");
}

// Instants are stored as UTC text, with the fraction only when there is one.
TEST_F(SqliteSessionTest, InstantsAreStoredAsUtcText) {
  Session s = Session::open(url());
  const std::chrono::system_clock::time_point t(std::chrono::seconds(1700000000));
  s.exec("CREATE TABLE i (at TEXT)");
  s.exec("INSERT INTO i VALUES (?), (?)", t, t + std::chrono::microseconds(5));
  std::vector<std::string> texts;
  for (auto [at] : s.query("SELECT at FROM i ORDER BY at").as<std::string>())
    texts.push_back(at);
  EXPECT_EQ(texts, (std::vector<std::string>{"2023-11-14 22:13:20", "2023-11-14 22:13:20.000005"}));
}

}  // namespace
}  // namespace dbframe::testing
