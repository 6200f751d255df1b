// Results walked row by row from the server ("fetch=stream"): a million rows hold one row
// at a time, nothing else runs on the connection until the stream ends, and a failure
// after some rows is told rather than passed off as the end.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgStream : public PgTest {
 protected:
  std::string options() const override { return "fetch=stream"; }
};

TEST_F(PgStream, AMillionRowsArriveInOrderOneAtATime) {
  Ref<TDatabaseQuery> q = run("SELECT g, 'row ' || g FROM generate_series(1, 1000000) g");
  int64_t expected = 0;
  bool oneRowHeld = true;
  while (q->nextRow() == 1) {
    ++expected;
    if (q->value(0)->getLong() != expected) break;
    if (expected % 100000 == 1) {
      EXPECT_EQ(toUtf8(q->value(1)->getString()), "row " + std::to_string(expected));
      oneRowHeld = oneRowHeld && PQntuples(static_cast<PGresult*>(q->resultSet->stmtHandle)) == 1;
    }
  }
  EXPECT_EQ(expected, 1000000);
  EXPECT_TRUE(oneRowHeld);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(q->rowsAffected(), 1000000);  // the command's count, known at the end
  EXPECT_EQ(number("SELECT 7"), 7);       // and the connection is free again
}

TEST_F(PgStream, NothingElseRunsWhileAStreamIsOpen) {
  run("CREATE TABLE t (id int)");
  run("INSERT INTO t SELECT generate_series(1, 100)");
  Ref<TDatabaseQuery> other = TDatabaseQuery::Create(db);
  ASSERT_EQ(other->prepare(u"SELECT count(*) FROM t"), 1);
  ASSERT_EQ(db->startTransaction(), 1);

  Ref<TDatabaseQuery> stream = run("SELECT id FROM t ORDER BY id");
  ASSERT_EQ(stream->nextRow(), 1);
  struct Case {
    const char* what;
    std::function<int64_t()> call;
  };
  const std::vector<Case> cases = {
      {"executeQuery", [&] { return db->executeQuery(u"SELECT 1")->isActive() == 1 ? 1 : 0; }},
      {"prepare", [&] { return TDatabaseQuery::Create(db)->prepare(u"SELECT 1"); }},
      {"execute", [&] { return other->execute(Text()); }},
      {"commit", [&] { return db->commit(); }},
      {"rollback", [&] { return db->rollback(); }},
      {"getTables", [&] { return static_cast<int64_t>(db->getTables().size()); }},
      {"getTableInfo", [&] { return db->getTableInfo(u"t", 1) ? 1 : 0; }},
      {"lastInsertedId", [&] { return stream->lastInsertedId(); }},
  };
  int64_t expected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_NE(toUtf8(db->error()->error).find("still streaming"), std::string::npos)
        << toUtf8(db->error()->error);
    // The stream goes on where it was, unmixed.
    ASSERT_EQ(stream->nextRow(), 1);
    EXPECT_EQ(stream->value(0)->getLong(), ++expected);
  }
  db->resetError();
  while (stream->nextRow() == 1)
    ++expected;
  EXPECT_EQ(expected, 100);
  EXPECT_EQ(db->hasError(), 0);
  // A stream lasts until its walk has met the end, even when one row is all it has.
  ASSERT_EQ(other->execute(Text()), 1);
  ASSERT_EQ(other->nextRow(), 1);
  EXPECT_EQ(other->value(0)->getLong(), 100);
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(other->nextRow(), 0);
  EXPECT_EQ(db->commit(), 1) << toUtf8(db->error()->toString());
}

// A stream left before its end frees the connection, and an open transaction survives it.
TEST_F(PgStream, LeavingAStreamEarlyKeepsTheTransaction) {
  run("CREATE TABLE t (id int)");
  const std::vector<std::pair<const char*, std::function<void(TDatabaseQuery&)>>> ways = {
      {"reset", [](TDatabaseQuery& q) { q.resultSet->reset(); }},
      {"free", [](TDatabaseQuery& q) { q.free(); }},
      {"executed again", [](TDatabaseQuery& q) { q.execute(Text()); }},
  };
  int64_t inserted = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    ASSERT_EQ(db->startTransaction(), 1);
    run("INSERT INTO t VALUES (1)");
    ++inserted;
    Ref<TDatabaseQuery> stream = TDatabaseQuery::Create(db);
    ASSERT_EQ(stream->prepare(u"SELECT g FROM generate_series(1, 50000) g"), 1);
    ASSERT_EQ(stream->execute(Text()), 1);
    ASSERT_EQ(stream->nextRow(), 1);
    way.second(*stream);
    if (stream->isActive() == 1) stream->free();
    EXPECT_EQ(number("SELECT count(*) FROM t"), inserted);
    EXPECT_EQ(db->commit(), 1) << toUtf8(db->error()->toString());
  }
  EXPECT_EQ(number("SELECT count(*) FROM t"), inserted);
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
}

