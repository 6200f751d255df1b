// The session pins: what a value reads as does not depend on the server's, the role's or
// the database's defaults, directly or behind a transaction pooler, where the pins travel
// in front of every statement that begins a transaction, in one pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgPins : public PgDatabaseTest<> {};

// Through the tests' pgbouncer, rows buffered and streamed.
constexpr const char* kPooled[] = {"pooler=transaction", "pooler=transaction;fetch=stream"};

class PgBehindPooler : public PgDatabaseTest<> {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) {
      if (pgRequiredInCi()) FAIL() << "no pgbouncer in front of the tests' server";
      GTEST_SKIP() << "no pgbouncer: DBFRAME_PGBOUNCER_PORT is not set";
    }
  }
};

// What every pinned session reads back, whatever the defaults of the database: floats
// with every digit, intervals in the postgres style, bytea whole.
void expectPinned(TDBPostgreSQL& db, const std::string& how) {
  SCOPED_TRACE(how);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db.shared_from_this());
  const Text sql = u"SELECT 0.1::float8 + ?, '1 day 2 hours'::interval, '\\x00ff5c41'::bytea";
  if (how == "executeQuery") {
    q->execute(sql.substr(0, sql.find(u'?')) + u"0.2" + sql.substr(sql.find(u'?') + 1));
  } else {
    ASSERT_EQ(q->prepare(sql), 1) << toUtf8(db.error()->toString());
    q->setDouble(0, 0.2);
    q->execute(Text());
  }
  ASSERT_EQ(db.hasError(), 0) << toUtf8(db.error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getDouble(), 0.1 + 0.2);
  EXPECT_EQ(toUtf8(q->value(1)->getString()), "1 day 02:00:00");
  ASSERT_EQ(q->value(2)->size(), 4);
  EXPECT_EQ(std::string(static_cast<const char*>(q->value(2)->getBlob()), 4),
            std::string("\0\xff\\A", 4));
  q->free();
}

// Database defaults that change how values read (as a role's would) never show through
// the pins: directly, and behind the pooler on whichever server session a statement lands,
// also one the pooler opened after the connection's own pins were set.
TEST_F(PgPins, HoldOnEveryServerSessionWhateverTheDefaults) {
  {
    Ref<TDBPostgreSQL> admin = pgConnect(database_.name());
    for (const char* setting :
         {"extra_float_digits = 0", "IntervalStyle = iso_8601", "bytea_output = escape"}) {
      run(admin, "ALTER DATABASE " + database_.name() + " SET " + setting);
    }
    admin->close();
  }
  const bool pooler = !pgEnv("DBFRAME_PGBOUNCER_PORT").empty();
  if (!pooler && pgRequiredInCi()) FAIL() << "no pgbouncer in front of the tests' server";
  for (const char* options :
       {"", "fetch=stream", "pooler=transaction", "pooler=transaction;fetch=stream"}) {
    SCOPED_TRACE(options);
    const bool pooled = std::string(options).find("pooler") != std::string::npos;
    if (pooled && !pooler) continue;
    Ref<TDBPostgreSQL> db =
        pooled ? pgbouncerConnect(database_.name(), options) : pgConnect(database_.name(), options);
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    // Other clients hold one server session more each time, in transactions, so that the
    // statements land on sessions the pooler opens for them.
    std::vector<Ref<TDBPostgreSQL>> holders;
    for (int held = 0; held < 3; ++held) {
      expectPinned(*db, "executeQuery");
      expectPinned(*db, "prepared");
      ASSERT_EQ(db->startTransaction(), 1) << toUtf8(db->error()->toString());
      expectPinned(*db, "in a transaction");
      ASSERT_EQ(db->commit(), 1) << toUtf8(db->error()->toString());
      if (!pooled) break;
      holders.push_back(pgbouncerConnect(database_.name(), "pooler=transaction"));
      ASSERT_EQ(holders.back()->startTransaction(), 1);
      run(holders.back(), "SELECT 1");
    }
    for (const Ref<TDBPostgreSQL>& h : holders)
      h->close();
    db->close();
  }
}

// The pins travel in front of a statement in one pipeline; a statement that may not run in
// one runs on its own, and nothing else changes for it.
TEST_F(PgBehindPooler, StatementsThatRefuseAPipelineStillRun) {
  for (const char* options : kPooled) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> db = pgbouncerConnect(database_.name(), options);
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    run(db, "CREATE TABLE IF NOT EXISTS v (id int)");
    run(db, "VACUUM v");
    run(db, "CREATE INDEX CONCURRENTLY IF NOT EXISTS v_id ON v (id)");
    EXPECT_EQ(db->executeScript("VACUUM v; INSERT INTO v VALUES (1)"), 1)
        << toUtf8(db->error()->toString());
    // In a transaction it fails as the server says, as it would directly.
    ASSERT_EQ(db->startTransaction(), 1);
    db->executeQuery(u"VACUUM v");
    EXPECT_EQ(toUtf8(db->error()->sqlState()), "25001");
    EXPECT_EQ(db->rollback(), 1);
    EXPECT_GE(number(db, "SELECT count(*) FROM v"), 1);
    db->close();
  }
}

// A COPY that a statement or a script cannot feed or drain ends as it does directly, also
// when the pins travel in front of it: the session never waits for copy data.
TEST_F(PgBehindPooler, ACopyNeverLeavesTheSessionWaiting) {
  for (const char* options : kPooled) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> db = pgbouncerConnect(database_.name(), options);
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
    run(db, "CREATE TABLE IF NOT EXISTS c (id int)");
    db->executeQuery("COPY c FROM STDIN");
    EXPECT_EQ(toUtf8(db->error()->sqlState()), "57014");
    run(db, "COPY (SELECT 1) TO STDOUT");
    EXPECT_EQ(db->executeScript("COPY c FROM STDIN"), 0);
    EXPECT_EQ(toUtf8(db->error()->sqlState()), "57014");
    EXPECT_EQ(db->executeScript("COPY (SELECT 1) TO STDOUT; INSERT INTO c VALUES (1)"), 1)
        << toUtf8(db->error()->toString());
    EXPECT_GE(number(db, "SELECT count(*) FROM c"), 1);
    db->close();
  }
}

// A stream that came behind the pins and is left early ends its pipeline with it; a
// failure in its rest is told, and the session goes on.
TEST_F(PgBehindPooler, AStreamLeftEarlyEndsItsPipeline) {
  Ref<TDBPostgreSQL> db = pgbouncerConnect(database_.name(), "pooler=transaction;fetch=stream");
  ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  for (const char* sql : {"SELECT g FROM generate_series(1, 100000) g",
                          "SELECT 1 / (50000 - g) FROM generate_series(1, 100000) g"}) {
    SCOPED_TRACE(sql);
    Ref<TDatabaseQuery> q = run(db, sql);
    ASSERT_EQ(q->nextRow(), 1);
    q->free();
    EXPECT_EQ(db->hasError(), sql[9] == '/' ? 1 : 0) << toUtf8(db->error()->toString());
    EXPECT_EQ(number(db, "SELECT 7"), 7);
  }
  db->close();
}

}  // namespace
}  // namespace dbframe::testing
