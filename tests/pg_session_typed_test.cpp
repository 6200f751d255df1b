// The typed interface against the tests' PostgreSQL server: transactions retried after
// real serialization failures between two sessions, and bulk inserts and batches that lose
// their session half-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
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

// A prepared statement's parameters of known types take values in binary form: they read
// back exactly as bound, and what the type cannot hold is still the server's refusal.
TEST_F(PgSessionTypedTest, ValuesOfKnownTypesBindExactly) {
  Session s(db);
  s.exec("CREATE TABLE k (i4 INTEGER, i8 BIGINT, f8 DOUBLE PRECISION, t TEXT, v VARCHAR(8))");
  Statement insert = s.prepare("INSERT INTO k VALUES (?, ?, ?, ?, ?)");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int64_t i4;
    int64_t i8;
    double f8;
    std::string t;
  };
  const std::vector<Case> cases = {
      {INT32_MIN, INT64_MIN, -0.0, ""},
      {INT32_MAX, INT64_MAX, inf, "caf\xC3\xA9"},
      {-1, -1, -inf, "x"},
      {0, 0, 4.9406564584124654e-324, "0.1"},
      {7, 7, 0.1 + 0.2, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(insert.exec(c.i4, c.i8, c.f8, c.t, c.t), 1);
  EXPECT_EQ(insert.exec(1, 1, std::nan(""), "nan", "nan"), 1);
  std::size_t k = 0;
  for (const auto [i4, i8, f8, t] :
       s.query("SELECT i4, i8, f8, t FROM k WHERE t <> 'nan' ORDER BY i8, t")
           .as<int64_t, int64_t, double, std::string>()) {
    (void)i4;
    ++k;
    bool found = false;
    for (const Case& c : cases) {
      if (c.i8 == i8 && c.t == t) {
        found = true;
        EXPECT_EQ(i4, c.i4);
        EXPECT_EQ(std::signbit(f8), std::signbit(c.f8));
        EXPECT_EQ(f8, c.f8);
      }
    }
    EXPECT_TRUE(found) << i8 << " " << t;
  }
  EXPECT_EQ(k, cases.size());
  EXPECT_TRUE(std::isnan(s.queryValue<double>("SELECT f8 FROM k WHERE t = 'nan'")));
  EXPECT_EQ(s.queryValue<std::string>("SELECT f8 FROM k WHERE i8 = 7"), "0.30000000000000004");
  for (const int64_t outside : {int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1}) {
    try {
      insert.exec(outside, 1, 1.0, "x", "x");
      ADD_FAILURE() << outside << " went into an INTEGER";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlState(), "22003") << e.what();
    }
  }
  try {
    insert.exec(1, 1, 1.0, "x", "too long for it");
    ADD_FAILURE() << "a text longer than VARCHAR(8) went in";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState(), "22001") << e.what();
  }
  try {
    insert.exec(1, 1, 1.0, std::string("a\0b", 3), "x");
    ADD_FAILURE() << "a NUL went in";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState(), "22021") << e.what();
  }
  try {
    insert.exec(1, 1, 1.0, "\xC3", "x");
    ADD_FAILURE() << "invalid UTF-8 went in";
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlState(), "22021") << e.what();
  }
}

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

// exec runs its statements one after another on one result set that the session keeps:
// through a failure, a statement answering rows, a stream under way on the connection and
// the connection closed and opened again, each statement runs as the first one would.
TEST_F(PgSessionTypedTest, ExecRunsOnThroughWhatTheStatementsBeforeLeft) {
  Session s(db);
  s.exec("CREATE TABLE k (n int8 PRIMARY KEY)");
  EXPECT_EQ(s.exec("INSERT INTO k VALUES (1), (2)"), 2);
  EXPECT_THROW(s.exec("INSERT INTO k VALUES (1)"), Error);
  EXPECT_EQ(s.exec("INSERT INTO k VALUES (3) RETURNING n"), 1);
  EXPECT_EQ(s.exec("SELECT n FROM k"), 0);
  EXPECT_EQ(s.exec("  UPDATE k SET n = n + 10 WHERE n > 1 ; "), 2);
  {
    // Another statement streaming its rows holds the session: exec is refused, as a
    // designed statement would be, and runs again once the stream is over.
    Ref<TDBPostgreSQL> streamed = pgConnect(database_.name(), "fetch=stream");
    Session t(streamed);
    Rows rows = t.query("SELECT n FROM k ORDER BY n");
    EXPECT_EQ(rows.begin()->get<int64_t>(0), 1);
    EXPECT_THROW(t.exec("DELETE FROM k"), Error);
  }
  db->close();
  EXPECT_THROW(s.exec("DELETE FROM k WHERE n = 1"), Error);
  ASSERT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(s.exec("DELETE FROM k WHERE n = 1"), 1);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT sum(n) FROM k"), 25);
}

}  // namespace
}  // namespace dbframe::testing
