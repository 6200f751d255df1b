// Tests of stopping what a MariaDB session runs, by statement_timeout (the server's
// max_statement_time) and by cancel() from another thread (KILL QUERY through the driver's
// own second connection): by either protocol, buffered or streamed, the statement fails
// alone, the session stays usable and its transaction open, and a stream stops where it
// is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "database/database.h"
#include "dbmariadb/dbmariadb.h"
#include "support/mariadb_server.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How the statement reaches the server.
struct Way {
  const char* name;
  const char* options;  // the connection's options besides the limit
  bool prepared;        // over the binary protocol, with a parameter
};
const Way kWays[] = {
    {"plain", "", false},
    {"plain, streamed", "fetch=stream", false},
    {"prepared", "", true},
    {"prepared, streamed", "fetch=stream", true},
};

enum class Stop { Timeout, Cancel };

// The statement stopped: a scan of 300 million rows, none of them counted.
constexpr const char* kScan = "SELECT count(*) FROM seq_1_to_300000000 WHERE seq % 7 = ";

class MariaDBCancel : public MyTest {
 protected:
  Ref<TDBMariaDB> open(const Way& way, Stop stop) {
    std::string options = way.options;
    if (stop == Stop::Timeout)
      options += std::string(options.empty() ? "" : ";") + "statement_timeout=100";
    Ref<TDBMariaDB> s = other(options);
    EXPECT_EQ(s->isOpen(), 1) << toUtf8(s->error()->toString());
    return s;
  }

