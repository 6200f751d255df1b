// The PostgreSQL session in production: a server that drops the session is noticed and
// never hidden or retried, timestamptz reads in UTC whatever the zones around it, and
// the pooler option leaves no server-side statement behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_lost_session.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgSession : public PgDatabaseTest<> {
 protected:
  // Ends the session served by process pid from another one, and waits until it is gone.
  void terminate(int64_t pid) {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    ASSERT_EQ(admin->isOpen(), 1);
    const std::string pidText = std::to_string(pid);
    EXPECT_EQ(number(admin, "SELECT pg_terminate_backend(" + pidText + ")::int"), 1);
    for (int i = 0; i < 500; ++i) {
      if (number(admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pidText) == 0) {
        break;
      }
      usleep(10000);
    }
    admin->close();
  }
};

// Whatever operation meets the lost session fails as a connection failure; the session
// is closed from then on and opens again; the statement that met it never ran, and nothing
// ran twice.
TEST_F(PgSession, ALostSessionIsToldOnceAndOpensAgain) {
  struct Case {
    const char* what;
    const char* options;
    // On the open session, before the loss.
    std::function<void(TDBPostgreSQL&, Ref<TDatabaseQuery>&)> before;
    std::function<int32_t(TDBPostgreSQL&, Ref<TDatabaseQuery>&)> meet;
  };
  const auto insert = [](TDBPostgreSQL& db, Ref<TDatabaseQuery>&) {
    return db.executeQuery(u"INSERT INTO t VALUES (2)")->isActive();
  };
  const std::vector<Case> cases = {
      {"executeQuery", "", nullptr, insert},
      {"executeQuery, pooler", "pooler=transaction", nullptr, insert},
      {"prepared execute", "",
       [](TDBPostgreSQL& db, Ref<TDatabaseQuery>& q) {
         q = TDatabaseQuery::Create(db.shared_from_this());
         q->prepare(u"INSERT INTO t VALUES (2)");
       },
       [](TDBPostgreSQL&, Ref<TDatabaseQuery>& q) { return q->execute(Text()); }},
      {"commit", "", [](TDBPostgreSQL& db, Ref<TDatabaseQuery>&) { db.startTransaction(); },
       [](TDBPostgreSQL& db, Ref<TDatabaseQuery>& q) {
         q = db.executeQuery(u"INSERT INTO t VALUES (2)");
         return db.commit();
       }},
      {"ping", "", nullptr, [](TDBPostgreSQL& db, Ref<TDatabaseQuery>&) { return db.ping(); }},
      {"startTransaction", "", nullptr,
       [](TDBPostgreSQL& db, Ref<TDatabaseQuery>&) { return db.startTransaction(); }},
      {"getTables", "", nullptr,
       [](TDBPostgreSQL& db, Ref<TDatabaseQuery>&) {
         return static_cast<int32_t>(db.getTables().size());
       }},
      {"a stream's next row", "fetch=stream", nullptr,
       [](TDBPostgreSQL&, Ref<TDatabaseQuery>& q) {
         while (q->nextRow() == 1) {
         }
         return q->isActive();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDBPostgreSQL> db = pgConnect(database_.name(), c.options);
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    run(db, "DROP TABLE IF EXISTS t");
    run(db, "CREATE TABLE t (id int)");
    run(db, "INSERT INTO t VALUES (1)");
    const int64_t pid = number(db, "SELECT pg_backend_pid()");
    Ref<TDatabaseQuery> q;
    if (c.before) c.before(*db, q);
    if (std::string(c.options) == "fetch=stream") {
      q = run(db, "SELECT g FROM generate_series(1, 1000000) g");
      ASSERT_EQ(q->nextRow(), 1);
    }
    terminate(pid);

    EXPECT_EQ(c.meet(*db, q), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION)
        << toUtf8(db->error()->toString());
    EXPECT_EQ(db->isOpen(), 0);
    // Told once; from then on the connection is simply not open.
    db->executeQuery(u"SELECT 1");
    EXPECT_EQ(toUtf8(db->error()->error), "The connection is not open");

    ASSERT_EQ(db->open(Text(), Text()), 1) << toUtf8(db->error()->toString());
    EXPECT_EQ(db->isOpen(), 1);
    EXPECT_EQ(number(db, "SELECT count(*) FROM t"), 1);
    run(db, "INSERT INTO t VALUES (2)");
    EXPECT_EQ(number(db, "SELECT count(*) FROM t"), 2);
    if (q) q->free();
    db->close();
  }
}

// Whichever call is the first to meet a terminated backend tells the session as lost:
// kind ERROR_CONNECTION, a class 08 state, and the connection closed.
TEST_F(PgSession, TheFirstCallToMeetATerminatedBackendTellsItAsLost) {
  meetLostSessions(
      [this](const std::string& options) { return pgConnect(database_.name(), options); },
      [this](const std::vector<int64_t>& pids) {
        for (int64_t pid : pids)
          terminate(pid);
      },
      true);
}

// A lost session met by a guard (beginning inside another, releasing or rolling back its
// savepoint) is told as a lost session, whatever the guard chains to it; the guards'
// ends add nothing to it.
TEST_F(PgSession, ALostSessionMetByAGuardStaysALostSession) {
  struct Case {
    const char* what;
    bool innerFirst;  // the inner guard begins before the loss
    std::function<int32_t(Ref<TDBPostgreSQL>&, std::unique_ptr<TDBTransaction>&)> meet;
  };
  const std::vector<Case> cases = {
      {"an inner guard begins", false,
       [](Ref<TDBPostgreSQL>& db, std::unique_ptr<TDBTransaction>& inner) {
         inner = std::make_unique<TDBTransaction>(db);
         return inner->isActive();
       }},
      {"an inner guard commits", true,
       [](Ref<TDBPostgreSQL>&, std::unique_ptr<TDBTransaction>& inner) { return inner->commit(); }},
      {"an inner guard rolls back", true,
       [](Ref<TDBPostgreSQL>&, std::unique_ptr<TDBTransaction>& inner) {
         return inner->rollback();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<TDBPostgreSQL> db = pgConnect(database_.name());
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    const int64_t pid = number(db, "SELECT pg_backend_pid()");
    {
      TDBTransaction outer(db);
      std::unique_ptr<TDBTransaction> inner;
      if (c.innerFirst) inner = std::make_unique<TDBTransaction>(db);
      terminate(pid);
      EXPECT_EQ(c.meet(db, inner), 0);
      ASSERT_EQ(db->hasError(), 1);
      EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION)
          << toUtf8(db->error()->toString());
      EXPECT_EQ(db->isOpen(), 0);
      EXPECT_EQ(inner->isActive(), 0);
      EXPECT_EQ(outer.isActive(), 0);
    }
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION)
        << toUtf8(db->error()->toString());
    db->close();
  }
}

// The server ending the session under a running statement (a shutdown, a terminate, a
// failover) answers it with a FATAL error and closes the connection; libpq may hand the
// error over before it has read the close. Either way it is a lost session: told as
// ERROR_CONNECTION, the connection closed, also inside a transaction.
TEST_F(PgSession, ASessionTheServerEndsMidStatementIsLostWheneverLibpqSeesTheClose) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Ref<TDBPostgreSQL> db = pgConnect(database_.name());
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    const bool inTransaction = round % 2 == 1;
    if (inTransaction) {
      ASSERT_EQ(db->startTransaction(), 1);
    }
    db->executeQuery(u"SELECT pg_terminate_backend(pg_backend_pid())");
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION)
        << toUtf8(db->error()->toString());
    const std::string state = toUtf8(db->error()->sqlState());
    EXPECT_TRUE(state == "57P01" || state == "08006") << state;
    EXPECT_EQ(db->isOpen(), 0);
    db->close();
  }
}

