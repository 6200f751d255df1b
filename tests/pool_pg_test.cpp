// The connection pool against PostgreSQL: threads sharing four server sessions, every
// session terminated by the server and none of them handed out afterwards, a lost session
// never put back, and a writer that goes on through the pool across a restart of its
// server, losing no acknowledged commit and writing nothing twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.h"
#include "support/drivers.h"
#include "support/pool_load.h"

namespace dbframe::testing {
namespace {

using std::chrono::milliseconds;

// A test on its own database of the shared server, through the pool by URL.
class PgPool : public DriverTest {
 protected:
  // Ends the server sessions with these process ids, and waits until they are gone.
  void terminate(const std::set<int64_t>& pids) {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    ASSERT_EQ(admin->isOpen(), 1);
    std::string list;
    for (const int64_t pid : pids)
      list += (list.empty() ? "" : ",") + std::to_string(pid);
    EXPECT_EQ(number(admin,
                     "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                     "WHERE pid IN (" +
                         list + ")"),
              static_cast<int64_t>(pids.size()));
    for (int i = 0; i < 500; ++i) {
      if (number(admin, "SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + list + ")") == 0)
        break;
      usleep(10000);
    }
    admin->close();
  }
};

// 8 threads × 2,000 leases of 4 server sessions, a row written every 50th: every query
// answered, no session on two leases at once, never more than 4 open.
TEST_P(PgPool, EightThreadsShareFourConnections) {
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

INSTANTIATE_TEST_SUITE_P(Drivers, PgPool, ::testing::Values(kPostgres, kPostgresPooled),
                         driverName);

class PgPoolDirect : public PgPool {};

// Every pooled session terminated by the server: once they have been idle past
// validateAfter, 100 acquires hand out no dead one (each is checked and replaced).
TEST_P(PgPoolDirect, TerminatedSessionsAreReplacedBeforeTheyAreLent) {
  PoolOptions o;
  o.size = 4;
  o.validateAfter = milliseconds(50);
  Pool pool(url_, o);
  std::set<int64_t> before;
  {
    std::vector<Session> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(pool.acquire());
      before.insert(all.back().queryValue<int64_t>("SELECT pg_backend_pid()"));
    }
  }
  ASSERT_EQ(before.size(), 4u);
  ASSERT_NO_FATAL_FAILURE(terminate(before));
  std::this_thread::sleep_for(milliseconds(100));
  int dead = 0;
  for (int i = 0; i < 100; ++i) {
    try {
      Session s = pool.acquire();
      EXPECT_EQ(before.count(s.queryValue<int64_t>("SELECT pg_backend_pid()")), 0u);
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
TEST_P(PgPoolDirect, ALostSessionIsNotPutBack) {
  run("CREATE TABLE t (n INTEGER)");
  PoolOptions o;
  o.size = 2;
  Pool pool(url_, o);
  int runs = 0;
  {
    Session s = pool.acquire();
    const int64_t pid = s.queryValue<int64_t>("SELECT pg_backend_pid()");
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

INSTANTIATE_TEST_SUITE_P(Drivers, PgPoolDirect, ::testing::Values(kPostgres), driverName);

// A server of this test's own (tests/pg/restartable_server.sh), stopped at the end.
class OwnServer {
 public:
  // Starts it: empty text, or why it did not start.
  std::string start() {
    std::string out;
    if (!run("start " + std::to_string(getpid()), &out)) return "the server did not start";
    std::istringstream words(out);
    words >> dir_ >> port_ >> user_;
    return dir_.empty() ? "the script said nothing" : std::string();
  }
  // Stops it at once, as a crash would, and starts it again.
  bool restart() { return run("restart " + dir_, nullptr); }
  ~OwnServer() {
    if (!dir_.empty()) run("stop " + dir_, nullptr);
  }
  std::string url(const std::string& options) const {
    return "postgresql://" + user_ + "@/postgres?host=" + dir_ + "&port=" + port_ +
           (options.empty() ? "" : "&" + options);
  }

 private:
  static bool run(const std::string& args, std::string* out) {
    const std::string command =
        "bash " DBFRAME_SOURCE_DIR "/tests/pg/restartable_server.sh " + args;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      if (out != nullptr) *out += buf;
    }
    return ::pclose(p) == 0;
  }

  std::string dir_, port_, user_;
};

// A writer inserting numbered rows in transactions through a pool while its server is
// stopped at once and started again: it goes on through the pool by acquiring again; every
// row whose commit answered is there, none is there twice, any other row is one whose
// commit was in doubt, and every failure is a connection failure.
TEST(PgPoolRestart, AWriterGoesOnThroughARestartOfItsServer) {
  if (!pgConfigured()) {
    if (pgRequiredInCi()) FAIL() << kNoPgServer;
    GTEST_SKIP() << kNoPgServer;
  }
  OwnServer server;
  const std::string why = server.start();
  ASSERT_TRUE(why.empty()) << why;
  const std::string url = server.url("connect_timeout=2");
  Session::open(url).exec("CREATE TABLE written (n INTEGER NOT NULL)");

  PoolOptions o;
  o.size = 2;
  Pool pool(url, o);
  std::vector<int> committed;
  std::vector<int> inDoubt;
  std::map<int32_t, int> failures;  // by kind
  std::atomic<int> committedCount{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 1; !stop.load(); ++n) {
      try {
        Session s = pool.acquire();
        s.transaction([&] { s.exec("INSERT INTO written VALUES (?)", n); });
        committed.push_back(n);
        committedCount.fetch_add(1);
      } catch (const Error& e) {
        ++failures[e.kind()];
        inDoubt.push_back(n);
        std::this_thread::sleep_for(milliseconds(10));
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  const auto waitFor = [&](int count) {
    for (int i = 0; i < 2000 && committedCount.load() < count; ++i)
      std::this_thread::sleep_for(milliseconds(5));
  };
  waitFor(100);
  const int beforeRestart = committedCount.load();
  EXPECT_TRUE(server.restart());
  waitFor(committedCount.load() + 100);
  stop = true;
  writer.join();

  Session check = Session::open(url);
  std::map<int64_t, int> found;
  for (auto [n] : check.query("SELECT n FROM written").as<int64_t>())
    ++found[n];
  int twice = 0;
  int unexplained = 0;
  const std::set<int> doubtful(inDoubt.begin(), inDoubt.end());
  for (const auto& [n, times] : found) {
    if (times > 1) ++twice;
    if (times == 1 && !std::binary_search(committed.begin(), committed.end(), n) &&
        doubtful.count(static_cast<int>(n)) == 0) {
      ++unexplained;
    }
  }
  int missing = 0;
  for (const int n : committed)
    missing += found.count(n) == 0 ? 1 : 0;
  EXPECT_GT(beforeRestart, 0);
  EXPECT_GE(static_cast<int>(committed.size()), beforeRestart + 100) << "the writer stopped";
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(unexplained, 0);
  int connectionFailures = 0;
  for (const auto& [kind, count] : failures) {
    if (kind == TDatabaseError::ERROR_CONNECTION) {
      connectionFailures = count;
    } else {
      ADD_FAILURE() << count << " failures of kind " << kind;
    }
  }
  EXPECT_GT(connectionFailures, 0) << "the restart went unnoticed";
  EXPECT_LE(pool.stats().open, 2);
  std::printf(
      "restart: %zu commits answered (%d before the restart), %zu rows found, %d "
      "connection failures, %zu in doubt\n",
      committed.size(), beforeRestart, found.size(), connectionFailures, inDoubt.size());
}

}  // namespace
}  // namespace dbframe::testing
