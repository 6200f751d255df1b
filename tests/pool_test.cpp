// The connection pool on SQLite files in WAL mode: options refused, waits that time out,
// waiters served in the order they came, connections renewed within their lifetime and
// closed when idle, leaks reported once, closing with leases out, and threads sharing one
// pool. Labelled threads: the tsan build runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.h"
#include "dbsqlite/dbsqlite.h"
#include "support/pool_load.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

class PoolTest : public ::testing::Test {
 protected:
  // Many connections on one file: readers never wait, writers wait their turn.
  std::string url() const {
    return "sqlite:" + dir_.file("pool.db") + "?journal_mode=wal&busy_timeout=10000";
  }
  PoolOptions options(int32_t size) const {
    PoolOptions o;
    o.size = size;
    return o;
  }

 private:
  TempDir dir_;
};

TEST_F(PoolTest, BadOptionsAndUrlsAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(PoolOptions&)> set;
    std::string url;
    int32_t kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"size 0", [](PoolOptions& o) { o.size = 0; }, url(), TDatabaseError::ERROR_STATEMENT,
       "a pool's size is at least 1: it is 0"},
      {"negative timeout", [](PoolOptions& o) { o.acquireTimeout = milliseconds(-1); }, url(),
       TDatabaseError::ERROR_STATEMENT, "a pool's acquireTimeout is not negative: it is -1 ms"},
      {"negative leak limit", [](PoolOptions& o) { o.leakAfter = milliseconds(-5); }, url(),
       TDatabaseError::ERROR_STATEMENT, "a pool's leakAfter is not negative: it is -5 ms"},
      {"a URL that does not parse", [](PoolOptions&) {}, "sqlite://host/x.db",
       TDatabaseError::ERROR_CONNECTION,
       "a sqlite URL names no host: write sqlite:///abs/path.db or sqlite:relative.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolOptions o;
    c.set(o);
    try {
      Pool pool(c.url, o);
      ADD_FAILURE() << "made";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_FALSE(e.retryable());
    }
  }
  // A database that does not open is told by the acquire that tried, with the reason.
  Pool pool("sqlite:/no/such/folder/x.db", options(2));
  try {
    pool.acquire();
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION);
    EXPECT_EQ(std::string(e.what()), "unable to open database file: No such file or directory");
  }
  const PoolStats s = pool.stats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.waiting, 0);
}

// With every connection out, acquire waits acquireTimeout and then throws a retryable
// connection failure; with 0 it does not wait at all.
TEST_F(PoolTest, AcquireGivesUpAfterAcquireTimeout) {
  PoolOptions o = options(2);
  o.acquireTimeout = milliseconds(100);
  Pool pool(url(), o);
  Session a = pool.acquire();
  Session b = pool.acquire();
  const Clock::time_point start = Clock::now();
  try {
    pool.acquire();
    ADD_FAILURE() << "a third connection while two of two were out";
  } catch (const Error& e) {
    const double waited = msSince(start, Clock::now());
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 200);
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION);
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(std::string(e.what()),
              "no connection of the pool came free within 100 ms (all 2 are in use)");
  }
  const PoolStats s = pool.stats();
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.leased, 2);

  PoolOptions now = options(1);
  now.acquireTimeout = milliseconds(0);
  Pool impatient(url(), now);
  Session only = impatient.acquire();
  const Clock::time_point again = Clock::now();
  EXPECT_THROW(impatient.acquire(), Error);
  EXPECT_LT(msSince(again, Clock::now()), 50);
}

