// A PostgreSQL server restarted under the connections, and the pooler in front of it
// killed: whichever call meets the lost session first tells it as lost, and writers
// through a Pool go on across the restart by acquiring again. Run by
// tests/pg/restart_server.sh on a cluster of its own, never on the one other tests share.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/pool.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_lost_session.h"
#include "support/pg_server.h"
#include "support/pool_writers.h"

namespace dbframe::testing {
namespace {

class PgRestart : public PgDatabaseTest<> {
 protected:
  void SetUp() override {
    if (pgEnv("DBFRAME_PG_CTL").empty()) {
      if (pgRequiredInCi()) FAIL() << "run through tests/pg/restart_server.sh";
      GTEST_SKIP() << "run through tests/pg/restart_server.sh, which starts a cluster to restart";
    }
    PgDatabaseTest::SetUp();
  }

  // Restarts the cluster in the given shutdown mode and waits until it accepts sessions.
  static void restart(const char* mode) {
    const std::string command =
        pgEnv("DBFRAME_PG_CTL") + " -w -m " + mode + " restart >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(PgRestart, AnImmediateRestartIsToldAsALostSession) {
  meetLostSessions(
      [this](const std::string& options) { return pgConnect(database_.name(), options); },
      [](const std::vector<int64_t>&) { restart("immediate"); }, true);
}

TEST_F(PgRestart, AFastRestartIsToldAsALostSession) {
  meetLostSessions(
      [this](const std::string& options) { return pgConnect(database_.name(), options); },
      [](const std::vector<int64_t>&) { restart("fast"); }, true);
}

// Writers inserting numbered rows through a pool while the server is stopped at once and
// started again: they go on by acquiring again; every row whose commit answered is there,
// none twice, and every failure is a connection failure around the restart.
TEST_F(PgRestart, WritersGoOnThroughAPoolAcrossAnImmediateRestart) {
  Ref<TDBPostgreSQL> setup = pgConnect(database_.name());
  run(setup, "CREATE TABLE written (n INTEGER NOT NULL)");
  setup->close();
  PoolOptions o;
  o.size = 2;
  Pool pool("postgresql://" + pgEnv("DBFRAME_PGUSER") + "@/" + database_.name() + "?host=" +
                pgEnv("DBFRAME_PGHOST") + "&port=" + pgEnv("DBFRAME_PGPORT") + "&connect_timeout=2",
            o);
  PooledWriters writers(pool, "INSERT INTO written VALUES (?)", 3);
  ASSERT_TRUE(PooledWriters::waitFor([&] { return writers.committed() >= 100; }));
  writers.setPhase(Phase::Switching);
  restart("immediate");
  writers.setPhase(Phase::After);
  EXPECT_TRUE(PooledWriters::waitFor([&] { return writers.committedAfter() >= 100; }))
      << "the writers did not go on after the restart";
  writers.stop();
  EXPECT_LE(writers.mostOpen(), o.size);

  Session check = pool.acquire();
  const RowAudit a = expectNoRowLostOrWrittenTwice(writers, check, "written", o.size);
  std::cout << "restart through a pool: " << a.committed << " rows committed, " << a.found
            << " found (" << a.inDoubtFound << " of " << a.inDoubt
            << " whose commit was in doubt); failures: " << failureCounts(writers.failures())
            << "\n";
}

// Last: the pooler does not come back.
TEST_F(PgRestart, AKilledPoolerIsToldAsALostSession) {
  ASSERT_FALSE(pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) << "the pooler did not start";
  meetLostSessions(
      [this](const std::string& options) {
        return pgbouncerConnect(database_.name(),
                                "pooler=transaction" + (options.empty() ? "" : ";" + options));
      },
      [](const std::vector<int64_t>&) {
        std::ifstream file(pgEnv("DBFRAME_PGBOUNCER_PIDFILE"));
        long pid = 0;
        ASSERT_TRUE(file >> pid);
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
        // Gone once its process is: signal 0 then fails.
        for (int i = 0; i < 500 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
          usleep(10000);
      },
      false);
}

}  // namespace
}  // namespace dbframe::testing