// Buffered, the whole statement fails at once; streamed, the rows before the failure are
// read and the failure is what ends the walk.
TEST_F(PgStream, AFailureAfterSomeRowsIsToldNotTakenForTheEnd) {
  Ref<TDatabaseQuery> q = run("SELECT 1 / (500 - g) FROM generate_series(1, 1000) g");
  int32_t rows = 0;
  while (q->nextRow() == 1)
    ++rows;
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 500);
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(state(), "22012");
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(db->isOpen(), 1);
  EXPECT_EQ(number("SELECT 3"), 3);
}

// A stream left early is read to its end by reset, free, dropping the query or running it
// again; a failure met there (the server undid the whole statement) is recorded, never
// drained away, and inside a transaction it is the cause the next statement can be read by.
TEST_F(PgStream, AFailureMetWhileDrainingIsRecorded) {
  run("CREATE TABLE st2 (id int PRIMARY KEY)");
  run("CREATE FUNCTION st2_add(g int) RETURNS int AS $$ INSERT INTO st2 VALUES (CASE WHEN g = "
      "2000 THEN 1 ELSE g END) RETURNING id $$ LANGUAGE sql");
  const std::vector<std::pair<const char*, std::function<void(Ref<TDatabaseQuery>&)>>> ways = {
      {"reset", [](Ref<TDatabaseQuery>& q) { q->resultSet->reset(); }},
      {"free", [](Ref<TDatabaseQuery>& q) { q->free(); }},
      {"dropped", [](Ref<TDatabaseQuery>& q) { q.reset(); }},
      {"executed again", [](Ref<TDatabaseQuery>& q) { EXPECT_EQ(q->execute(Text()), 0); }},
  };
  for (bool inTransaction : {false, true}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.first) + (inTransaction ? ", in a transaction" : ""));
      if (inTransaction) {
        ASSERT_EQ(db->startTransaction(), 1);
      }
      Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
      ASSERT_EQ(q->prepare(u"SELECT st2_add(g) FROM generate_series(1, 2000) g"), 1);
      ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
      ASSERT_EQ(q->nextRow(), 1);
      way.second(q);
      ASSERT_EQ(db->hasError(), 1);
      EXPECT_EQ(state(), "23505");
      EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
      EXPECT_NE(toUtf8(db->error()->error).find("duplicate key"), std::string::npos)
          << toUtf8(db->error()->error);
      EXPECT_EQ(db->isOpen(), 1);
      if (q) q->free();
      if (inTransaction) {
        db->executeQuery(u"SELECT 1");
        EXPECT_EQ(state(), "25P02");
        EXPECT_EQ(db->commit(), 0);
      }
      EXPECT_EQ(number("SELECT count(*) FROM st2"), 0);
    }
  }
}

TEST_F(PgStream, StatementsWithoutRowsAndEmptyResultsReadAsBuffered) {
  run("CREATE TABLE k (id serial PRIMARY KEY, v int)");
  Ref<TDatabaseQuery> insert = run("INSERT INTO k (v) VALUES (1), (2)");
  EXPECT_EQ(insert->rowsAffected(), 2);
  EXPECT_EQ(insert->lastInsertedId(), 2);
  Ref<TDatabaseQuery> none = run("SELECT id, v FROM k WHERE v > 10");
  EXPECT_EQ(none->isActive(), 1);
  EXPECT_EQ(none->rowRecord()->count(), 2);
  EXPECT_EQ(none->nextRow(), 0);
  EXPECT_EQ(number("SELECT count(*) FROM k"), 2);
}

}  // namespace
}  // namespace dbframe::testing