// 2 connections, 50 callers arriving 1 ms apart, each holding its lease 5 ms: served in
// the order they came (no caller passed by more than one that came after it, for two
// arriving within a hair of each other may enter in either order), and none waits longer
// than its share: the rest of the holds ahead of it, spread over the two connections.
TEST_F(PoolTest, WaitersAreServedInTheOrderTheyCame) {
  constexpr int kCallers = 50;
  constexpr auto kHold = milliseconds(5);
  PoolOptions o = options(2);
  o.acquireTimeout = std::chrono::seconds(30);
  Pool pool(url(), o);
  {
    // Both open beforehand, so that no wait includes an open.
    Session a = pool.acquire();
    Session b = pool.acquire();
  }
  struct Turn {
    Clock::time_point arrived, served, left;
    int order = 0;
  };
  std::vector<Turn> turns(kCallers);
  std::atomic<int> order{0};
  const Clock::time_point t0 = Clock::now() + milliseconds(100);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::this_thread::sleep_until(t0 + milliseconds(i));
      Turn& t = turns[i];
      t.arrived = Clock::now();
      {
        Session s = pool.acquire();
        t.order = order.fetch_add(1);
        t.served = Clock::now();
        std::this_thread::sleep_for(kHold);
      }
      t.left = Clock::now();
    });
  }
  for (std::thread& c : callers)
    c.join();

  std::vector<int> byArrival(kCallers);
  for (int i = 0; i < kCallers; ++i)
    byArrival[i] = i;
  std::sort(byArrival.begin(), byArrival.end(),
            [&](int x, int y) { return turns[x].arrived < turns[y].arrived; });
  double longestHold = 0;
  for (const Turn& t : turns)
    longestHold = std::max(longestHold, msSince(t.served, t.left));
  for (int k = 0; k < kCallers; ++k) {
    const Turn& me = turns[byArrival[k]];
    int passedBy = 0;
    double ahead = 0;  // hold time still to run, at my arrival, of those who came before me
    int aheadCount = 0;
    for (int j = 0; j < k; ++j) {
      const Turn& other = turns[byArrival[j]];
      if (other.left > me.arrived) {
        ahead += std::min(msSince(other.served, other.left), msSince(me.arrived, other.left));
        ++aheadCount;
      }
    }
    // Arrival is read just before acquire(): a thread switched out in between is in line
    // later than it says, so only callers that came a clear 5 ms after me count as passing.
    for (int j = k + 1; j < kCallers; ++j) {
      const Turn& later = turns[byArrival[j]];
      if (later.order < me.order && msSince(me.arrived, later.arrived) > 5) ++passedBy;
    }
    EXPECT_LE(passedBy, 1) << "caller " << k << " by arrival";
    // A margin for scheduling, and for each hand-over ahead (a waiter woken).
    const double share = ahead / 2 + longestHold / 2 + 25 + 0.5 * aheadCount;
    EXPECT_LE(msSince(me.arrived, me.served), share) << "caller " << k << " by arrival";
  }
  const PoolStats s = pool.stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
}

// A thread that gives its connection back and asks again at once may take it back while
// the first in line has waited only briefly (2 ms), never longer: a waiter is served
// while another thread keeps asking on one connection, and gets the connection that was
// kept for a thread that does not ask again, without waiting for acquireTimeout.
TEST_F(PoolTest, AWaiterIsServedWhileAnotherThreadKeepsAsking) {
  PoolOptions o = options(1);
  o.acquireTimeout = std::chrono::seconds(30);
  Pool pool(url(), o);
  struct Case {
    const char* what;
    bool asksAgain;  // the holder asks again at once, round after round
  };
  for (const Case c : {Case{"the holder asks again", true}, Case{"the holder stops", false}}) {
    SCOPED_TRACE(c.what);
    // On the heap: an optional here trips a false maybe-uninitialized warning of g++ -O2.
    auto held = std::make_unique<Session>(pool.acquire());
    std::atomic<bool> served{false};
    double waited = 0;
    std::thread waiter([&] {
      const Clock::time_point asked = Clock::now();
      Session s = pool.acquire();
      waited = msSince(asked, Clock::now());
      served = true;
      EXPECT_EQ(s.queryValue<int64_t>("SELECT 1"), 1);
    });
    while (pool.stats().waiting == 0)
      std::this_thread::yield();
    int rounds = 0;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    do {
      held.reset();
      if (!c.asksAgain) break;
      // Blocks once the connection went to the waiter, until the waiter lets it go.
      held = std::make_unique<Session>(pool.acquire());
      ++rounds;
    } while (!served && Clock::now() < giveUp);
    held.reset();
    waiter.join();
    EXPECT_TRUE(served);
    // The bound, with room for a loaded machine: far from the 5 s the holder would go on
    // or the 30 s the waiter would wait.
    EXPECT_LT(waited, 1000) << rounds << " rounds of the holder";
  }
}

// Eight threads that ask again at once, on two connections: every lease comes within a
// bound of its turn, never after a long stall (a waiter that served others while in line
// tells them before it waits again).
TEST_F(PoolTest, CallersAskingAgainAtOnceAreEachServedInTime) {
  PoolOptions o = options(2);
  o.acquireTimeout = std::chrono::seconds(2);
  Pool pool(url(), o);
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::vector<double> longest(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int r = 0; r < kRounds; ++r) {
          const Clock::time_point asked = Clock::now();
          Session s = pool.acquire();
          longest[t] = std::max(longest[t], msSince(asked, Clock::now()));
          EXPECT_EQ(s.queryValue<int64_t>("SELECT ?", r), r);
        }
      } catch (const Error& e) {
        ADD_FAILURE() << "thread " << t << ": " << e.what();
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  // A turn is a few short statements of the others plus the 2 ms bound; 500 ms leaves
  // room for sanitizers on a loaded machine.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_LT(longest[t], 500) << "thread " << t;
  const PoolStats st = pool.stats();
  EXPECT_EQ(st.leased + st.waiting, 0);
  EXPECT_EQ(st.idle, st.open);
}

