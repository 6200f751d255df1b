// The typed interface on SQLite through the result set's own door: values read straight
// from the statement's row beside the designed reads of the same row, walks stepped in
// turn by both interfaces, and a statement rebound, run again, cut short or let go while
// its rows are walked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/session.h"
#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

class SqliteTypedDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session.emplace(Session::open("sqlite:" + dir_.file("t.db")));
    s().exec("CREATE TABLE t (a INTEGER, b REAL, c TEXT, d BLOB)");
    s().exec(
        "INSERT INTO t VALUES (1, 1.5, 'one', x'01ff'), (2, NULL, '', x''), "
        "(3, 3.5, NULL, NULL)");
  }
  Session& s() { return *session; }

  TempDir dir_;
  std::optional<Session> session;
};

std::string bytesOf(Bytes b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string utf8Of(const Ref<TDBType>& v) {
  return v ? toUtf8(v->getString()) : std::string("(none)");
}

// Every column read twice, typed and designed, in either order: the same answers, NULL
// told apart from empty text and an empty blob.
TEST_F(SqliteTypedDoorTest, ValuesReadTwiceAndNullsReadTheSameEveryWay) {
  struct Want {
    int64_t a;
    std::optional<double> b;
    std::optional<std::string> c;
    std::optional<std::string> d;
  };
  const std::vector<Want> rows = {{1, 1.5, "one", std::string("\x01\xff", 2)},
                                  {2, std::nullopt, "", ""},
                                  {3, 3.5, std::nullopt, std::nullopt}};
  for (const bool designedFirst : {false, true}) {
    SCOPED_TRACE(designedFirst ? "designed reads first" : "typed reads first");
    Rows walk = s().query("SELECT a, b, c, d FROM t ORDER BY a");
    const Ref<TDatabaseQuery>& q = walk.databaseQuery();
    std::size_t n = 0;
    for (const Row& row : walk) {
      ASSERT_LT(n, rows.size());
      const Want& want = rows[n++];
      SCOPED_TRACE(want.a);
      if (designedFirst) {
        EXPECT_EQ(q->value(0)->getLong(), want.a);
      }
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(row.get<int64_t>(0), want.a);
        EXPECT_EQ(row.get<std::optional<double>>(1), want.b);
        EXPECT_EQ(row.get<std::optional<std::string>>(2), want.c);
        const std::optional<Bytes> d = row.get<std::optional<Bytes>>(3);
        EXPECT_EQ(d ? std::optional<std::string>(bytesOf(*d)) : std::nullopt, want.d);
        EXPECT_EQ(row.isNull(1), !want.b);
        EXPECT_EQ(row.isNull(2), !want.c);
        if (want.c) {
          EXPECT_EQ(row.get<std::string_view>(2), *want.c);
        }
        if (!want.b) {
          EXPECT_THROW(row.get<double>(1), Error);
        }
        if (!want.c) {
          EXPECT_THROW(row.get<std::string_view>(2), Error);
        }
      }
      EXPECT_EQ(q->value(0)->getLong(), want.a);
      EXPECT_EQ(q->isNull(1), want.b ? 0 : 1);
      EXPECT_EQ(q->isNull(2), want.c ? 0 : 1);
      EXPECT_EQ(q->isNull(3), want.d ? 0 : 1);
      if (want.b) {
        EXPECT_EQ(q->value(1)->getDouble(), *want.b);
      }
      if (want.c) {
        EXPECT_EQ(q->getUtf8(2), *want.c);
      }
      EXPECT_EQ(q->rowRecord()->getLong(0), want.a);
    }
    EXPECT_EQ(n, rows.size());
    EXPECT_EQ(q->nextRow(), 0);
  }
}

