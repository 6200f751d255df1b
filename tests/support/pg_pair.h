// The PostgreSQL primary and synchronous standby that tests/pg/pg_pair.sh starts for the
// failover tests, read from its DBFRAME_PGPAIR_* variables: connections to either server
// or to both as one list of hosts, and the two steps of a failover. Without a pair the
// tests skip, except in CI (CI=true), where they fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/textconv.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {

struct PgPair {
  std::string primaryHost = pgEnv("DBFRAME_PGPAIR_PRIMARY_HOST");
  std::string primaryPort = pgEnv("DBFRAME_PGPAIR_PRIMARY_PORT");
  std::string standbyHost = pgEnv("DBFRAME_PGPAIR_STANDBY_HOST");
  std::string standbyPort = pgEnv("DBFRAME_PGPAIR_STANDBY_PORT");
  std::string user = pgEnv("DBFRAME_PGPAIR_USER");

  static bool configured() { return !pgEnv("DBFRAME_PGPAIR_PRIMARY_HOST").empty(); }

  // One server of the pair (by its socket folder and port).
  Ref<TDBPostgreSQL> connect(const std::string& host, const std::string& port,
                             const std::string& dbname = "postgres") const {
    return TDBPostgreSQL::Create(fromUtf8(dbname), fromUtf8(host), std::atoi(port.c_str()),
                                 fromUtf8(user), Text(), Text(), Text());
  }
  Ref<TDBPostgreSQL> primary() const { return connect(primaryHost, primaryPort); }
  Ref<TDBPostgreSQL> standby() const { return connect(standbyHost, standbyPort); }

  // Both servers as one list of hosts, the primary first, as a program is configured
  // for failover; attrs is libpq's target_session_attrs.
  std::string url(const std::string& attrs, const std::string& dbname = "postgres") const {
    return "postgresql://" + user + "@/" + dbname + "?host=" + primaryHost + "," + standbyHost +
           "&port=" + primaryPort + "," + standbyPort + "&target_session_attrs=" + attrs;
  }

  // The failover: the primary stopped at once, as by a crash, then the standby promoted
  // (answering once it takes writes). Each answers whether its command succeeded.
  static bool stopPrimary() {
    return std::system(pgEnv("DBFRAME_PGPAIR_STOP_PRIMARY").c_str()) == 0;
  }
  static bool promoteStandby() { return std::system(pgEnv("DBFRAME_PGPAIR_PROMOTE").c_str()) == 0; }
};

}  // namespace dbframe::testing

// Skips the test without a pair, or fails it in CI, where the test command starts one.
#define DBFRAME_REQUIRE_PG_PAIR()                                                   \
  do {                                                                              \
    if (!::dbframe::testing::PgPair::configured()) {                                \
      const char* kWhy = "no PostgreSQL pair: run through tests/pg/pg_pair.sh run"; \
      if (::dbframe::testing::pgRequiredInCi()) FAIL() << kWhy;                     \
      GTEST_SKIP() << kWhy;                                                         \
    }                                                                               \
  } while (0)
