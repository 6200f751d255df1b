// A PostgreSQL server restarted under the connections, and the pooler in front of it
// killed: whichever call meets the lost session first tells it as lost. Run by
// tests/pg/restart_server.sh on a cluster of its own, never on the one other tests share.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_lost_session.h"
#include "support/pg_server.h"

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