// A guard belongs to the session it began in. Once the session is lost it is over, and
// stays over when open() connects again: the next guard begins a transaction of its own
// (not a savepoint in the lost one), and the old guard's end never touches it.
TEST_F(PgSession, AGuardEndsWithItsSession) {
  Ref<TDBPostgreSQL> db = pgConnect(database_.name());
  ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  run(db, "CREATE TABLE t (id int)");
  const int64_t pid = number(db, "SELECT pg_backend_pid()");
  auto old = std::make_unique<TDBTransaction>(db);
  run(db, "INSERT INTO t VALUES (1)");
  terminate(pid);
  db->executeQuery(u"INSERT INTO t VALUES (2)");
  ASSERT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION)
      << toUtf8(db->error()->toString());
  EXPECT_EQ(old->isActive(), 0);
  {
    TDBTransaction meanwhile(db);  // the connection is closed
    EXPECT_EQ(meanwhile.isActive(), 0);
    EXPECT_EQ(toUtf8(db->error()->error), "The connection is not open");
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
  }

  ASSERT_EQ(db->open(Text(), Text()), 1) << toUtf8(db->error()->toString());
  EXPECT_EQ(old->isActive(), 0);
  {
    TDBTransaction fresh(db);
    ASSERT_EQ(fresh.isActive(), 1) << toUtf8(db->error()->toString());
    run(db, "INSERT INTO t VALUES (3)");
    EXPECT_EQ(fresh.rollback(), 1) << toUtf8(db->error()->toString());
  }
  EXPECT_EQ(number(db, "SELECT count(*) FROM t"), 0);
  TDBTransaction next(db);
  ASSERT_EQ(next.isActive(), 1);
  run(db, "INSERT INTO t VALUES (4)");
  old.reset();
  EXPECT_EQ(db->hasError(), 0) << toUtf8(db->error()->toString());
  EXPECT_EQ(next.isActive(), 1);
  EXPECT_EQ(next.commit(), 1) << toUtf8(db->error()->toString());
  EXPECT_EQ(number(db, "SELECT id FROM t"), 4);
  db->close();
}