// Typed and designed steps take turns on one walk, each reading the row the other left;
// a value a caller keeps from one row reads as cleared once the walk moves on, whichever
// interface moved it, as on a designed walk.
TEST_F(SqliteTypedDoorTest, DesignedAndTypedStepsTakeTurns) {
  Rows walk = s().query("SELECT a, c FROM t ORDER BY a");
  const Ref<TDatabaseQuery>& q = walk.databaseQuery();
  auto it = walk.begin();
  ASSERT_NE(it, walk.end());
  const Ref<TDBType> first = q->value(1);
  EXPECT_EQ(utf8Of(first), "one");
  ASSERT_EQ(q->nextRow(), 1);  // the designed step, to row 2
  EXPECT_EQ(first->isNull(), 1);
  EXPECT_EQ(it->get<int64_t>(0), 2);
  EXPECT_EQ(it->get<std::string>(1), "");
  EXPECT_EQ(q->isNull(1), 0);
  const Ref<TDBType> second = q->value(0);
  ++it;  // the typed step, to row 3
  ASSERT_NE(it, walk.end());
  EXPECT_EQ(second->isNull(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 3);
  EXPECT_EQ(it->get<int64_t>(0), 3);
  EXPECT_TRUE(it->isNull(1));
  EXPECT_EQ(q->nextRow(), 0);  // the designed step past the end
  ++it;
  EXPECT_EQ(it, walk.end());
}

// A step that fails half-way throws from the typed walk with SQLite's own message and
// leaves the designed query where a designed walk of the same text leaves it.
TEST_F(SqliteTypedDoorTest, AStepFailingMidWalkEndsBothInterfacesAlike) {
  const std::string failing =
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 9) "
      "SELECT n, CASE WHEN n = 3 THEN abs(-9223372036854775807 - 1) END FROM c";
  std::string designedMessage;
  int32_t designedRows = 0;
  {
    Ref<TDatabaseQuery> q = s().connection()->executeQuery(fromUtf8(failing));
    while (q->nextRow() == 1)
      ++designedRows;
    designedMessage = s().connection()->error()->messageUtf8();
  }
  int64_t typedRows = 0;
  Rows walk = s().query(failing);
  try {
    for (const Row& row : walk)
      typedRows = row.get<int64_t>(0);
    ADD_FAILURE() << "the walk ended without the failure";
  } catch (const Error& e) {
    EXPECT_NE(e.code(), 0);
    EXPECT_NE(designedMessage.find(e.what()), std::string::npos) << e.what();
  }
  EXPECT_EQ(typedRows, designedRows);
  EXPECT_EQ(typedRows, 2);
  const Ref<TDatabaseQuery>& q = walk.databaseQuery();
  EXPECT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM t"), 3);
}

// Binding or running a statement again ends the walk of its rows: the next step throws,
// and the row left behind no longer reads, rather than answering from the new run.
TEST_F(SqliteTypedDoorTest, ARebindOrASecondRunEndsTheWalk) {
  Statement find = s().prepare("SELECT a, c FROM t WHERE a >= ? ORDER BY a");
  for (const bool rebind : {true, false}) {
    SCOPED_TRACE(rebind ? "bound again" : "run again");
    Rows walk = find.query(1);
    auto it = walk.begin();
    ASSERT_NE(it, walk.end());
    EXPECT_EQ(it->get<std::string_view>(1), "one");
    std::optional<Rows> next;
    if (rebind) {
      find.bind(0, 3);
    } else {
      next.emplace(find.query(3));
    }
    EXPECT_THROW(++it, Error);
    if (rebind) {
      EXPECT_THROW(it->get<int64_t>(0), Error);
      next.emplace(find.query());
    }
    auto fresh = next->begin();
    ASSERT_NE(fresh, next->end());
    EXPECT_EQ(fresh->get<int64_t>(0), 3);
    EXPECT_TRUE(fresh->isNull(1));
    ++fresh;
    EXPECT_EQ(fresh, next->end());
  }
}

