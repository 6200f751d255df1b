// A server session that hangs without closing anything (a relay in front of the tests'
// server stops passing its bytes on): ping() gives up on it at its limit and counts it
// lost, and a Pool checking an idle connection replaces it, holding no other caller up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/connect.h"
#include "database/pool.h"
#include "support/drivers.h"
#include "support/stall_relay.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class HungServer : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (GetParam().engine == Engine::PostgreSQL) {
      const std::string port =
          pgEnv(GetParam().pooled ? "DBFRAME_PGBOUNCER_PORT" : "DBFRAME_PGPORT");
      const std::string socket = "/.s.PGSQL." + port;
      relay_ = std::make_unique<StallRelay>(pgEnv("DBFRAME_PGHOST") + socket,
                                            relayDir_.path().string() + socket);
      base_ = "postgresql://" + pgEnv("DBFRAME_PGUSER") + "@" +
              percentEncoded(relayDir_.path().string()) + ":" + port + "/" + database_.name();
      if (*GetParam().options != 0) base_ += std::string("?") + GetParam().options;
    } else {
      const std::string socket = relayDir_.file("mysqld.sock");
      relay_ = std::make_unique<StallRelay>(myEnv("DBFRAME_MYSOCKET"), socket);
      base_ = url_.substr(0, url_.find("?socket=")) + "?socket=" + percentEncoded(socket);
      if (*GetParam().options != 0) base_ += std::string("&") + GetParam().options;
    }
  }
  void TearDown() override {
    relay_.reset();
    DriverTest::TearDown();
  }

  // The test's database through the relay, with the given options.
  std::string relayed(const std::string& options) const {
    return base_ + (base_.find('?') == std::string::npos ? "?" : "&") + options;
  }

  // What work answers, waited for up to limit; past it the relay lets the hung session go
  // on (so that work ends and the test with it) and the test fails.
  template <class T>
  T within(std::future<T>& work, milliseconds limit) {
    if (work.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for a hung session after " << limit.count() << " ms";
      relay_->release();
    }
    return work.get();
  }

  TempDir relayDir_;
  std::unique_ptr<StallRelay> relay_;
  std::string base_;
};

// A ping waits for the server no longer than statement_timeout, else connect_timeout (in
// seconds); then the session counts as lost, and open() makes a new one.
TEST_P(HungServer, APingTheServerDoesNotAnswerFailsAtItsLimit) {
  const struct {
    const char* options;
    int64_t limit;  // ms
  } cases[] = {
      {"statement_timeout=300", 300},
      {"connect_timeout=2", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string why;
    Ref<TDBConnection> conn = Connect(relayed(c.options), &why);
    ASSERT_TRUE(conn && conn->isOpen() == 1) << why;
    ASSERT_EQ(conn->ping(), 1) << toUtf8(conn->error()->toString());
    relay_->stall();
    const Clock::time_point start = Clock::now();
    std::future<int32_t> ping = std::async(std::launch::async, [&] { return conn->ping(); });
    EXPECT_EQ(within(ping, milliseconds(c.limit + 3000)), 0);
    const int64_t took = since(start);
    EXPECT_GE(took, c.limit);
    EXPECT_LE(took, c.limit + 1000);
    ASSERT_EQ(conn->hasError(), 1);
    EXPECT_EQ(conn->error()->errorType, TDatabaseError::ERROR_CONNECTION)
        << toUtf8(conn->error()->toString());
    EXPECT_EQ(conn->isOpen(), 0);
    relay_->release();
    ASSERT_EQ(conn->open(Text(), Text()), 1) << toUtf8(conn->error()->toString());
    EXPECT_EQ(conn->ping(), 1) << toUtf8(conn->error()->toString());
    conn->close();
  }
}

// A pooled connection whose session hangs is checked at acquire(), given up at the ping's
// limit and replaced; meanwhile another caller waits no longer than acquireTimeout.
TEST_P(HungServer, APoolReplacesAHungSessionAndHoldsNobodyUp) {
  PoolOptions o;
  o.size = 1;
  o.validateAfter = milliseconds(0);
  o.acquireTimeout = milliseconds(100);
  Pool pool(relayed("statement_timeout=300"), o);
  const std::string idQuery = GetParam().engine == Engine::PostgreSQL ? "SELECT pg_backend_pid()"
                                                                      : "SELECT CONNECTION_ID()";
  const int64_t hung = pool.acquire().queryValue<int64_t>(idQuery);
  relay_->stall();
  const Clock::time_point start = Clock::now();
  std::future<int64_t> checked = std::async(std::launch::async, [&] {
    Session s = pool.acquire();
    return s.queryValue<int64_t>(idQuery);
  });
  std::this_thread::sleep_for(milliseconds(20));
  const Clock::time_point asked = Clock::now();
  try {
    pool.acquire();
    ADD_FAILURE() << "a second connection out of a pool of one";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION) << e.what();
    EXPECT_TRUE(e.retryable()) << e.what();
  }
  EXPECT_LE(since(asked), 250);
  const int64_t replaced = within(checked, milliseconds(3000));
  // Behind a pooler the server session serving a client changes from statement to
  // statement: only a direct session's id tells the two apart.
  if (!GetParam().pooled) {
    EXPECT_NE(replaced, hung);
  }
  EXPECT_GE(since(start), 300);
  const PoolStats s = pool.stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, HungServer, ::testing::ValuesIn(serverDrivers()), driverName);

}  // namespace
}  // namespace dbframe::testing