// Sets an environment variable for the test's span.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value, 1);
    tzset();
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
    tzset();
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The database's zone, the process's zone and libpq's own zone variable all differ, and
// none of them shows: timestamptz reads in UTC, and what is written reads back as the
// same instant.
TEST_F(PgSession, TimestamptzReadsInUtcWhateverTheZonesAround) {
  {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    run(admin, "ALTER DATABASE " + database_.name() + " SET timezone = 'America/New_York'");
    admin->close();
  }
  ScopedEnv tz("TZ", "Asia/Kolkata");
  ScopedEnv pgtz("PGTZ", "Australia/Lord_Howe");
  for (const char* options : {"", "pooler=transaction"}) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> db = pgConnect(database_.name(), options);
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    run(db, "CREATE TABLE z (at timestamptz, local timestamp)");
    struct Case {
      const char* written;  // as bound
      const char* read;     // as read back
      int64_t epoch;
    };
    const std::vector<Case> cases = {
        // The New York night the clocks went forward, and Kolkata's half hour.
        {"2024-03-10 01:30:00-05", "2024-03-10 06:30:00+00", 1710052200},
        {"2024-03-10 03:30:00-04", "2024-03-10 07:30:00+00", 1710055800},
        {"2024-07-01 12:00:00.123456+05:30", "2024-07-01 06:30:00.123456+00", 1719815400},
        {"1969-12-31 23:59:59Z", "1969-12-31 23:59:59+00", -1},
        // A text without a zone is read in the session's UTC.
        {"2024-01-01 00:00:00", "2024-01-01 00:00:00+00", 1704067200},
    };
    Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
    ASSERT_EQ(insert->prepare(u"INSERT INTO z VALUES (?, ?::timestamptz)"), 1);
    for (const Case& c : cases) {
      insert->setString(0, U(c.written));
      insert->setString(1, U(c.written));
      ASSERT_EQ(insert->execute(Text()), 1) << toUtf8(db->error()->toString());
    }
    Ref<TDatabaseQuery> q = run(db,
                                "SELECT at, extract(epoch FROM at)::bigint, local, "
                                "(local AT TIME ZONE 'UTC') = at FROM z");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.written);
      ASSERT_EQ(q->nextRow(), 1);
      EXPECT_EQ(toUtf8(q->value(0)->getString()), c.read);
      EXPECT_EQ(q->value(1)->getLong(), c.epoch);
      EXPECT_EQ(q->value(3)->getInt(), 1);  // the zone-less column stored UTC's wall time
    }
    // The same instant goes back in as the text it came out as.
    Ref<TDatabaseQuery> same = TDatabaseQuery::Create(db);
    ASSERT_EQ(same->prepare(u"SELECT count(*) FROM z WHERE at = ?"), 1);
    for (const Case& c : cases) {
      same->setString(0, U(c.read));
      ASSERT_EQ(same->execute(Text()), 1);
      ASSERT_EQ(same->nextRow(), 1);
      EXPECT_EQ(same->value(0)->getLong(), 1) << c.read;
    }
    q->free();
    same->free();
    insert->free();
    db->close();
    Ref<TDBPostgreSQL> cleanup = pgConnect(database_.name());
    run(cleanup, "DROP TABLE z");
    cleanup->close();
  }
}

TEST_F(PgSession, BehindAPoolerNoStatementOutlivesItsTransaction) {
  Ref<TDBPostgreSQL> db = pgConnect(database_.name(), "pooler=transaction");
  ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?::int * 2"), 1);
  for (int32_t v : {1, 21}) {
    q->setInt(0, v);
    ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getInt(), v * 2);
  }
  EXPECT_EQ(number(db, "SELECT count(*) FROM pg_prepared_statements"), 0);
  // A text the server cannot compile is still refused by prepare.
  Ref<TDatabaseQuery> bad = TDatabaseQuery::Create(db);
  EXPECT_EQ(bad->prepare(u"SELEC ?"), 0);
  EXPECT_EQ(toUtf8(db->error()->error).rfind("Error preparing statement : ", 0), 0u);
  q->free();
  db->close();
}

TEST(PgOptions, DriverOptionsRefuseUnknownValues) {
  for (const char* options : {"fetch=all", "pooler=session", "fetch="}) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> db =
        TDBPostgreSQL::Create(u"x", u"/nonexistent", 0, u"u", Text(), Text(), U(options));
    EXPECT_EQ(db->isOpen(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    const std::string key = std::string(options).substr(0, std::string(options).find('='));
    EXPECT_NE(toUtf8(db->error()->error).find("option " + key + ":"), std::string::npos);
  }
}

}  // namespace
}  // namespace dbframe::testing