  // Runs a scan of about ten seconds on s the given way, stopped after about 100 ms as stop
  // says; answers how long it took. A scan, not SLEEP(): it looks for the kill at every
  // row, while a kill aimed at SLEEP() must first take a lock that every sleeping session
  // shares, and with other sessions sleeping the server may take seconds to deliver it,
  // or let the SLEEP() end as if it had not been stopped.
  static int64_t runStopped(const Ref<TDBMariaDB>& s, const Way& way, Stop stop) {
    std::atomic<bool> done{false};
    const Clock::time_point start = Clock::now();
    std::thread canceller;
    if (stop == Stop::Cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
        while (!done.load() && s->cancel() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
    }
    if (way.prepared) {
      Ref<TDatabaseQuery> q = TDatabaseQuery::Create(s);
      if (q->prepare(fromUtf8(std::string(kScan) + "?")) == 1) {
        q->setInt(0, 8);
        if (q->execute(Text()) == 1) {
          while (q->nextRow() == 1) {
          }
        }
      }
    } else {
      Ref<TDatabaseQuery> q = s->executeQuery(fromUtf8(std::string(kScan) + "8"));
      while (q->nextRow() == 1) {
      }
    }
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    done.store(true);
    if (canceller.joinable()) canceller.join();
    return took;
  }

  static void expectStopped(const Ref<TDBMariaDB>& s, Stop stop) {
    ASSERT_EQ(s->hasError(), 1);
    const Ref<TDatabaseError>& e = s->error();
    EXPECT_EQ(e->errorValue, stop == Stop::Timeout ? 1969 : 1317) << toUtf8(e->toString());
    EXPECT_EQ(toUtf8(e->sqlState()), "70100");
    EXPECT_EQ(e->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(e->retryable(), 0);
  }

  // The test's sessions, other than the asking one, that run a statement, once they have
  // had up to a second to settle: the server answers a statement before it shows its
  // session idle again, so a look right after the answer may still find it busy.
  int64_t busySessions() {
    Ref<TDBMariaDB> admin = other();
    int64_t n = -1;
    for (int look = 0; look < 100 && n != 0; ++look) {
      if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Ref<TDatabaseQuery> q = run(admin,
                                  "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB = "
                                  "DATABASE() AND ID <> CONNECTION_ID() AND COMMAND <> 'Sleep'");
      n = q->nextRow() == 1 ? q->value(0)->getLong() : -1;
    }
    admin->close();
    return n;
  }
};

TEST_F(MariaDBCancel, AStoppedStatementFailsAloneAndItsTransactionStaysOpen) {
  run("CREATE TABLE t (id INTEGER)");
  for (const Way& way : kWays) {
    for (const Stop stop : {Stop::Timeout, Stop::Cancel}) {
      SCOPED_TRACE(std::string(way.name) + (stop == Stop::Timeout ? ", timeout" : ", cancel"));
      Ref<TDBMariaDB> s = open(way, stop);
      ASSERT_EQ(s->startTransaction(), 1) << toUtf8(s->error()->toString());
      run(s, "INSERT INTO t VALUES (1)");
      const int64_t took = runStopped(s, way, stop);
      expectStopped(s, stop);
      EXPECT_GE(took, 100);
      EXPECT_LE(took, 300);
      EXPECT_EQ(busySessions(), 0);
      // The server ends the statement, not the transaction: the work before it commits.
      EXPECT_EQ(s->commit(), 1) << toUtf8(s->error()->toString());
      EXPECT_EQ(s->cancel(), 0);
      EXPECT_EQ(number("SELECT 7"), 7);
      s->close();
    }
  }
  EXPECT_EQ(number("SELECT count(*) FROM t"), 8);
}

// A cancel asked for at the first moment it is taken, round after round on new sessions:
// the server shows a statement running a moment before it clears the kill flag for it, and
// a KILL QUERY taken in then would be lost. Each one stops its statement all the same.
TEST_F(MariaDBCancel, AStopAskedForAtOnceStopsTheStatementEveryTime) {
  constexpr int kRounds = 20;
  for (const Way& way : {kWays[0], kWays[2]}) {
    SCOPED_TRACE(way.name);
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
      Ref<TDBMariaDB> s = open(way, Stop::Cancel);
      std::atomic<bool> done{false};
      std::thread canceller([&] {
        while (!done.load() && s->cancel() == 0) {
        }
      });
      const Clock::time_point start = Clock::now();
      if (way.prepared) {
        Ref<TDatabaseQuery> q = TDatabaseQuery::Create(s);
        ASSERT_EQ(q->prepare(fromUtf8(std::string(kScan) + "?")), 1);
        q->setInt(0, 8);
        q->execute(Text());
      } else {
        s->executeQuery(fromUtf8(std::string(kScan) + "8"));
      }
      const Clock::duration took = Clock::now() - start;
      done.store(true);
      canceller.join();
      if (s->hasError() == 1) {
        EXPECT_EQ(s->error()->errorValue, 1317) << toUtf8(s->error()->toString());
      }
      if (s->hasError() == 0 || took > std::chrono::seconds(2)) ++late;
      Ref<TDatabaseQuery> after = run(s, "SELECT 7");
      EXPECT_EQ(after->nextRow(), 1);
      s->close();
    }
    EXPECT_EQ(late, 0) << "rounds of " << kRounds << " not stopped within two seconds";
  }
}

// A stream runs on the server until it is read to its end: a cancel stops it there, and
// the rows read before stay read.
TEST_F(MariaDBCancel, CancelStopsAStreamWhereItIsRead) {
  Ref<TDBMariaDB> s = other("fetch=stream");
  Ref<TDatabaseQuery> q = run(s, "SELECT seq FROM seq_1_to_100000000");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  EXPECT_EQ(s->cancel(), 1);
  EXPECT_EQ(s->cancel(), 1) << "asked again for the same statement";
  int64_t rows = 1;
  while (q->nextRow() == 1)
    ++rows;
  EXPECT_LT(rows, 100000000);
  expectStopped(s, Stop::Cancel);
  q->free();
  EXPECT_EQ(s->cancel(), 0);
  EXPECT_EQ(run(s, "SELECT 8")->nextRow(), 1);
  s->close();
}

// statement_timeout is the session's max_statement_time, in seconds; 0 is none, and
// without the option the server's own default stands.
TEST_F(MariaDBCancel, TheLimitIsTheSessionsMaxStatementTime) {
  const struct {
    const char* options;
    int64_t milliseconds;
  } cases[] = {
      {"statement_timeout=1500", 1500},
      {"statement_timeout=0", 0},
      {"statement_timeout=7", 7},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Ref<TDBMariaDB> s = other(c.options);
    ASSERT_EQ(s->isOpen(), 1) << s->openErrorUtf8();
    Ref<TDatabaseQuery> q = run(s, "SELECT CAST(ROUND(@@max_statement_time * 1000) AS SIGNED)");
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getLong(), c.milliseconds);
    s->close();
  }
}

}  // namespace
}  // namespace dbframe::testing