// Under a second of load, with maxLifetime 300 ms, connections are renewed: none handed
// out older than its lifetime, none renewed much sooner (the jitter takes at most 2.5%),
// and one that comes back too old closes at once.
TEST_F(PoolTest, ConnectionsAreRenewedWithinMaxLifetimeUnderLoad) {
  constexpr auto kLifetime = milliseconds(300);
  PoolOptions o = options(4);
  o.maxLifetime = kLifetime;
  Pool pool(url(), o);
  struct Seen {
    Clock::time_point first, last;
  };
  std::mutex m;
  std::map<std::weak_ptr<TDBConnection>, Seen, std::owner_less<std::weak_ptr<TDBConnection>>> seen;
  double oldestHandedOut = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      while (Clock::now() < end) {
        Session s = pool.acquire();
        const Clock::time_point now = Clock::now();
        {
          std::lock_guard<std::mutex> lock(m);
          auto [at, fresh] = seen.try_emplace(s.connection(), Seen{now, now});
          at->second.last = now;
          if (!fresh) oldestHandedOut = std::max(oldestHandedOut, msSince(at->second.first, now));
        }
        EXPECT_EQ(s.queryValue<int64_t>("SELECT 1"), 1);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  for (std::thread& u : users)
    u.join();

  EXPECT_LE(oldestHandedOut, 300 + 25);
  // Lent throughout the second, none older than 325 ms: at least four generations. (How
  // many are open at once depends on how the threads overlap, which a busy machine decides:
  // a connection given back is kept for a caller that comes straight back.)
  EXPECT_GE(seen.size(), 4u);
  for (const auto& [conn, s] : seen) {
    // One renewed already was lent until close to its end: not much before 300 ms less 2.5%.
    if (conn.expired()) {
      EXPECT_GE(msSince(s.first, s.last), 250);
    }
  }
  EXPECT_LE(pool.stats().open, 4);

  PoolOptions shortLived = options(1);
  shortLived.maxLifetime = milliseconds(50);
  Pool brief(url(), shortLived);
  {
    Session s = brief.acquire();
    std::this_thread::sleep_for(milliseconds(80));
  }
  EXPECT_EQ(brief.stats().open, 0);
}

// Connections idle past idleTimeout are closed by the next acquire; the others stay.
TEST_F(PoolTest, IdleConnectionsCloseAfterIdleTimeout) {
  PoolOptions o = options(3);
  o.idleTimeout = milliseconds(100);
  Pool pool(url(), o);
  {
    Session a = pool.acquire();
    Session b = pool.acquire();
    Session c = pool.acquire();
  }
  EXPECT_EQ(pool.stats().idle, 3);
  std::this_thread::sleep_for(milliseconds(150));
  {
    Session d = pool.acquire();
    const PoolStats s = pool.stats();
    EXPECT_EQ(s.open, 1);
    EXPECT_EQ(s.idle, 0);
    EXPECT_EQ(s.leased, 1);
  }
  EXPECT_EQ(pool.stats().idle, 1);
}

// A lease held past leakAfter is reported once: by the acquire or return that sees it,
// while a caller waits for it, or as it ends; the default report is one line on standard
// error with the time it was taken.
TEST_F(PoolTest, ALeakIsReportedOnce) {
  PoolOptions o = options(2);
  o.leakAfter = milliseconds(50);
  o.acquireTimeout = milliseconds(1000);
  Pool pool(url(), o);
  std::mutex m;
  std::vector<PoolLeak> reports;
  std::vector<Clock::time_point> reportedAt;
  pool.setLeakHandler([&](const PoolLeak& leak) {
    std::lock_guard<std::mutex> lock(m);
    reports.push_back(leak);
    reportedAt.push_back(Clock::now());
  });
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return reports.size();
  };

  const auto beforeAcquire = std::chrono::system_clock::now();
  std::optional<Session> held(pool.acquire());
  const auto afterAcquire = std::chrono::system_clock::now();
  std::this_thread::sleep_for(milliseconds(80));
  EXPECT_EQ(count(), 0u);  // nobody has looked yet
  { Session other = pool.acquire(); }
  ASSERT_EQ(count(), 1u);
  EXPECT_GE(reports[0].held, milliseconds(50));
  // The time it was taken, however long opening its connection took on a busy machine, to
  // within a millisecond: the pool keeps it on the steady clock and tells it on the system's.
  EXPECT_GE(reports[0].taken, beforeAcquire - milliseconds(1));
  EXPECT_LE(reports[0].taken, afterAcquire + milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    Session other = pool.acquire();
  }
  held.reset();
  EXPECT_EQ(count(), 1u);

  // Both out; a third caller waits and hears of the leak while it waits.
  std::optional<Session> first(pool.acquire());
  std::optional<Session> second(pool.acquire());
  const Clock::time_point taken = Clock::now();
  std::thread waiter([&] { Session third = pool.acquire(); });
  std::this_thread::sleep_for(milliseconds(150));
  {
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_LT(msSince(taken, reportedAt[1]), 120);
  }
  first.reset();
  waiter.join();
  second.reset();
  EXPECT_EQ(count(), 3u);

  // Leases held too long already when a caller comes to wait: told at once, not once the
  // caller is served.
  first.emplace(pool.acquire());
  second.emplace(pool.acquire());
  std::this_thread::sleep_for(milliseconds(60));
  std::thread late([&] { Session third = pool.acquire(); });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(count(), 5u);
  first.reset();
  late.join();
  second.reset();

  // A lease nobody noticed is told as it comes back.
  {
    Session alone = pool.acquire();
    std::this_thread::sleep_for(milliseconds(60));
  }
  EXPECT_EQ(count(), 6u);

  // The default: one line on standard error.
  Pool quiet(url(), o);
  ::testing::internal::CaptureStderr();
  {
    Session s = quiet.acquire();
    std::this_thread::sleep_for(milliseconds(60));
  }
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("dbframe: a pooled connection taken at "), std::string::npos) << line;
  EXPECT_NE(line.find(" UTC has been out for "), std::string::npos) << line;
  EXPECT_NE(line.find(" ms (leakAfter 50 ms)\n"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  quiet.setLeakHandler(nullptr);
  {
    Session s = quiet.acquire();
    std::this_thread::sleep_for(milliseconds(60));
  }
}

// Closing (or destroying) the pool waits for nothing: waiters throw at once, leases stay
// valid, and each connection closes as it comes back.
TEST_F(PoolTest, ClosingWaitsForNothing) {
  PoolOptions o = options(1);
  o.acquireTimeout = std::chrono::seconds(30);
  auto pool = std::make_unique<Pool>(url(), o);
  std::optional<Session> lease(pool->acquire());
  lease->exec("CREATE TABLE kept (n INTEGER)");
  std::weak_ptr<TDBConnection> conn = lease->connection();
  std::thread waiter([&] {
    try {
      pool->acquire();
      ADD_FAILURE() << "a second lease of one connection";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "the pool is closed");
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION);
      EXPECT_FALSE(e.retryable());
    }
  });
  while (pool->stats().waiting == 0)
    std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  pool->close();
  waiter.join();
  EXPECT_LT(msSince(start, Clock::now()), 1000);
  EXPECT_THROW(pool->acquire(), Error);
  pool.reset();
  lease->exec("INSERT INTO kept VALUES (1)");
  EXPECT_EQ(lease->queryValue<int64_t>("SELECT count(*) FROM kept"), 1);
  lease.reset();
  EXPECT_TRUE(conn.expired());
}

