// The ways a program meets a PostgreSQL session that the server (or the pooler in front of
// it) has dropped, as a table that the tests which end sessions in different ways share:
// each way sets its connection up while the session is alive, and then makes the first
// call that meets the loss.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {

struct LostSessionWay {
  const char* what;
  const char* options;  // the connection's own options (a pooler's are added to them)
  // On the open session, before the loss; may leave a query in q.
  std::function<void(TDBPostgreSQL&, Ref<TDatabaseQuery>&)> before;
  // The first call after the loss: answers what the call answered, 0 for a failure.
  std::function<int32_t(TDBPostgreSQL&, Ref<TDatabaseQuery>&)> meet;
};

// Every way, each on a connection of its own. Each needs a table t (id int) with one row.
inline std::vector<LostSessionWay> lostSessionWays() {
  using Q = Ref<TDatabaseQuery>;
  const auto insert = [](TDBPostgreSQL& db, Q&) {
    return db.executeQuery(u"INSERT INTO t VALUES (2)")->isActive();
  };
  const auto prepared = [](TDBPostgreSQL& db, Q& q) {
    q = TDatabaseQuery::Create(db.shared_from_this());
    ASSERT_EQ(q->prepare(u"INSERT INTO t VALUES (2)"), 1);
  };
  const auto begin = [](TDBPostgreSQL& db, Q&) { ASSERT_EQ(db.startTransaction(), 1); };
  const auto streaming = [](TDBPostgreSQL& db, Q& q) {
    q = db.executeQuery(u"SELECT g FROM generate_series(1, 1000000) g");
    ASSERT_EQ(q->nextRow(), 1);
  };
  return {
      {"executeQuery", "", nullptr, insert},
      {"a prepared execute", "", prepared, [](TDBPostgreSQL&, Q& q) { return q->execute(Text()); }},
      {"prepare", "", nullptr,
       [](TDBPostgreSQL& db, Q& q) {
         q = TDatabaseQuery::Create(db.shared_from_this());
         return q->prepare(u"SELECT ?::int");
       }},
      {"executeScript", "", nullptr,
       [](TDBPostgreSQL& db, Q&) { return db.executeScript("SELECT 1; SELECT 2"); }},
      {"startTransaction", "", nullptr,
       [](TDBPostgreSQL& db, Q&) { return db.startTransaction(); }},
      {"commit", "", begin, [](TDBPostgreSQL& db, Q&) { return db.commit(); }},
      {"rollback", "", begin, [](TDBPostgreSQL& db, Q&) { return db.rollback(); }},
      {"a statement in a transaction", "", begin, insert},
      {"a guard", "", nullptr,
       [](TDBPostgreSQL& db, Q&) { return TDBTransaction(db.shared_from_this()).isActive(); }},
      {"getTables", "", nullptr,
       [](TDBPostgreSQL& db, Q&) { return static_cast<int32_t>(db.getTables().size()); }},
      {"getTableInfo", "", nullptr,
       [](TDBPostgreSQL& db, Q&) { return db.getTableInfo(u"t", 1) ? 1 : 0; }},
      {"a stream's next row", "fetch=stream", streaming,
       [](TDBPostgreSQL&, Q& q) {
         while (q->nextRow() == 1) {
         }
         return q->isActive();
       }},
      {"a stream freed", "fetch=stream", streaming,
       [](TDBPostgreSQL& db, Q& q) {
         q->free();
         return db.hasError() == 1 ? 0 : 1;
       }},
      {"a streamed statement", "fetch=stream", nullptr, insert},
  };
}

// The first call that met the loss told it as a lost session.
inline void expectToldAsLost(TDBPostgreSQL& db, int32_t answer) {
  EXPECT_EQ(answer, 0);
  ASSERT_EQ(db.hasError(), 1);
  EXPECT_EQ(db.error()->errorType, TDatabaseError::ERROR_CONNECTION)
      << toUtf8(db.error()->toString());
  EXPECT_EQ(toUtf8(db.error()->sqlState()).substr(0, 2), "08") << toUtf8(db.error()->toString());
  EXPECT_EQ(db.isOpen(), 0);
}

// Opens a connection per way with connect(the way's options), sets each up, lets end()
// drop every session (it is given their server processes), then makes each way's first call after
// the loss, which must tell it as lost; afterwards the connection is simply not open, and
// when reopen is set it opens again on a server that holds only what was committed.
inline void meetLostSessions(const std::function<Ref<TDBPostgreSQL>(const std::string&)>& connect,
                             const std::function<void(const std::vector<int64_t>&)>& end,
                             bool reopen) {
  const std::vector<LostSessionWay> ways = lostSessionWays();
  std::vector<Ref<TDBPostgreSQL>> dbs;
  std::vector<int64_t> pids;
  std::vector<Ref<TDatabaseQuery>> queries(ways.size());
  {
    Ref<TDBPostgreSQL> setup = connect("");
    ASSERT_EQ(setup->isOpen(), 1) << toUtf8(setup->error()->toString());
    setup->executeScript(
        "DROP TABLE IF EXISTS t; CREATE TABLE t (id int); INSERT INTO t VALUES (1)");
    ASSERT_EQ(setup->hasError(), 0) << toUtf8(setup->error()->toString());
    setup->close();
  }
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].what);
    dbs.push_back(connect(ways[i].options));
    ASSERT_EQ(dbs.back()->isOpen(), 1) << toUtf8(dbs.back()->error()->toString());
    Ref<TDatabaseQuery> pid = dbs.back()->executeQuery(u"SELECT pg_backend_pid()");
    ASSERT_EQ(pid->nextRow(), 1) << toUtf8(dbs.back()->error()->toString());
    pids.push_back(pid->value(0)->getLong());
    pid->free();
    if (ways[i].before) ways[i].before(*dbs.back(), queries[i]);
  }
  end(pids);
  for (std::size_t i = 0; i < ways.size(); ++i) {
    SCOPED_TRACE(ways[i].what);
    TDBPostgreSQL& db = *dbs[i];
    expectToldAsLost(db, ways[i].meet(db, queries[i]));
    db.executeQuery(u"SELECT 1");
    EXPECT_EQ(toUtf8(db.error()->error), "The connection is not open");
    if (queries[i]) queries[i]->free();
    if (!reopen) continue;
    ASSERT_EQ(db.open(Text(), Text()), 1) << toUtf8(db.error()->toString());
    Ref<TDatabaseQuery> q = db.executeQuery(u"SELECT count(*) FROM t");
    ASSERT_EQ(q->nextRow(), 1) << toUtf8(db.error()->toString());
    EXPECT_EQ(q->value(0)->getLong(), 1);
  }
  for (const Ref<TDBPostgreSQL>& db : dbs)
    db->close();
}

}  // namespace dbframe::testing
