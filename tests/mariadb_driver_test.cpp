// The MariaDB driver against a real server: values exact both ways and the same by either
// protocol, errors with their numbers, states and kinds, transactions and what commits
// them implicitly, lost sessions, deadlocks, schema, scripts and options.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbmariadb/dbmariadb.h"
#include "support/mariadb_server.h"

namespace dbframe::testing {
namespace {

class MariaDBTest : public MyTest {};

// A value as one line: its kind, then its text or, for a blob, its bytes in hex; "null" for
// SQL NULL.
std::string shown(const Ref<TDatabaseQuery>& q, int32_t column) {
  const Ref<TDBType> v = q->value(column);
  if (q->isNull(column) == 1) return "null";
  if (!v) return "none";
  std::string out = std::to_string(v->kind()) + ":";
  if (v->kind() == DBTYPE_BLOB) {
    static const char kHex[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(v->getBlob());
    for (int32_t i = 0; i < v->size(); ++i) {
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 15];
    }
    return out;
  }
  if (v->kind() == DBTYPE_FLOAT) return out + std::to_string(v->getFloat());
  if (v->kind() == DBTYPE_DOUBLE) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.17g", v->getDouble());
    return out + buffer;
  }
  if (v->kind() == DBTYPE_INT || v->kind() == DBTYPE_LONG) {
    return out + std::to_string(v->getLong());
  }
  return out + toUtf8(v->getString());
}

TEST_F(MariaDBTest, ValuesReadTheSameByEitherProtocol) {
  run("CREATE TABLE v (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, "
      "mi MEDIUMINT, i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, "
      "de DECIMAL(30,10), f FLOAT, d DOUBLE, dt DATE, ts DATETIME(6), tz TIMESTAMP(6) NULL, "
      "tm TIME(6), y YEAR, b BIT(64), c CHAR(5), vc VARCHAR(300), tx TEXT, bl BLOB, "
      "bn BINARY(3), vb VARBINARY(10), j JSON, e ENUM('a','b'), st SET('x','y'))");
  run("INSERT INTO v VALUES (1, -128, 255, -32768, -8388608, -2147483648, 4294967295, "
      "-9223372036854775808, 18446744073709551615, -12345678901234567890.0123456789, 0.1, "
      "-0.1, '2024-02-29', '2024-02-29 10:34:56.000001', '2038-01-19 03:14:07.999999', "
      "'-838:59:59.000000', 2155, "
      "b'1000000000000000000000000000000000000000000000000000000000000001',"
      " 'ab', REPEAT('x', 300), 'caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC', X'00FF0A', X'0102', "
      "X'', "
      "'{\"k\": [1, 2]}', 'b', 'x,y')");
  run("INSERT INTO v (id, tm, dt, ts, c, bl) VALUES (2, '100:00:00', '1000-01-01', "
      "'9999-12-31 23:59:59.999999', '', '')");
  run("INSERT INTO v (id, bu, b, tm) VALUES (3, 9223372036854775807, b'0', '00:00:00.5')");
  const std::string select = "SELECT * FROM v ORDER BY id";
  std::vector<std::vector<std::string>> plain;
  Ref<TDatabaseQuery> q = run(select);
  while (q->nextRow() == 1) {
    plain.emplace_back();
    for (int32_t c = 0; c < q->rowRecord()->count(); ++c)
      plain.back().push_back(shown(q, c));
  }
  ASSERT_EQ(plain.size(), 3u);
  const std::vector<std::string> first = {"2:1",
                                          "2:-128",
                                          "2:255",
                                          "2:-32768",
                                          "2:-8388608",
                                          "2:-2147483648",
                                          "5:4294967295",
                                          "5:-9223372036854775808",
                                          "1:18446744073709551615",
                                          "1:-12345678901234567890.0123456789",
                                          "4:0.100000",
                                          "3:-0.10000000000000001",
                                          "1:2024-02-29",
                                          "1:2024-02-29 10:34:56.000001",
                                          "1:2038-01-19 03:14:07.999999",
                                          "1:-838:59:59.000000",
                                          "2:2155",
                                          "1:9223372036854775809",
                                          "1:ab",
                                          "1:" + std::string(300, 'x'),
                                          "1:caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC",
                                          "7:00ff0a",
                                          "7:010200",
                                          "7:",
                                          "1:{\"k\": [1, 2]}",
                                          "1:b",
                                          "1:x,y"};
  EXPECT_EQ(plain[0], first);
  EXPECT_EQ(plain[1][15], "1:100:00:00.000000");
  EXPECT_EQ(plain[1][13], "1:9999-12-31 23:59:59.999999");
  EXPECT_EQ(plain[1][18], "1:");  // empty text, not NULL
  EXPECT_EQ(plain[1][21], "7:");
  EXPECT_EQ(plain[1][2], "null");
  EXPECT_EQ(plain[2][8], "5:9223372036854775807");
  EXPECT_EQ(plain[2][17], "5:0");
  EXPECT_EQ(plain[2][15], "1:00:00:00.500000");

  // The same rows through a statement prepared on the server, over the binary protocol.
  Ref<TDatabaseQuery> p = TDatabaseQuery::Create(db);
  ASSERT_EQ(p->prepare(fromUtf8(select + " LIMIT ?")), 1) << message();
  p->setInt(0, 10);
  ASSERT_EQ(p->execute(Text()), 1) << message();
  std::vector<std::vector<std::string>> binary;
  while (p->nextRow() == 1) {
    binary.emplace_back();
    for (int32_t c = 0; c < p->rowRecord()->count(); ++c)
      binary.back().push_back(shown(p, c));
  }
  EXPECT_EQ(binary, plain);
  // The field kinds follow the column types.
  const std::vector<int32_t> kinds = {
      DBTYPE_INT,    DBTYPE_INT,      DBTYPE_INT,      DBTYPE_INT,    DBTYPE_INT,   DBTYPE_INT,
      DBTYPE_LONG,   DBTYPE_LONG,     DBTYPE_LONG,     DBTYPE_STRING, DBTYPE_FLOAT, DBTYPE_DOUBLE,
      DBTYPE_DATE,   DBTYPE_DATETIME, DBTYPE_DATETIME, DBTYPE_TIME,   DBTYPE_INT,   DBTYPE_LONG,
      DBTYPE_STRING, DBTYPE_STRING,   DBTYPE_STRING,   DBTYPE_BLOB,   DBTYPE_BLOB,  DBTYPE_BLOB,
      DBTYPE_STRING, DBTYPE_STRING,   DBTYPE_STRING};
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    EXPECT_EQ(p->rowRecord()->getField(static_cast<int32_t>(c))->fType, kinds[c]) << c;
  }
}

}  // namespace
}  // namespace dbframe::testing