// A commit in the middle of a typed walk says so at the next step, as it does to a
// designed walk.
TEST_F(SqliteTypedDoorTest, ACommitCuttingTheWalkShortIsTold) {
  TDBTransaction tx(s().connection());
  ASSERT_EQ(tx.isActive(), 1);
  Rows walk = s().query("SELECT a FROM t ORDER BY a");
  auto it = walk.begin();
  ASSERT_NE(it, walk.end());
  ASSERT_EQ(tx.commit(), 1);
  try {
    ++it;
    ADD_FAILURE() << "the walk went on after the commit";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("transaction's end reset the statement"),
              std::string::npos)
        << e.what();
  }
}

// Letting go of the designed query beneath, or closing the connection, in the middle of a
// walk ends it: reads and runs throw, nothing reaches what was let go.
TEST_F(SqliteTypedDoorTest, AQueryLetGoBeneathAStatementRefusesRatherThanCrashes) {
  Statement insert = s().prepare("INSERT INTO t (a) VALUES (?)");
  // Another statement run and dropped meanwhile leaves its result set idle with the
  // connection, so that the one let go below is not kept for later but goes.
  s().exec("SELECT 1");
  insert.databaseQuery()->free();
  EXPECT_THROW(insert.exec(9), Error);
  EXPECT_THROW(insert.query(9), Error);

  Rows walk = s().query("SELECT a FROM t ORDER BY a");
  auto it = walk.begin();
  ASSERT_NE(it, walk.end());
  walk.databaseQuery()->free();
  EXPECT_THROW(it->get<int64_t>(0), Error);
  ++it;
  EXPECT_EQ(it, walk.end());

  Statement find = s().prepare("SELECT a FROM t WHERE a = ?");
  Rows found = find.query(1);
  auto row = found.begin();
  ASSERT_NE(row, found.end());
  s().connection()->close();
  EXPECT_THROW(row->get<int64_t>(0), Error);
  ++row;
  EXPECT_EQ(row, found.end());
  EXPECT_THROW(find.query(1), Error);
}

// Arguments the driver takes in one call, and ones bound at once (designed values, 16-bit
// text, instants), and parameters bound by name, all reach the statement.
TEST_F(SqliteTypedDoorTest, ArgumentsOfEveryKindOfBindingMix) {
  s().exec("INSERT INTO t VALUES (?, ?, ?, ?)", int64_t{10}, TDBDouble::Set(10.5), Text(u"ten"),
           Bytes("\x0a", 1));
  s().exec("INSERT INTO t (a, c) VALUES (?, ?)", TDBLong::Set(11), "eleven");
  Statement named = s().prepare("INSERT INTO t (a, c) VALUES (:a, :c)");
  named.bind(":c", std::string("twelve")).bind("a", 12).exec();
  std::vector<std::string> seen;
  for (auto [a, b, c] : s().query("SELECT a, b, c FROM t WHERE a >= ? ORDER BY a", 10)
                            .as<int64_t, std::optional<double>, std::string>()) {
    seen.push_back(std::to_string(a) + " " + (b ? std::to_string(*b) : "-") + " " + c);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10 10.500000 ten", "11 - eleven", "12 - twelve"}));
  EXPECT_EQ(s().queryValue<std::vector<std::byte>>("SELECT d FROM t WHERE a = 10"),
            std::vector<std::byte>{std::byte{0x0a}});
}

// The rows a write answers (kept by the designed door) read the same through the typed one.
TEST_F(SqliteTypedDoorTest, RowsAWriteAnswersReadThroughTheSameConversions) {
  std::vector<int64_t> ids;
  for (auto [a, c] : s().query("UPDATE t SET c = 'x' || a WHERE a < ? RETURNING a, c", 3)
                         .as<int64_t, std::string>())
    ids.push_back(a * 10 + (c == "x" + std::to_string(a) ? 1 : 0));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{11, 21}));
  EXPECT_EQ(s().exec("DELETE FROM t WHERE a < ?", 3), 2);
}

}  // namespace
}  // namespace dbframe::testing
