// The connection pool against MariaDB: threads sharing four server sessions, sessions the
// server killed never handed out afterwards, and a lost session never put back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.h"
#include "support/mariadb_server.h"
#include "support/pool_load.h"

namespace dbframe::testing {
namespace {

using std::chrono::milliseconds;

class MyPool : public MyTest {
 protected:
  // The test's database, as a URL.
  std::string url() const {
    return "mariadb://" + myEnv("DBFRAME_MYUSER") + "@/" + database_.name() +
           "?socket=" + myEnv("DBFRAME_MYSOCKET");
  }
  // Ends the server sessions with these ids.
  void kill(const std::set<int64_t>& ids) {
    Ref<TDBMariaDB> admin = other();
    for (const int64_t id : ids)
      run(admin, "KILL " + std::to_string(id));
    admin->close();
  }
};

// 8 threads × 2,000 leases of 4 server sessions, a row written every 50th: every query
// answered, no session on two leases at once, never more than 4 open.
TEST_F(MyPool, EightThreadsShareFourConnections) {
  run("CREATE TABLE loaded (thread INTEGER, round INTEGER)");
  PoolOptions o;
  o.size = 4;
  Pool pool(url(), o);
  const PoolLoad load = loadPool(pool, 8, 2000, 50);
  EXPECT_EQ(load.answered, 8 * 2000) << load.firstFailure;
  EXPECT_EQ(load.failed, 0) << load.firstFailure;
  EXPECT_EQ(load.wrong, 0);
  EXPECT_EQ(load.shared, 0);
  EXPECT_LE(load.mostOpen, 4);
  EXPECT_EQ(load.inconsistent, 0);
  EXPECT_EQ(number("SELECT count(*) FROM loaded"), 8 * 40);
}

// Every pooled session killed by the server: once they have been idle past validateAfter,
// 100 acquires hand out no dead one (each is pinged and replaced).
TEST_F(MyPool, KilledSessionsAreReplacedBeforeTheyAreLent) {
  PoolOptions o;
  o.size = 4;
  o.validateAfter = milliseconds(50);
  Pool pool(url(), o);
  std::set<int64_t> before;
  {
    std::vector<Session> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(pool.acquire());
      before.insert(all.back().queryValue<int64_t>("SELECT CONNECTION_ID()"));
    }
  }
  ASSERT_EQ(before.size(), 4u);
  kill(before);
  std::this_thread::sleep_for(milliseconds(100));
  int dead = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      Session s = pool.acquire();
      EXPECT_EQ(before.count(s.queryValue<int64_t>("SELECT CONNECTION_ID()")), 0u);
    } catch (const Error& e) {
      ++dead;
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(dead, 0);
  EXPECT_LE(pool.stats().open, 4);
}

// A session the server ended is told (ERROR_CONNECTION), never retried by a transaction,
// and never put back: the next acquire opens a new one.
TEST_F(MyPool, ALostSessionIsNotPutBack) {
  run("CREATE TABLE t (n INTEGER)");
  PoolOptions o;
  o.size = 2;
  Pool pool(url(), o);
  int runs = 0;
  {
    Session s = pool.acquire();
    const int64_t id = s.queryValue<int64_t>("SELECT CONNECTION_ID()");
    try {
      s.transaction(
          [&] {
            ++runs;
            s.exec("INSERT INTO t VALUES (1)");
            kill({id});
            s.exec("INSERT INTO t VALUES (2)");
          },
          3);
      ADD_FAILURE() << "committed on a killed session";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION) << e.what();
      EXPECT_FALSE(e.retryable());
    }
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pool.stats().open, 0);
  Session again = pool.acquire();
  EXPECT_EQ(again.queryValue<int64_t>("SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace dbframe::testing