// 8 threads × 2,000 leases of 4 connections on one WAL file, a row written every 50th:
// every query answered, no connection on two leases at once, never more than 4 open, and
// everything back at the end.
TEST_F(PoolTest, EightThreadsShareFourConnections) {
  {
    Session setup = Session::open(url());
    setup.exec("CREATE TABLE loaded (thread INTEGER, round INTEGER)");
  }
  PoolOptions o = options(4);
  Pool pool(url(), o);
  const PoolLoad load = loadPool(pool, 8, 2000, 50);
  EXPECT_EQ(load.answered, 8 * 2000) << load.firstFailure;
  EXPECT_EQ(load.wrong, 0);
  EXPECT_EQ(load.failed, 0) << load.firstFailure;
  EXPECT_EQ(load.shared, 0);
  EXPECT_LE(load.mostOpen, 4);
  EXPECT_EQ(load.inconsistent, 0);
  const PoolStats s = pool.stats();
  EXPECT_GE(s.open, 1);
  EXPECT_LE(s.open, 4);
  EXPECT_EQ(s.idle, s.open);
  EXPECT_EQ(s.leased, 0);
  EXPECT_EQ(s.waiting, 0);
  Session check = pool.acquire();
  EXPECT_EQ(check.queryValue<int64_t>("SELECT count(*) FROM loaded"), 8 * 40);
}

}  // namespace
}  // namespace dbframe::testing
