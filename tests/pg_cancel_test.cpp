// Tests of stopping what a PostgreSQL session runs, by statement_timeout (the server's own
// limit, or the driver's behind a pooler) and by cancel() from another thread: the backend
// is idle afterwards and the session usable, the limit reaches no other client of the
// pooler, a transaction ends as the server ends it, and a stream stops where it is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "database/database.h"
#include "database/session.h"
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
  // A session opened the given way, with a limit of limit ms when timed; null (the test
  // skipped or failed) when the way cannot be taken here.
  Ref<TDBPostgreSQL> open(const Way& way, bool timed, int limit = 100) {
    if (way.pooled && pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) {
      if (pgRequiredInCi()) ADD_FAILURE() << "no pgbouncer in front of the tests' server";
      return nullptr;
    }
    std::string options = way.options;
    if (timed) {
      options +=
          std::string(options.empty() ? "" : ";") + "statement_timeout=" + std::to_string(limit);
    }
    Ref<TDBPostgreSQL> db = way.pooled ? pgbouncerConnect(database_.name(), options)
                                       : pgConnect(database_.name(), options);
    EXPECT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    return db->isOpen() == 1 ? db : nullptr;
  }

  // Runs sql on db, stopped after about 100 ms as stop says; answers how long it took.
  static int64_t runStopped(const Ref<TDBPostgreSQL>& db, const std::string& sql, Stop stop) {
    return runStopped(db, stop, [&] { db->executeQuery(U(sql)); });
  }
  // The same for what work runs on db.
  template <class Work>
  static int64_t runStopped(const Ref<TDBPostgreSQL>& db, Stop stop, Work work) {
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
    work();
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

// A stop asked for at the first moment it can be (cancel() called without pause until it
// answers 1, or a limit of 1 ms) may reach the server while the backend is still reading
// the statement, or the pooler before it has passed the statement on; both drop it. The
// statement must be stopped all the same, every time, and soon.
TEST_F(PgCancel, AStopAskedForAtOnceStopsTheStatementEveryTime) {
  constexpr int kRounds = 20;
  struct Case {
    const Way& way;
    Stop stop;
  };
  // The limit is the driver's own only behind the pooler, and only once the transaction
  // has set the server's aside.
  const Case cases[] = {{kWays[0], Stop::Cancel},
                        {kWays[1], Stop::Cancel},
                        {kWays[2], Stop::Cancel},
                        {kWays[2], Stop::Timeout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way.name) + (c.stop == Stop::Timeout ? ", timeout" : ", cancel"));
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
      // A session's first statement is the likeliest to be overtaken by the request.
      Ref<TDBPostgreSQL> db = open(c.way, c.stop == Stop::Timeout, 1);
      if (!db) break;
      if (c.stop == Stop::Timeout) {
        ASSERT_EQ(db->startTransaction(), 1);
        run(db, "SET LOCAL statement_timeout = 0");
        ASSERT_EQ(db->hasError(), 0) << toUtf8(db->error()->toString());
      }
      std::atomic<bool> done{false};
      std::thread canceller;
      if (c.stop == Stop::Cancel) {
        canceller = std::thread([&] {
          while (!done.load() && db->cancel() == 0) {
          }
        });
      }
      const Clock::time_point start = Clock::now();
      db->executeQuery(u"SELECT pg_sleep(5)");
      const Clock::duration took = Clock::now() - start;
      done.store(true);
      if (canceller.joinable()) canceller.join();
      expectStopped(db);
      if (took > std::chrono::seconds(1)) ++late;
      if (c.stop == Stop::Timeout) db->rollback();
      EXPECT_EQ(number(db, "SELECT 7"), 7);
      db->close();
    }
    EXPECT_EQ(late, 0) << "rounds of " << kRounds << " that took over a second";
  }
}

