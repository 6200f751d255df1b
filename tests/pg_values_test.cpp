// Values on their way to a PostgreSQL server and back: dates and date-times of any year
// bound so that the server cannot read them as other days, and bytea read in either of
// the server's output forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgValues : public PgTest {};

// A year is bound as the year it is: never read by the server's two-digit rule, and a
// year at or below 0 as the BC year it counts as (year 0 is 1 BC, as for mktime).
TEST_F(PgValues, DatesOfEveryYearRoundTrip) {
  run("CREATE TABLE d (id int, day date, at timestamp, atz timestamptz)");
  struct Case {
    int32_t year;
    const char* day;  // as the server reads the date back
    const char* at;   // and the date-time, at 03:04:05
  };
  const std::vector<Case> cases = {
      {2024, "2024-02-29", "2024-02-29 03:04:05"},
      {50, "0050-02-28", "0050-02-28 03:04:05"},
      {7, "0007-02-28", "0007-02-28 03:04:05"},
      {1, "0001-02-28", "0001-02-28 03:04:05"},
      {0, "0001-02-29 BC", "0001-02-29 03:04:05 BC"},
      {-1, "0002-02-28 BC", "0002-02-28 03:04:05 BC"},
      {-4712, "4713-02-28 BC", "4713-02-28 03:04:05 BC"},
      {12345, "12345-02-28", "12345-02-28 03:04:05"},
  };
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare(u"INSERT INTO d VALUES (?, ?, ?, ?)"), 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.year);
    // 29 February where the year has one (0 and 2024 are leap years), else the 28th.
    const int32_t day = c.day[8] == '2' && c.day[9] == '9' ? 29 : 28;
    insert->setInt(0, static_cast<int32_t>(i));
    insert->bindValue(1, TDBDate::Set(c.year, 2, day));
    insert->bindValue(2, TDBDateTime::Set(c.year, 2, day, 3, 4, 5));
    insert->bindValue(3, TDBDateTime::Set(c.year, 2, day, 3, 4, 5));
    ASSERT_EQ(insert->execute(Text()), 1) << toUtf8(db->error()->toString());
  }
  Ref<TDatabaseQuery> q = run("SELECT day, at, atz = at AT TIME ZONE 'UTC' FROM d ORDER BY id");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(toUtf8(q->value(0)->getString()), c.day);
    EXPECT_EQ(toUtf8(q->value(1)->getString()), c.at);
    EXPECT_EQ(q->value(2)->getInt(), 1);
  }
  insert->free();
}

// A part below zero would read as a sign or a zone offset: refused, never sent.
TEST_F(PgValues, DatePartsBelowZeroAreRefused) {
  const std::vector<Ref<TDBType>> values = {
      TDBDate::Set(2024, -1, 5),
      TDBDate::Set(2024, 3, -5),
      TDBDateTime::Set(2024, 3, 5, -1, 0, 0),
      TDBDateTime::Set(2024, 3, 5, 1, -30, 0),
      TDBTime::Set(10, 0, -5),
  };
  for (const Ref<TDBType>& v : values) {
    SCOPED_TRACE(toUtf8(v->getString()));
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?::text"), 1);
    q->bindValue(0, v);
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(toUtf8(db->error()->error).rfind("Failed to bind parameter (0) : ", 0), 0u)
        << toUtf8(db->error()->error);
    EXPECT_EQ(state(), "22008");
    q->free();
  }
  // A time of day binds as its parts.
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?::time"), 1);
  q->bindValue(0, TDBTime::Set(7, 8, 9));
  ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(toUtf8(q->value(0)->getString()), "07:08:09");
  q->free();
}

// A session the program itself sets to send bytea as escape text still reads every byte.
TEST_F(PgValues, ByteaSentAsEscapeTextReadsWhole) {
  run(db, "SET bytea_output = escape");
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?::bytea, ''::bytea, '\\\\x'::bytea"), 1);
  q->bindValue(0, TDBBlob::Set(all.data(), static_cast<int32_t>(all.size()), 1));
  ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  ASSERT_EQ(q->value(0)->size(), 256);
  EXPECT_EQ(std::string(static_cast<const char*>(q->value(0)->getBlob()), 256), all);
  EXPECT_EQ(q->value(1)->size(), 0);
  EXPECT_EQ(q->isNull(1), 0);
  ASSERT_EQ(q->value(2)->size(), 2);  // a backslash and an x, not the hex form's mark
  EXPECT_EQ(std::string(static_cast<const char*>(q->value(2)->getBlob()), 2), "\\x");
  q->free();
}

}  // namespace
}  // namespace dbframe::testing
