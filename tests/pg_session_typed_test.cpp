// The typed interface against the tests' PostgreSQL server: transactions retried after
// real serialization failures between two sessions, and bulk inserts and batches that lose
// their session half-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "database/session.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

// A value whose binding runs something first: what a program does between two rows.
struct Hook {
  std::function<void()> before;
  int value;
};

}  // namespace
}  // namespace dbframe::testing

template <>
struct dbframe::Conversion<dbframe::testing::Hook> {
  static void bind(Param& p, const dbframe::testing::Hook& h) {
    if (h.before) h.before();
    p.set(h.value);
  }
};

namespace dbframe::testing {
namespace {

class PgSessionTypedTest : public PgTest {
 protected:
  // Ends the session served by process pid from another one, and waits until it is gone.
  void terminate(int64_t pid) {
    Session admin(pgConnect(database_.name()));
    EXPECT_TRUE(admin.queryValue<bool>("SELECT pg_terminate_backend(?::int)", pid));
    for (int i = 0; i < 500; ++i) {
      if (admin.queryValue<int64_t>("SELECT count(*) FROM pg_stat_activity WHERE pid = ?::int",
                                    pid) == 0) {
        break;
      }
      usleep(10000);
    }
  }
};

// A session lost in the middle of a bulk insert or a batch is told as lost, and nothing of
// the rows before the loss is kept: another session sees none of them.
TEST_F(PgSessionTypedTest, ASessionLostHalfWayKeepsNothing) {
  for (const bool pooled : {false, true}) {
    if (pooled && pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) continue;
    for (const bool bulk : {true, false}) {
      SCOPED_TRACE(std::string(bulk ? "bulkInsert" : "execMany") + (pooled ? ", pooled" : ""));
      Session other(pgConnect(database_.name()));
      other.exec("DROP TABLE IF EXISTS lost");
      other.exec("CREATE TABLE lost (id INTEGER PRIMARY KEY, t TEXT)");
      Session s(pooled ? pgbouncerConnect(database_.name(), "pooler=transaction")
                       : pgConnect(database_.name()));
      const int rows = 20000;
      const int at = 15000;
      try {
        if (bulk) {
          BulkWriter w = s.bulkInsert("lost", {"id", "t"});
          // Behind the pooler the session's process is known only inside the insert's
          // transaction: the other side finds it by what it runs.
          for (int k = 0; k < rows; ++k) {
            if (k == at) {
              const int64_t pid = other.queryValue<int64_t>(
                  "SELECT pid FROM pg_stat_activity WHERE query LIKE 'COPY %lost%' AND pid <> "
                  "pg_backend_pid()");
              terminate(pid);
            }
            w.row(k, "row " + std::to_string(k));
          }
          w.finish();
        } else {
          std::vector<std::tuple<Hook, std::string>> batch;
          for (int k = 0; k < rows; ++k) {
            std::function<void()> before;
            if (k == at) {
              before = [&] {
                const int64_t pid = other.queryValue<int64_t>(
                    "SELECT pid FROM pg_stat_activity WHERE query LIKE 'INSERT INTO lost%' AND "
                    "pid <> pg_backend_pid()");
                terminate(pid);
              };
            }
            batch.emplace_back(Hook{before, k}, "row " + std::to_string(k));
          }
          s.prepare("INSERT INTO lost VALUES (?, ?)").execMany(batch);
        }
        ADD_FAILURE() << "the loss went unnoticed";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION) << e.what();
        EXPECT_EQ(e.sqlState().substr(0, 2), "08") << e.what();
      }
      EXPECT_EQ(s.connection()->isOpen(), 0);
      EXPECT_EQ(other.queryValue<int64_t>("SELECT count(*) FROM lost"), 0);
    }
  }
}

// Two sessions at SERIALIZABLE update one row: in each of 100 pairs the second commits
// inside the first's transaction, which then fails with 40001 and runs again. Every
// transaction ends committed, and the total counts them all.
TEST_F(PgSessionTypedTest, SerializationFailuresAreRetriedToTheRightTotal) {
  Session a(db);
  Session b(pgConnect(database_.name()));
  a.exec("CREATE TABLE counter (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)");
  a.exec("INSERT INTO counter VALUES (1, 0)");
  int retried = 0;
  for (int pair = 0; pair < 100; ++pair) {
    int runs = 0;
    a.transaction(
        [&](Session& t) {
          t.exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
          t.queryValue<int64_t>("SELECT n FROM counter WHERE id = 1");
          if (++runs == 1) {
            b.transaction([](Session& u) {
              u.exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
              u.exec("UPDATE counter SET n = n + 1 WHERE id = 1");
            });
          }
          t.exec("UPDATE counter SET n = n + 1 WHERE id = 1");
        },
        3);
    retried += runs - 1;
  }
  EXPECT_EQ(retried, 100);
  EXPECT_EQ(a.queryValue<int64_t>("SELECT n FROM counter"), 200);
  EXPECT_EQ(b.queryValue<int64_t>("SELECT n FROM counter"), 200);

  // With one attempt the failure comes out as it is.
  try {
    a.transaction([&](Session& t) {
      t.exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE");
      t.queryValue<int64_t>("SELECT n FROM counter WHERE id = 1");
      b.exec("UPDATE counter SET n = n + 1 WHERE id = 1");
      t.exec("UPDATE counter SET n = n + 1 WHERE id = 1");
    });
    ADD_FAILURE() << "no serialization failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState(), "40001");
    EXPECT_TRUE(e.retryable());
  }
  EXPECT_EQ(a.queryValue<int64_t>("SELECT n FROM counter"), 201);
}

}  // namespace
}  // namespace dbframe::testing