// A statement sent while every server connection of the pooler is taken waits in the
// pooler, which drops a cancel request for it: it is stopped once it gets one.
TEST_F(PgCancel, ACancelWhileThePoolerHoldsTheStatementBackStopsItOnceItRuns) {
  const Way& pooled = kWays[2];
  Ref<TDBPostgreSQL> db = open(pooled, false);
  if (!db) return;
  // Each holder keeps a server connection of the pooler for its transaction.
  const std::string size = pgEnv("PGBOUNCER_POOL_SIZE");
  const int poolSize = size.empty() ? 4 : std::atoi(size.c_str());
  std::vector<Ref<TDBPostgreSQL>> holders;
  for (int i = 0; i < poolSize; ++i) {
    holders.push_back(open(pooled, false));
    ASSERT_TRUE(holders.back());
    ASSERT_EQ(holders.back()->startTransaction(), 1);
    ASSERT_EQ(number(holders.back(), "SELECT 1"), 1);
  }
  Clock::time_point freed;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (db->cancel() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    freed = Clock::now();
    for (const Ref<TDBPostgreSQL>& holder : holders)
      EXPECT_EQ(holder->commit(), 1);
  });
  db->executeQuery(u"SELECT pg_sleep(10)");
  const Clock::time_point end = Clock::now();
  canceller.join();
  expectStopped(db);
  EXPECT_LT(end - freed, std::chrono::milliseconds(1500));
  EXPECT_EQ(number(db, "SELECT 7"), 7);
  for (const Ref<TDBPostgreSQL>& holder : holders)
    holder->close();
  db->close();
}

// A batch (pipelined) and a bulk insert (COPY) wait for the server as a statement does:
// a trigger that sleeps holds each at its first row, and the limit or a cancel stops it
// there, leaving nothing of it.
TEST_F(PgCancel, ABatchAndABulkInsertAreStoppedAsAStatementIs) {
  {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    run(admin, "CREATE TABLE slow (id INTEGER)");
    run(admin,
        "CREATE FUNCTION slow_row() RETURNS trigger AS $$BEGIN PERFORM pg_sleep(10); RETURN "
        "NEW; END$$ LANGUAGE plpgsql");
    run(admin,
        "CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION "
        "slow_row()");
    ASSERT_EQ(admin->hasError(), 0) << toUtf8(admin->error()->toString());
    admin->close();
  }
  for (const Way* way : {&kWays[0], &kWays[2]}) {
    for (const Stop stop : {Stop::Timeout, Stop::Cancel}) {
      for (const bool bulk : {false, true}) {
        SCOPED_TRACE(std::string(way->name) + (stop == Stop::Timeout ? ", timeout" : ", cancel") +
                     (bulk ? ", bulkInsert" : ", execMany"));
        Ref<TDBPostgreSQL> db = open(*way, stop == Stop::Timeout);
        if (!db) continue;
        Session s(db);
        std::string failure;
        const int64_t took = runStopped(db, stop, [&] {
          try {
            if (bulk) {
              BulkWriter w = s.bulkInsert("slow", {"id"});
              w.row(1);
              w.row(2);
              w.finish();
            } else {
              const std::vector<std::tuple<int>> rows{{1}, {2}};
              s.prepare("INSERT INTO slow VALUES (?)").execMany(rows);
            }
            failure = "none";
          } catch (const Error& e) {
            EXPECT_EQ(e.sqlState(), "57014") << e.what();
            EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT) << e.what();
            failure = e.what();
          }
        });
        EXPECT_NE(failure, "none");
        EXPECT_GE(took, 100);
        EXPECT_LE(took, 1000);
        EXPECT_EQ(number(db, "SELECT count(*) FROM slow"), 0);
        EXPECT_EQ(db->cancel(), 0);
        db->close();
      }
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

// Outside a transaction behind the pooler the limit travels with the statement, and the
// server stops it in its own words, also when the statement is streamed.
TEST_F(PgCancel, BehindAPoolerTheServerKeepsTheLimitOfAStatementOutsideATransaction) {
  for (const char* options : {"pooler=transaction", "pooler=transaction;fetch=stream"}) {
    SCOPED_TRACE(options);
    const Way way{"through pgbouncer", true, options};
    Ref<TDBPostgreSQL> db = open(way, true);
    if (!db) return;
    runStopped(db, "SELECT pg_sleep(10)", Stop::Timeout);
    expectStopped(db);
    EXPECT_NE(toUtf8(db->error()->toString()).find("statement timeout"), std::string::npos)
        << toUtf8(db->error()->toString());
    db->close();
  }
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
