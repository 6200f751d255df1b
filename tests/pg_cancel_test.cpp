// Tests of stopping what a PostgreSQL session runs, by statement_timeout (the server's own
// limit, or the driver's behind a pooler) and by cancel() from another thread: the backend
// is idle afterwards and the session usable, the limit reaches no other client of the
// pooler, a transaction ends as the server ends it, and a stream stops where it is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How the session reaches the server.
struct Way {
  const char* name;
  bool pooled;          // through the tests' pgbouncer
  const char* options;  // the connection's options besides the limit
};
const Way kWays[] = {
    {"direct", false, ""},
    {"streamed", false, "fetch=stream"},
    {"through pgbouncer", true, "pooler=transaction"},
};

// How the statement is stopped.
enum class Stop { Timeout, Cancel };

class PgCancel : public PgDatabaseTest<> {
 protected:
  // A session opened the given way, with a limit of 100 ms when timed; null (the test
  // skipped or failed) when the way cannot be taken here.
  Ref<TDBPostgreSQL> open(const Way& way, bool timed) {
    if (way.pooled && pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) {
      if (pgRequiredInCi()) ADD_FAILURE() << "no pgbouncer in front of the tests' server";
      return nullptr;
    }
    std::string options = way.options;
    if (timed) options += std::string(options.empty() ? "" : ";") + "statement_timeout=100";
    Ref<TDBPostgreSQL> db = way.pooled ? pgbouncerConnect(database_.name(), options)
                                       : pgConnect(database_.name(), options);
    EXPECT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    return db->isOpen() == 1 ? db : nullptr;
  }

  // Runs sql on db, stopped after about 100 ms as stop says; answers how long it took.
  static int64_t runStopped(const Ref<TDBPostgreSQL>& db, const std::string& sql, Stop stop) {
    std::atomic<bool> done{false};
    const Clock::time_point start = Clock::now();
    std::thread canceller;
    if (stop == Stop::Cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
        while (!done.load() && db->cancel() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    db->executeQuery(U(sql));
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    done.store(true);
    if (canceller.joinable()) canceller.join();
    return took;
  }

  static void expectStopped(const Ref<TDBPostgreSQL>& db) {
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(TDBPostgreSQL::sqlState(db->error()->errorValue), "57014")
        << toUtf8(db->error()->toString());
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->retryable(), 0);
  }

  // The backends of the test's database, other than the asking one, that are not idle.
  int64_t busyBackends() {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    const int64_t n = number(admin,
                             "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                             "current_database() AND pid <> pg_backend_pid() AND state <> 'idle'");
    admin->close();
    return n;
  }
};

TEST_F(PgCancel, AStoppedStatementLeavesTheBackendIdleAndTheSessionUsable) {
  for (const Way& way : kWays) {
    for (const Stop stop : {Stop::Timeout, Stop::Cancel}) {
      SCOPED_TRACE(std::string(way.name) + (stop == Stop::Timeout ? ", timeout" : ", cancel"));
      Ref<TDBPostgreSQL> db = open(way, stop == Stop::Timeout);
      if (!db) continue;
      const int64_t took = runStopped(db, "SELECT pg_sleep(10)", stop);
      expectStopped(db);
      EXPECT_GE(took, 100);
      EXPECT_LE(took, 300);
      EXPECT_EQ(busyBackends(), 0);
      EXPECT_EQ(number(db, "SELECT 7"), 7);
      EXPECT_EQ(db->cancel(), 0);
      db->close();
    }
  }
}

// Behind a transaction pooler the driver keeps the limit itself: a SET on the server would
// stay on whichever server connection ran it, for the pooler's other clients.
TEST_F(PgCancel, TheLimitBehindAPoolerReachesNoOtherClient) {
  const Way& pooled = kWays[2];
  Ref<TDBPostgreSQL> timed = open(pooled, true);
  Ref<TDBPostgreSQL> other = open(pooled, false);
  if (!timed || !other) return;
  runStopped(timed, "SELECT pg_sleep(10)", Stop::Timeout);
  expectStopped(timed);
  for (int i = 0; i < 8; ++i) {
    Ref<TDatabaseQuery> q = run(other, "SHOW statement_timeout");
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(toUtf8(q->value(0)->getString()), "0");
  }
  run(other, "SELECT pg_sleep(0.3)");
  EXPECT_EQ(other->hasError(), 0);
  timed->close();
  other->close();
}

// The server aborts the transaction a stopped statement ran in: the commit answers that it
// rolled back, and nothing of the transaction stays.
TEST_F(PgCancel, AStoppedStatementAbortsItsTransaction) {
  for (const Way& way : kWays) {
    for (const Stop stop : {Stop::Timeout, Stop::Cancel}) {
      SCOPED_TRACE(std::string(way.name) + (stop == Stop::Timeout ? ", timeout" : ", cancel"));
      Ref<TDBPostgreSQL> db = open(way, stop == Stop::Timeout);
      if (!db) continue;
      run(db, "CREATE TABLE IF NOT EXISTS t (id INTEGER)");
      ASSERT_EQ(db->startTransaction(), 1);
      run(db, "INSERT INTO t VALUES (1)");
      runStopped(db, "SELECT pg_sleep(10)", stop);
      expectStopped(db);
      EXPECT_EQ(db->commit(), 0);
      EXPECT_EQ(TDBPostgreSQL::sqlState(db->error()->errorValue), "25P02");
      EXPECT_EQ(number(db, "SELECT count(*) FROM t"), 0);
      db->close();
    }
  }
}

// A stream runs on the server until it is read to its end: a cancel stops it there, and
// the rows read before stay read.
TEST_F(PgCancel, CancelStopsAStreamWhereItIsRead) {
  Ref<TDBPostgreSQL> db = open(kWays[1], false);
  if (!db) return;
  Ref<TDatabaseQuery> q = run(db, "SELECT generate_series(1, 100000000)");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  EXPECT_EQ(db->cancel(), 1);
  int64_t rows = 1;
  while (q->nextRow() == 1)
    ++rows;
  EXPECT_LT(rows, 100000000);
  expectStopped(db);
  q->free();
  EXPECT_EQ(number(db, "SELECT 8"), 8);
  db->close();
}

}  // namespace
}  // namespace dbframe::testing
