// Statements run one after another on one PostgreSQL connection, each through the result
// set the connection keeps from the statement before: nothing of one shows in the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgStatementsTest : public PgTest {};

TEST_F(PgStatementsTest, EachStatementStartsAfresh) {
  run(db, "CREATE TABLE s (id INTEGER PRIMARY KEY, t TEXT, b BYTEA)");
  // A value and a record kept from a query that went: the value is cleared, as the guide
  // says, and the record a caller holds is not taken for the next statement.
  Ref<TDBType> kept;
  Ref<TQueryRecord> record;
  {
    Ref<TDatabaseQuery> q = run(db, "SELECT 41 AS a, 'x' AS b");
    ASSERT_EQ(q->nextRow(), 1);
    kept = q->value(0);
    record = q->rowRecord();
    EXPECT_EQ(kept->getLong(), 41);
  }
  EXPECT_EQ(kept->isNull(), 1);
  ASSERT_EQ(record->count(), 2);
  EXPECT_EQ(toUtf8(record->fields[1]->name), "b");
  // One-shot, prepared, failing, streamed and parameterised statements in turn, each with
  // other columns than the one before.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Ref<TDatabaseQuery> one =
        run(db, "INSERT INTO s VALUES (" + std::to_string(round) + ", 'r', '\\x00ff')");
    EXPECT_EQ(one->rowsAffected(), 1);
    one.reset();
    db->executeQuery(u"SELECT no_such_column FROM s");
    EXPECT_EQ(db->hasError(), 1);
    Ref<TDatabaseQuery> prepared = TDatabaseQuery::Create(db);
    ASSERT_EQ(prepared->prepare(u"SELECT id, t, b FROM s WHERE id = ?"), 1);
    prepared->setLong(0, round);
    ASSERT_EQ(prepared->execute(u""), 1) << toUtf8(db->error()->toString());
    ASSERT_EQ(prepared->nextRow(), 1);
    EXPECT_EQ(prepared->value(0)->getLong(), round);
    EXPECT_EQ(prepared->value(2)->size(), 2);
    EXPECT_EQ(prepared->rowRecord()->count(), 3);
    prepared.reset();
    Ref<TDatabaseQuery> count = run(db, "SELECT count(*) FROM s");
    ASSERT_EQ(count->nextRow(), 1);
    EXPECT_EQ(count->value(0)->getLong(), round + 1);
    EXPECT_EQ(count->rowRecord()->count(), 1);
    EXPECT_EQ(count->nextRow(), 0);
  }
  // The typed interface over the same connection, one-shot and prepared, interleaved.
  Session s(db);
  Statement look = s.prepare("SELECT t FROM s WHERE id = ?");
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM s WHERE id <= ?", k), k + 1);
    EXPECT_EQ(look.query(k).begin()->get<std::string>(0), "r");
    EXPECT_EQ(s.exec("UPDATE s SET t = 'r' WHERE id = ?", k), 1);
  }
  EXPECT_EQ(s.queryValue<int64_t>("SELECT 7"), 7);
}

}  // namespace
}  // namespace dbframe::testing
