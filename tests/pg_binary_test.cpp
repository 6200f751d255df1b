// Rows of prepared statements, which come in the server's binary form where every column's
// type reads alike in it: every value reads exactly as the same value of a one-shot
// statement (text form) does, through either interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

class PgBinaryRows : public PgTest {
 protected:
  // Column i of row read as T, or empty with the refusal's words in refusal_.
  template <class T>
  std::optional<T> read(const Row& row, int32_t i) {
    try {
      return row.get<T>(i);
    } catch (const Error& e) {
      refusal_ = e.what();
      return std::nullopt;
    }
  }
  // Both rows' column i read as T: the same value, or the same refusal.
  template <class T>
  void expectSame(const Row& text, const Row& binary, int32_t i) {
    const std::optional<T> x = read<T>(text, i);
    const std::string refused = refusal_;
    const std::optional<T> y = read<T>(binary, i);
    EXPECT_EQ(x, y);
    if (!x && !y) {
      EXPECT_EQ(refused, refusal_);
    }
  }
  std::string refusal_;

  // Compares every column of every row of table (ordered by id) read through a one-shot
  // query and through a prepared one, typed and designed.
  void expectAlike(const std::string& columns, const std::string& table) {
    Session s(db);
    const std::string once = "SELECT " + columns + " FROM " + table + " ORDER BY id";
    const std::string prepared =
        "SELECT " + columns + " FROM " + table + " WHERE id > ? ORDER BY id";
    Statement statement = s.prepare(prepared);
    Rows text = s.query(once);
    Rows binary = statement.query(-1);
    auto t = text.begin();
    auto b = binary.begin();
    int64_t rows = 0;
    for (; t != text.end() && b != binary.end(); ++t, ++b, ++rows) {
      ASSERT_EQ(t->size(), b->size());
      for (int32_t i = 0; i < t->size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(rows) + ", column " + t->name(i));
        ASSERT_EQ(t->isNull(i), b->isNull(i));
        if (t->isNull(i)) continue;
        expectSame<int64_t>(*t, *b, i);
        expectSame<bool>(*t, *b, i);
        expectSame<std::string>(*t, *b, i);
        expectSame<std::vector<std::byte>>(*t, *b, i);
        const std::optional<double> x = read<double>(*t, i);
        const std::optional<double> y = read<double>(*b, i);
        ASSERT_EQ(x.has_value(), y.has_value());
        if (x) {
          EXPECT_EQ(std::memcmp(&*x, &*y, sizeof *x), 0) << *x << " against " << *y;
        }
        // The designed values: the same kind, text, number and bytes.
        const Ref<TDBType> tv = t->get<Ref<TDBType>>(i);
        const Ref<TDBType> bv = b->get<Ref<TDBType>>(i);
        ASSERT_EQ(tv->kind(), bv->kind());
        EXPECT_EQ(toUtf8(tv->getString()), toUtf8(bv->getString()));
        if (tv->kind() == DBTYPE_BLOB) {
          ASSERT_EQ(tv->size(), bv->size());
          EXPECT_EQ(std::memcmp(tv->getBlob(), bv->getBlob(), tv->size()), 0);
        } else if (tv->kind() != DBTYPE_STRING) {
          EXPECT_EQ(tv->getLong(), bv->getLong());
          const double dx = tv->getDouble();
          const double dy = bv->getDouble();
          EXPECT_EQ(std::memcmp(&dx, &dy, sizeof dx), 0) << dx << " against " << dy;
        }
      }
    }
    EXPECT_TRUE(t == text.end() && b == binary.end()) << "as many rows both ways";
    EXPECT_GT(rows, 0);
  }
};

// Every type that comes in binary form, at its edges, and NULL.
TEST_F(PgBinaryRows, EveryTypeReadsAsItsText) {
  run("CREATE TABLE v (id int8, i2 int2, i4 int4, i8 int8, o oid, f8 float8, bo bool, "
      "t text, vc varchar(20), bp char(5), nm name, by bytea)");
  run("INSERT INTO v VALUES "
      "(1, -32768, -2147483648, -9223372036854775808, 0, -1.5, false, '', '', '', '', ''), "
      "(2, 32767, 2147483647, 9223372036854775807, 4294967295, 1e300, true, "
      "'caf\u00e9 \U0001F600', 'x', 'ab', 'pg_class', '\\x00ff10'), "
      "(3, 0, 0, 0, 1, '-0', true, 'tab\tline\nend', 'v', 'abcde', 'n', "
      "decode(repeat('00ff7f80', 64), 'hex')), "
      "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  expectAlike("id, i2, i4, i8, o, f8, bo, t, vc, bp, nm, by", "v");
}

// Reals in the server's shortest text: fixed and e-notation at both thresholds, the
// specials, NaN however the server made it, and random bit patterns of every exponent.
TEST_F(PgBinaryRows, RealsReadAsTheirText) {
  run("CREATE TABLE r (id int8, x float8)");
  const double edges[] = {0.0001,
                          0.00001,
                          0.000123456789,
                          1e-5,
                          2.5e-5,
                          0.1,
                          1,
                          100,
                          123456789012345.0,
                          1234567890123456.0,
                          99999999999999.9,
                          999999999999999.0,
                          1e15,
                          1e16,
                          1.5e15,
                          1e21,
                          1e100,
                          5e-324,
                          2.2250738585072014e-308,
                          1.7976931348623157e308,
                          -0.0,
                          0.0,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  std::vector<double> values(std::begin(edges), std::end(edges));
  std::mt19937_64 random(27);
  for (int i = 0; i < 3000; ++i) {
    const uint64_t bits = random();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);  // NaNs with a sign and a payload among them
  }
  Session s(db);
  BulkWriter load = s.bulkInsert("r", {"id", "x"});
  for (std::size_t i = 0; i < values.size(); ++i)
    load.row(static_cast<int64_t>(i), values[i]);
  load.finish();
  // A NaN the server computes itself, its sign bit set on this machine.
  s.exec("INSERT INTO r SELECT 100000, 'Infinity'::float8 - 'Infinity'::float8");
  expectAlike("id, x", "r");
}

}  // namespace
}  // namespace dbframe::testing
