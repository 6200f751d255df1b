// Statements run one after another on one PostgreSQL connection, each through the result
// set the connection keeps from the statement before: nothing of one shows in the next.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "dbpostgres/dbpostgres.h"
#include "support/heap_in_use.h"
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

// The result set a connection keeps for its next statement holds none of the memory that
// large values bound to or read from the last one took.
TEST_F(PgStatementsTest, AResultSetKeptIdleHoldsNoLargeBuffer) {
  constexpr std::size_t kLarge = 4 << 20;
  const std::string text(kLarge, 'x');
  const std::string bytes(kLarge, '\x01');
  // libpq keeps its buffers as large as the largest message it sent or read, for the
  // connection's life: grown here first, by a long text each way, so that what follows
  // counts the driver's own.
  run(db, "SELECT repeat('x', " + std::to_string(3 * kLarge + kLarge / 4) + ") -- " +
              std::string(3 * kLarge + kLarge / 4, '-'));
  const std::size_t before = heapInUse();
  {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?::text AS t, ?::bytea AS b"), 1);
    q->setUtf8(0, text);
    q->bindValue(1, TDBBlob::Set(bytes.data(), static_cast<int32_t>(bytes.size()), 1));
    ASSERT_EQ(q->execute(u""), 1) << toUtf8(db->error()->toString());
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(1)->size(), static_cast<int32_t>(kLarge));
  }
  {
    Session s(db);
    Statement st = s.prepare("SELECT ?::text AS t, ?::bytea AS b");
    for (Row r : st.query(std::string_view(text), Bytes(bytes.data(), bytes.size()))) {
      EXPECT_EQ(r.get<std::string_view>(0).size(), kLarge);
      EXPECT_EQ(r.get<Bytes>(1).size(), kLarge);
    }
    EXPECT_EQ(s.queryValue<std::string>("SELECT ?::text", std::string_view(text)).size(), kLarge);
  }
  run(db, "SELECT 1");
  const std::size_t after = heapInUse();
  EXPECT_LT(after, before + 1000000) << "grew from " << before << " to " << after;
}

}  // namespace
}  // namespace dbframe::testing
