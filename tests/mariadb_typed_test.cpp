// The typed interface against the tests' MariaDB server: every column type read as the
// conversions' rules say, the same by either protocol, buffered or streamed; values of
// changing types and sizes bound to one statement; and the rows each statement counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database/session.h"
#include "support/mariadb_server.h"

namespace dbframe::testing {
namespace {

using std::chrono::system_clock;

class MariaDBTyped : public MyTest {
 protected:
  // What reading the column as T throws; empty when it read.
  template <class T>
  static std::string refusal(const Row& row, const char* column) {
    try {
      row.get<T>(column);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
      return e.what();
    }
    return std::string();
  }
  static bool says(const std::string& refusal, const char* what) {
    return refusal.find(what) != std::string::npos;
  }
  static system_clock::time_point at(int64_t seconds, int64_t micros) {
    return system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::microseconds(micros);
  }
};

// One column's checks, by its name.
struct Check {
  const char* column;
  std::function<void(const Row&)> expect;
};

TEST_F(MariaDBTyped, EveryColumnTypeReadsAsTheConversionsSay) {
  run("SET SESSION sql_mode = ''");  // the zero date goes in
  run("CREATE TABLE v (id INT PRIMARY KEY, dw DECIMAL(30,10), dh DECIMAL(30,10), "
      "dl DECIMAL(30,0), bu BIGINT UNSIGNED, bs BIGINT UNSIGNED, b64 BIT(64), b8 BIT(8), "
      "y YEAR, tm TIME(6), dt DATETIME(6), ts TIMESTAMP(6) NULL, d DATE, z DATETIME, "
      "t1 TINYINT(1), t0 TINYINT(1), t2 TINYINT(1), f FLOAT, j JSON, e ENUM('a','b'), "
      "tx TEXT, bl BLOB, n INT)");
  run("INSERT INTO v VALUES (1, 12.0000000000, 12.5, 99999999999999999999, "
      "18446744073709551615, 9223372036854775807, "
      "b'1000000000000000000000000000000000000000000000000000000000000001', b'101', 2155, "
      "'-838:59:59.000000', '2024-02-29 10:34:56.000001', '2038-01-19 03:14:07.999999', "
      "'2024-02-29', '0000-00-00 00:00:00', 1, 0, 2, 0.1, '{\"k\": 1}', 'b', "
      "'caf\xC3\xA9 \xF0\x9F\x98\x80', X'00FF', NULL)");
  const std::vector<Check> checks = {
      // DECIMAL as PostgreSQL's numeric: an integer when whole and in range, a double always.
      {"dw",
       [](const Row& r) {
         EXPECT_EQ(r.get<int64_t>("dw"), 12);
         EXPECT_EQ(r.get<double>("dw"), 12.0);
         EXPECT_EQ(r.get<std::string>("dw"), "12.0000000000");
       }},
      {"dh",
       [](const Row& r) {
         EXPECT_TRUE(says(refusal<int64_t>(r, "dh"), "not a whole number"));
         EXPECT_EQ(r.get<double>("dh"), 12.5);
       }},
      {"dl",
       [](const Row& r) {
         EXPECT_TRUE(says(refusal<int64_t>(r, "dl"), "out of range"));
         EXPECT_TRUE(says(refusal<uint64_t>(r, "dl"), "out of range"));
         EXPECT_EQ(r.get<double>("dl"), 1e20);
       }},
      // An unsigned BIGINT above 2^63-1 is never a negative number.
      {"bu",
       [](const Row& r) {
         EXPECT_TRUE(says(refusal<int64_t>(r, "bu"), "out of range"));
         EXPECT_EQ(r.get<uint64_t>("bu"), std::numeric_limits<uint64_t>::max());
         EXPECT_EQ(r.get<std::string>("bu"), "18446744073709551615");
       }},
      {"bs", [](const Row& r) { EXPECT_EQ(r.get<int64_t>("bs"), 9223372036854775807); }},
      // BIT: its bits as an unsigned number.
      {"b64",
       [](const Row& r) {
         EXPECT_EQ(r.get<uint64_t>("b64"), 9223372036854775809u);
         EXPECT_TRUE(says(refusal<int64_t>(r, "b64"), "out of range"));
       }},
      {"b8",
       [](const Row& r) {
         EXPECT_EQ(r.get<int32_t>("b8"), 5);
         EXPECT_EQ(r.get<std::string>("b8"), "5");
       }},
      {"y",
       [](const Row& r) {
         EXPECT_EQ(r.get<int32_t>("y"), 2155);
         EXPECT_EQ(r.get<std::string>("y"), "2155");
       }},
      // TIME is a duration, not an instant: its text, negative and past 24 hours.
      {"tm",
       [](const Row& r) {
         EXPECT_EQ(r.get<std::string_view>("tm"), "-838:59:59.000000");
         EXPECT_TRUE(says(refusal<system_clock::time_point>(r, "tm"), "not a date-time"));
       }},
      // DATETIME and TIMESTAMP (in the session's zone, UTC) are instants.
      {"dt",
       [](const Row& r) {
         EXPECT_EQ(r.get<system_clock::time_point>("dt"), at(1709202896, 1));
         EXPECT_EQ(r.get<std::string>("dt"), "2024-02-29 10:34:56.000001");
       }},
      {"ts",
       [](const Row& r) {
         EXPECT_EQ(r.get<system_clock::time_point>("ts"), at(2147483647, 999999));
       }},
      // A DATE has no time of day; a zero date is no instant at all, only its text.
      {"d",
       [](const Row& r) {
         EXPECT_EQ(r.get<std::string>("d"), "2024-02-29");
         EXPECT_TRUE(says(refusal<system_clock::time_point>(r, "d"), "not a date-time"));
       }},
      {"z",
       [](const Row& r) {
         EXPECT_EQ(r.get<std::string>("z"), "0000-00-00 00:00:00");
         EXPECT_TRUE(says(refusal<system_clock::time_point>(r, "z"), "not a date-time"));
       }},
      // BOOLEAN is TINYINT(1): 0 and 1 read as a bool, anything else is refused.
      {"t1",
       [](const Row& r) {
         EXPECT_TRUE(r.get<bool>("t1"));
         EXPECT_EQ(r.get<int>("t1"), 1);
       }},
      {"t0", [](const Row& r) { EXPECT_FALSE(r.get<bool>("t0")); }},
      {"t2", [](const Row& r) { EXPECT_TRUE(says(refusal<bool>(r, "t2"), "only 0 and 1")); }},
      {"f",
       [](const Row& r) {
         EXPECT_EQ(r.get<float>("f"), 0.1f);
         EXPECT_EQ(r.get<std::string>("f"), "0.1");
       }},
      {"j", [](const Row& r) { EXPECT_EQ(r.get<std::string>("j"), "{\"k\": 1}"); }},
      {"e", [](const Row& r) { EXPECT_EQ(r.get<std::string>("e"), "b"); }},
      {"tx",
       [](const Row& r) {
         EXPECT_EQ(r.get<std::string_view>("tx"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
         EXPECT_EQ(r.get<Text>("tx"), u"caf\u00E9 \U0001F600");
       }},
      {"bl",
       [](const Row& r) {
         const Bytes b = r.get<Bytes>("bl");
         ASSERT_EQ(b.size(), 2u);
         EXPECT_EQ(b.data()[1], std::byte{0xFF});
         EXPECT_TRUE(says(refusal<std::string>(r, "bl"), "blob"));
       }},
      {"n",
       [](const Row& r) {
         EXPECT_TRUE(r.isNull(r.indexOf("n")));
         EXPECT_EQ(r.get<std::optional<int>>("n"), std::nullopt);
         EXPECT_TRUE(says(refusal<int>(r, "n"), "NULL"));
       }},
  };
  std::string columns;
  for (const Check& c : checks)
    columns += std::string(columns.empty() ? "" : ", ") + c.column;
  for (const char* options : {"", "fetch=stream"}) {
    Session s(other(options));
    // Without arguments a plain query (the text protocol); with one, a prepared statement
    // (the binary protocol).
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(options) + (prepared ? " prepared" : " plain"));
      const std::string sql = "SELECT " + columns + " FROM v WHERE id = ";
      Rows rows = prepared ? s.query(sql + "?", 1) : s.query(sql + "1");
      int found = 0;
      for (const Row& row : rows) {
        ++found;
        for (const Check& c : checks) {
          SCOPED_TRACE(c.column);
          c.expect(row);
        }
      }
      EXPECT_EQ(found, 1);
    }
  }
}

// An instant binds as the UTC it is, into a DATETIME and into a TIMESTAMP alike.
TEST_F(MariaDBTyped, InstantsBindAsTheirUtc) {
  Session s(db);
  s.exec("CREATE TABLE i (dt DATETIME(6), ts TIMESTAMP(6) NULL)");
  const system_clock::time_point t = at(951782400, 123456);  // 2000-02-29
  EXPECT_EQ(s.exec("INSERT INTO i VALUES (?, ?)", t, t), 1);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT UNIX_TIMESTAMP(ts) * 1000000 FROM i"), 951782400123456);
  EXPECT_EQ(s.queryValue<std::string>("SELECT dt FROM i"), "2000-02-29 00:00:00.123456");
  for (const char* column : {"dt", "ts"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(s.queryValue<system_clock::time_point>(std::string("SELECT ") + column + " FROM i"),
              t);
    EXPECT_EQ(
        s.queryValue<int64_t>(std::string("SELECT COUNT(*) FROM i WHERE ") + column + " = ?", t),
        1);
  }
}

// One statement run again and again with values whose types and sizes change: each run
// sends its own, short and long texts and blobs alike, and NULL between them.
TEST_F(MariaDBTyped, ValuesOfChangingTypesAndSizesArriveExactly) {
  Session s(db);
  s.exec("CREATE TABLE b (k INT PRIMARY KEY, v LONGBLOB)");
  Statement insert = s.prepare("INSERT INTO b VALUES (?, ?)");
  Statement back = s.prepare("SELECT v FROM b WHERE k = ?");
  std::string big(70000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  const std::string mid(300, 'm');
  std::vector<std::optional<std::string>> sent = {
      "short", big, std::nullopt, mid, "", std::string(1, '\0'), big.substr(5)};
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (!sent[k]) {
      EXPECT_EQ(insert.exec(static_cast<int>(k), nullptr), 1);
    } else if (k % 2 == 0) {
      EXPECT_EQ(insert.exec(static_cast<int>(k), *sent[k]), 1);
    } else {
      EXPECT_EQ(insert.exec(static_cast<int>(k), Bytes(sent[k]->data(), sent[k]->size())), 1);
    }
  }
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    for (const Row& row : back.query(static_cast<int>(k))) {
      const std::optional<std::vector<std::byte>> got =
          row.get<std::optional<std::vector<std::byte>>>(0);
      ASSERT_EQ(got.has_value(), sent[k].has_value());
      if (got) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), *sent[k]);
      }
    }
  }
  // A number between texts, and a real and a bool where the same places held others.
  Statement mixed = s.prepare("SELECT ?, ?");
  EXPECT_EQ(mixed.query(1, "a").begin()->get<int>(0), 1);
  EXPECT_EQ(mixed.query(big, 2.5).begin()->get<std::string>(0), big);
  EXPECT_EQ(mixed.query(true, nullptr).begin()->get<bool>(0), true);
  EXPECT_EQ(mixed.query("x", 3).begin()->get<double>(1), 3.0);
}

// exec answers the rows the statement itself inserted, updated (matched) or deleted; a
// statement that changes none answers 0, also when the server counted rows of its own.
TEST_F(MariaDBTyped, EachStatementAnswersTheRowsItChanged) {
  Session s(db);
  const struct {
    const char* sql;
    int64_t changed;
  } cases[] = {
      {"INSERT INTO c VALUES (1, 1), (2, 2), (3, 3)", 3},
      {"UPDATE c SET v = 1", 3},  // matched, changed or not
      {"REPLACE INTO c VALUES (4, 4)", 1},
      {"ALTER TABLE c ADD w INT, ALGORITHM=COPY", 0},
      {"CREATE TABLE c2 SELECT * FROM c", 0},
      {"SELECT * FROM c", 0},
      {"DELETE FROM c WHERE id > 2", 2},
      {"DO 1", 0},
  };
  // Plain, and prepared on the server.
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "plain");
    s.exec("DROP TABLE IF EXISTS c, c2");
    s.exec("CREATE TABLE c (id INT PRIMARY KEY, v INT)");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(prepared ? s.prepare(c.sql).exec() : s.exec(c.sql), c.changed);
    }
  }
}

}  // namespace
}  // namespace dbframe::testing
