// The connection pool against the tests' servers (PostgreSQL directly and through
// pgbouncer, and MariaDB): threads sharing four server sessions, every session ended by the
// server and none of them handed out afterwards, and a lost session never put back.
// (Writers through a pool across a restart of the server are in pg_restart_test.cpp, across
// a failover in pg_failover_test.cpp.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/connect.h"
#include "database/pool.h"
#include "support/drivers.h"
#include "support/pool_load.h"

namespace dbframe::testing {
namespace {

using std::chrono::milliseconds;

// A test on its own database of the driver's server, through the pool by URL.
class ServerPool : public DriverTest {
 protected:
  bool postgres() const { return GetParam().engine == Engine::PostgreSQL; }
  // The id of s's session on the server.
  int64_t sessionId(Session& s) {
    return s.queryValue<int64_t>(postgres() ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
  }
  // Ends the server sessions with these ids, and waits until they are gone.
  void terminate(const std::set<int64_t>& ids) {
    std::string why;
    Ref<TDBConnection> admin = Connect(url_, &why);
    ASSERT_TRUE(admin) << why;
    ASSERT_EQ(admin->isOpen(), 1) << why;
    std::string list;
    for (const int64_t id : ids)
      list += (list.empty() ? "" : ",") + std::to_string(id);
    if (postgres()) {
      EXPECT_EQ(number(admin,
                       "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                       "WHERE pid IN (" +
                           list + ")"),
                static_cast<int64_t>(ids.size()));
    } else {
      for (const int64_t id : ids)
        PgDatabaseTest::run(admin, "KILL " + std::to_string(id));
    }
    const std::string left =
        postgres()
            ? "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")"
            : "SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID IN (" + list + ")";
    for (int i = 0; i < 500; ++i) {
      if (number(admin, left) == 0) break;
      usleep(10000);
    }
    admin->close();
  }
};

// 8 threads × 2,000 leases of 4 server sessions, a row written every 50th: every query
// answered, no session on two leases at once, never more than 4 open.
TEST_P(ServerPool, EightThreadsShareFourConnections) {
  run("CREATE TABLE loaded (thread INTEGER, round INTEGER)");
  PoolOptions o;
  o.size = 4;
  Pool pool(url_, o);
  const PoolLoad load = loadPool(pool, 8, 2000, 50);
  EXPECT_EQ(load.answered, 8 * 2000) << load.firstFailure;
  EXPECT_EQ(load.failed, 0) << load.firstFailure;
  EXPECT_EQ(load.wrong, 0);
  EXPECT_EQ(load.shared, 0);
  EXPECT_LE(load.mostOpen, 4);
  EXPECT_EQ(load.inconsistent, 0);
  const PoolStats s = pool.stats();
  EXPECT_LE(s.open, 4);
  EXPECT_EQ(s.idle, s.open);
  EXPECT_EQ(s.leased + s.waiting, 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM loaded"), 8 * 40);
}

INSTANTIATE_TEST_SUITE_P(Drivers, ServerPool, ::testing::ValuesIn(serverDrivers()), driverName);

// Directly on the server, where a session's id is the server's.
class ServerPoolDirect : public ServerPool {};

// Every pooled session terminated by the server: once they have been idle past
// validateAfter, 100 acquires hand out no dead one (each is checked and replaced).
TEST_P(ServerPoolDirect, TerminatedSessionsAreReplacedBeforeTheyAreLent) {
  PoolOptions o;
  o.size = 4;
  o.validateAfter = milliseconds(50);
  Pool pool(url_, o);
  std::set<int64_t> before;
  {
    std::vector<Session> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(pool.acquire());
      before.insert(sessionId(all.back()));
    }
  }
  ASSERT_EQ(before.size(), 4u);
  ASSERT_NO_FATAL_FAILURE(terminate(before));
  std::this_thread::sleep_for(milliseconds(100));
  int dead = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      Session s = pool.acquire();
      EXPECT_EQ(before.count(sessionId(s)), 0u);
    } catch (const Error& e) {
      ++dead;
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(dead, 0);
  EXPECT_LE(pool.stats().open, 4);
}

// A session the server dropped is told (ERROR_CONNECTION), never retried by a
// transaction however many attempts it has, and never put back: the next acquire opens
// a new one.
TEST_P(ServerPoolDirect, ALostSessionIsNotPutBack) {
  run("CREATE TABLE t (n INTEGER)");
  PoolOptions o;
  o.size = 2;
  Pool pool(url_, o);
  int runs = 0;
  {
    Session s = pool.acquire();
    const int64_t pid = sessionId(s);
    try {
      s.transaction(
          [&] {
            ++runs;
            s.exec("INSERT INTO t VALUES (1)");
            terminate({pid});
            s.exec("INSERT INTO t VALUES (2)");
          },
          3);
      ADD_FAILURE() << "committed on a terminated session";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION) << e.what();
      EXPECT_FALSE(e.retryable());
    }
    EXPECT_EQ(pool.stats().leased, 1);
  }
  EXPECT_EQ(runs, 1);
  PoolStats st = pool.stats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.idle, 0);
  Session again = pool.acquire();
  EXPECT_EQ(again.queryValue<int64_t>("SELECT count(*) FROM t"), 0);
  st = pool.stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.leased, 1);
}

std::vector<Driver> directServers() {
  std::vector<Driver> out = {kPostgres};
#ifdef DBFRAME_TEST_MARIADB
  out.push_back(kMariaDB);
#endif
  return out;
}

INSTANTIATE_TEST_SUITE_P(Drivers, ServerPoolDirect, ::testing::ValuesIn(directServers()),
                         driverName);

}  // namespace
}  // namespace dbframe::testing
