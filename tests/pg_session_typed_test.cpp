// The typed interface against the tests' PostgreSQL server: transactions retried after
// real serialization failures between two sessions.
#include <gtest/gtest.h>

#include <string>

#include "database/session.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgSessionTypedTest : public PgTest {};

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
