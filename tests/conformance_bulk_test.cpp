// Bulk inserts and batches, written once and run against every driver: every type in and
// back as one by one, all rows or none with the bad one named, names quoted, long values,
// and batches that do what the same loop does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "database/session.h"
#include "support/session_driver_test.h"

namespace dbframe::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

class BulkConformance : public SessionDriverTest {
 protected:
  // The column type of an instant: timestamptz where the engine has it.
  const char* instantType() const {
    return GetParam().engine == Engine::PostgreSQL ? "TIMESTAMPTZ" : "TEXT";
  }
};

// Text of every Unicode plane, and the bytes COPY's text form and SQL quoting give
// meaning to.
std::string everyPlane() {
  std::string out = "tab\there, new\nline, cr\rx, back\\slash \\N \\. end";
  for (const char32_t c :
       {U'A', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\U0002A6D6', U'\U0003134A', U'\U0004FFFD',
        U'\U0005FFFD', U'\U0006FFFD', U'\U0007FFFD', U'\U0008FFFD', U'\U0009FFFD', U'\U000AFFFD',
        U'\U000BFFFD', U'\U000CFFFD', U'\U000DFFFD', U'\U000E0001', U'\U000F0000', U'\U0010FFFD'}) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Rows written in bulk read back as the same rows written one by one: every type, NULLs,
// text of every plane with COPY's special bytes, bytes of every value, instants.
TEST_P(BulkConformance, BulkInsertWritesWhatExecWrites) {
  for (const char* table : {"bulk", "one"}) {
    s().exec(std::string("CREATE TABLE ") + table +
             " (k INTEGER, i BIGINT, d DOUBLE PRECISION, t TEXT, b " + GetParam().blobType +
             ", f BOOLEAN, at " + instantType() + ")");
  }
  std::string every;
  for (int c = 0; c < 256; ++c)
    every += static_cast<char>(c);
  const std::string text = everyPlane();
  const system_clock::time_point at =
      system_clock::time_point(std::chrono::seconds(951782400)) + microseconds(123456);
  struct Case {
    std::optional<int64_t> i;
    std::optional<double> d;
    std::optional<std::string> t;
    std::optional<std::string> b;
    std::optional<bool> f;
  };
  const std::vector<Case> cases = {
      {std::numeric_limits<int64_t>::max(), 1.7976931348623157e308, text, every, true},
      {std::numeric_limits<int64_t>::min(), -0.1, std::string(), std::string(), false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {0, 4.9406564584124654e-324, std::string("\\"), std::string(1, '\0'), true},
  };
  const auto bytes = [](const std::optional<std::string>& b) {
    return b ? std::optional<Bytes>(Bytes(b->data(), b->size())) : std::nullopt;
  };
  BulkWriter w = s().bulkInsert("bulk", {"k", "i", "d", "t", "b", "f", "at"});
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    w.row(static_cast<int>(k), c.i, c.d, c.t, bytes(c.b), c.f, at);
  }
  EXPECT_EQ(w.finish(), static_cast<int64_t>(cases.size()));
  Statement one =
      s().prepare("INSERT INTO one (k, i, d, t, b, f, at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    one.exec(static_cast<int>(k), c.i, c.d, c.t, bytes(c.b), c.f, at);
  }
  using Read = std::tuple<std::optional<int64_t>, std::optional<double>, std::optional<std::string>,
                          std::optional<std::vector<std::byte>>, std::optional<bool>,
                          system_clock::time_point>;
  const auto read = [&](const char* table) {
    std::vector<Read> out;
    for (const auto& r :
         s().query(std::string("SELECT i, d, t, b, f, at FROM ") + table + " ORDER BY k")
             .as<std::optional<int64_t>, std::optional<double>, std::optional<std::string>,
                 std::optional<std::vector<std::byte>>, std::optional<bool>,
                 system_clock::time_point>())
      out.push_back(r);
    return out;
  };
  const std::vector<Read> bulk = read("bulk");
  EXPECT_EQ(bulk, read("one"));
  ASSERT_EQ(bulk.size(), cases.size());
  EXPECT_EQ(std::get<2>(bulk[0]), text);
  EXPECT_EQ(std::get<3>(bulk[0])->size(), 256u);
  EXPECT_EQ(std::get<2>(bulk[1]), std::string());
  EXPECT_EQ(std::get<0>(bulk[2]), std::nullopt);
  EXPECT_EQ(std::get<5>(bulk[3]), at);
}

// Values of another type than their column's, and long values, in a load long enough to
// be sent in parts: every row arrives as the engine reads the value.
TEST_P(BulkConformance, BulkInsertTakesLongValuesAndMixedKinds) {
  // 10 MB values, but for the test MariaDB server, whose packets and redo log take a
  // fraction of that per row, and whose TEXT holds 64 KiB.
  const bool maria = GetParam().engine == Engine::MariaDB;
  const std::size_t longest = maria ? 512 * 1024 : 10 * 1024 * 1024;
  s().exec(std::string("CREATE TABLE m (k INTEGER, n BIGINT, t ") + (maria ? "LONGTEXT" : "TEXT") +
           ", b " + GetParam().blobType + ")");
  const std::string big(longest, 'x');
  std::string blob(longest, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 7);
  BulkWriter w = s().bulkInsert("m", {"k", "n", "t", "b"});
  const int rows = 5000;
  for (int k = 0; k < rows; ++k) {
    if (k == 2500) {
      // A number given as text, then a number into a text column.
      w.row(k, std::string("2500"), 2500, Bytes(blob.data(), blob.size()));
    } else if (k == 10) {
      w.row(k, k, big, Bytes(blob.data(), blob.size()));
    } else {
      w.row(k, k, "row " + std::to_string(k), Bytes("ab", 2));
    }
  }
  EXPECT_EQ(w.finish(), rows);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM m WHERE n = k"), rows);
  EXPECT_EQ(s().queryValue<std::string>("SELECT t FROM m WHERE k = 2500"), "2500");
  EXPECT_EQ(s().queryValue<std::string>("SELECT t FROM m WHERE k = 10"), big);
  EXPECT_EQ(s().queryValue<std::vector<std::byte>>("SELECT b FROM m WHERE k = 2500").size(),
            blob.size());
  Rows r = s().query("SELECT b FROM m WHERE k = 10");
  const Bytes b = r.begin()->get<Bytes>(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), blob);
}

// A bad row anywhere keeps nothing of the load, its error names the row, and the caller's
// transaction goes on; so does dropping a writer without finish().
TEST_P(BulkConformance, ABadRowKeepsNothingAndIsNamed) {
  s().exec("CREATE TABLE u (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  s().exec("CREATE TABLE kept (a INTEGER)");
  const int rows = 4000;
  struct Case {
    const char* what;
    int bad;  // the position of the bad row
  };
  for (const Case c :
       {Case{"null", 3}, Case{"duplicate", 3500}, Case{"null", 0}, Case{"duplicate", rows - 1}}) {
    for (const bool inside : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.bad) +
                   (inside ? " inside a transaction" : ""));
      const auto load = [&] {
        BulkWriter w = s().bulkInsert("u", {"id", "n"});
        for (int k = 0; k < rows; ++k) {
          const bool bad = k == c.bad;
          const int id = bad && std::string(c.what) == "duplicate" ? 0 : k;
          w.row(id, bad && std::string(c.what) == "null" ? std::optional<int>() : k);
        }
        w.finish();
      };
      try {
        if (inside) {
          s().transaction([&] {
            s().exec("INSERT INTO kept VALUES (1)");
            try {
              load();
            } catch (const Error& e) {
              // The caller's work is whole and its transaction usable.
              s().exec("INSERT INTO kept VALUES (2)");
              throw;
            }
          });
        } else {
          load();
        }
        ADD_FAILURE() << "the bad row went in";
      } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Row " + std::to_string(c.bad) + " of the bulk insert"),
                  std::string::npos)
            << what;
        EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT) << what;
        EXPECT_NE(e.code(), 0) << what;
      }
      EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM u"), 0);
      s().exec("DELETE FROM kept");
    }
  }
  {
    BulkWriter dropped = s().bulkInsert("u", {"id", "n"});
    dropped.row(1, 1).row(2, 2);
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM u"), 0);
  BulkWriter w = s().bulkInsert("u", {"id", "n"});
  EXPECT_THROW(w.row(1), Error);
  EXPECT_THROW(w.row(1, 2), Error);  // the writer is over after a throw
  EXPECT_THROW(w.finish(), Error);
  EXPECT_THROW(s().bulkInsert("no_such_table", {"a"}), Error);
  EXPECT_THROW(s().bulkInsert("u", {}), Error);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM u"), 0);
  // The session is whole afterwards.
  EXPECT_EQ(s().bulkInsert("u", {"id", "n"}).row(7, 7).finish(), 1);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT n FROM u"), 7);
}

// Names that need quoting are quoted, never pasted, and a schema names its table.
TEST_P(BulkConformance, BulkInsertQuotesEveryName) {
  // The names as the engine's SQL writes them, for the checks around the inserts.
  const std::string odd = db->quoteIdentifier("Odd \"Name\" ; --");
  const std::string mixed = db->quoteIdentifier("Mixed Case");
  s().exec("CREATE TABLE " + odd + " (" + db->quoteIdentifier("select") + " INTEGER, " + mixed +
           " TEXT, " + db->quoteIdentifier("a.b") + " TEXT)");
  BulkWriter w = s().bulkInsert("\"Odd \"\"Name\"\" ; --\"", {"select", "Mixed Case", "a.b"});
  EXPECT_EQ(w.row(1, "x", "y").finish(), 1);
  EXPECT_EQ(s().queryValue<std::string>("SELECT " + mixed + " FROM " + odd), "x");
  EXPECT_EQ(s().queryValue<std::string>("SELECT " + db->quoteIdentifier("a.b") + " FROM " + odd),
            "y");
  // The same table named unquoted (a quote inside a part is part of it) and in its schema.
  EXPECT_EQ(s().bulkInsert("Odd \"Name\" ; --", {"select"}).row(2).finish(), 1);
  const std::string schema = GetParam().engine == Engine::SQLite ? "main"
                             : GetParam().engine == Engine::MariaDB
                                 ? s().queryValue<std::string>("SELECT DATABASE()")
                                 : "public";
  EXPECT_EQ(s().bulkInsert(schema + ".\"Odd \"\"Name\"\" ; --\"", {"select"}).row(3).finish(), 1);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM " + odd), 3);
  for (const char* bad : {"", ".t", "t.", "\"open", "\"a\"b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(s().bulkInsert(bad, {"select"}), Error);
  }
  EXPECT_THROW(s().bulkInsert("\"Odd \"\"Name\"\" ; --\"", {""}), Error);
}

// A writer that outlives its session touches nothing of the next one: its end leaves a
// transaction begun there whole.
TEST_P(BulkConformance, AWriterOfAnEndedSessionLeavesTheNextAlone) {
  s().exec("CREATE TABLE w (a INTEGER)");
  for (const bool byHand : {true, false}) {
    SCOPED_TRACE(byHand ? "inside a transaction begun by hand" : "in a transaction of its own");
    if (byHand) {
      ASSERT_EQ(db->startTransaction(), 1) << message();
    }
    std::optional<BulkWriter> w(s().bulkInsert("w", {"a"}));
    // Enough rows that PostgreSQL's COPY is under way.
    for (int k = 0; k < 20000; ++k)
      w->row(1);
    db->close();
    ASSERT_EQ(db->open(Text(), Text()), 1) << message();
    // Nothing runs on the new session: nothing to cancel.
    EXPECT_EQ(db->cancel(), 0);
    ASSERT_EQ(db->startTransaction(), 1) << message();
    s().exec("INSERT INTO w VALUES (2)");
    EXPECT_THROW(w->row(3), Error);
    w.reset();
    EXPECT_EQ(db->commit(), 1) << message();
    EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM w WHERE a = 2"), 1);
    s().exec("DELETE FROM w");
  }
}

// The designed operation loads designed values the same way, all or none.
TEST_P(BulkConformance, TheConnectionLoadsRowsInBulk) {
  s().exec("CREATE TABLE c (id INTEGER PRIMARY KEY, t TEXT NOT NULL, r DOUBLE PRECISION)");
  std::vector<std::vector<Ref<TDBType>>> rows;
  for (int k = 0; k < 100; ++k) {
    rows.push_back({TDBLong::Set(k), TDBString::Set(u"n\u00E9 " + fromUtf8(std::to_string(k))),
                    k % 2 == 0 ? Ref<TDBType>(TDBDouble::Set(k * 0.5)) : nullptr});
  }
  ASSERT_EQ(db->bulkInsert(u"c", {u"id", u"t", u"r"}, rows), 1) << message();
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM c WHERE r IS NULL"), 50);
  EXPECT_EQ(s().queryValue<std::string>("SELECT t FROM c WHERE id = 99"), "n\xC3\xA9 99");
  for (int k = 0; k < 100; ++k)
    rows[static_cast<std::size_t>(k)][0] = TDBLong::Set(1000 + k);
  rows[60][1] = nullptr;
  EXPECT_EQ(db->bulkInsert("c", std::vector<std::string>{"id", "t", "r"}, rows), 0);
  EXPECT_EQ(db->hasError(), 1);
  EXPECT_NE(message().find("Row 60 of the bulk insert"), std::string::npos) << message();
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM c"), 100);
  rows[60].pop_back();
  EXPECT_EQ(db->bulkInsert(u"c", {u"id", u"t", u"r"}, rows), 0);
  EXPECT_NE(message().find("row 60 holds 2 values for 3 columns"), std::string::npos) << message();
}

// A batch changes what the same executions one by one change, and answers their total.
TEST_P(BulkConformance, ExecManyDoesWhatTheLoopDoes) {
  s().exec("CREATE TABLE bm (k INTEGER, t TEXT, b " + std::string(GetParam().blobType) + ")");
  s().exec("CREATE TABLE bl (k INTEGER, t TEXT, b " + std::string(GetParam().blobType) + ")");
  std::vector<std::tuple<int, std::string, std::optional<Bytes>>> rows;
  for (int k = 0; k < 1000; ++k) {
    rows.emplace_back(k, "row " + std::to_string(k),
                      k % 3 == 0 ? std::nullopt : std::optional<Bytes>(Bytes("\0x", 2)));
  }
  Statement many = s().prepare("INSERT INTO bm VALUES (?, ?, ?)");
  EXPECT_EQ(many.execMany(rows), 1000);
  Statement loop = s().prepare("INSERT INTO bl VALUES (?, ?, ?)");
  for (const auto& [k, t, b] : rows)
    loop.exec(k, t, b);
  const auto all = [&](const char* table) {
    std::vector<std::tuple<int64_t, std::string, std::optional<std::vector<std::byte>>>> out;
    for (const auto& r : s().query(std::string("SELECT k, t, b FROM ") + table + " ORDER BY k")
                             .as<int64_t, std::string, std::optional<std::vector<std::byte>>>())
      out.push_back(r);
    return out;
  };
  EXPECT_EQ(all("bm"), all("bl"));
  // Counts add up over statements that change several rows, or none.
  Statement update = s().prepare("UPDATE bm SET t = ? WHERE k % 10 = ?");
  EXPECT_EQ(
      update.execMany(std::vector<std::tuple<std::string, int>>{{"a", 1}, {"b", 2}, {"c", 11}}),
      200);
  EXPECT_EQ(update.execMany(std::vector<std::tuple<std::string, int>>{}), 0);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM bm WHERE t = 'a'"), 100);
  // The statement runs as before afterwards, and walks again.
  EXPECT_EQ(many.exec(5000, "last", std::nullopt), 1);
  Statement count = s().prepare("SELECT count(*) FROM bm WHERE k >= ?");
  EXPECT_EQ(count.query(999).begin()->get<int64_t>(0), 2);
}

// A failure at position k of n keeps nothing of the batch, names k, and leaves the
// caller's transaction (or a transaction begun by hand) going.
TEST_P(BulkConformance, ExecManyFailingAtKKeepsNothing) {
  s().exec("CREATE TABLE f (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  s().exec("CREATE TABLE kept (a INTEGER)");
  Statement insert = s().prepare("INSERT INTO f VALUES (?, ?)");
  const int n = 1200;
  for (const int k : {0, 7, 700, n - 1}) {
    for (int where = 0; where < 3; ++where) {
      SCOPED_TRACE("at " + std::to_string(k) + ", way " + std::to_string(where));
      std::vector<std::tuple<int, std::optional<int>>> rows;
      for (int i = 0; i < n; ++i)
        rows.emplace_back(i, i == k ? std::optional<int>() : i);
      const auto batch = [&] {
        try {
          insert.execMany(rows);
          ADD_FAILURE() << "the bad execution went in";
        } catch (const Error& e) {
          EXPECT_NE(std::string(e.what()).find("row " + std::to_string(k) + " of the batch"),
                    std::string::npos)
              << e.what();
          EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT) << e.what();
        }
      };
      if (where == 0) {
        batch();
      } else if (where == 1) {
        s().transaction([&] {
          s().exec("INSERT INTO kept VALUES (1)");
          batch();
          s().exec("INSERT INTO kept VALUES (2)");
        });
        EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM kept"), 2);
      } else {
        ASSERT_EQ(db->startTransaction(), 1) << message();
        s().exec("INSERT INTO kept VALUES (3)");
        batch();
        s().exec("INSERT INTO kept VALUES (4)");
        ASSERT_EQ(db->commit(), 1) << message();
        EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM kept WHERE a > 2"), 2);
      }
      EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM f"), 0);
      s().exec("DELETE FROM kept");
    }
  }
  // A value refused while binding names its position too.
  using Hours = std::chrono::time_point<system_clock, std::chrono::hours>;
  const std::vector<std::tuple<int, Hours>> late = {
      {1, Hours()}, {2, Hours(std::chrono::hours(24 * 365 * 9000))}};
  Statement at = s().prepare(std::string("INSERT INTO f VALUES (?, 1)"));
  EXPECT_EQ(at.execMany(std::vector<std::tuple<int>>{{1}, {2}}), 2);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM f"), 2);
  s().exec("CREATE TABLE ts (id INTEGER, at " + std::string(instantType()) + ")");
  try {
    s().prepare("INSERT INTO ts VALUES (?, ?)").execMany(late);
    ADD_FAILURE() << "a year past 9999 was bound";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("row 1 of the batch"), std::string::npos) << e.what();
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM ts"), 0);
}

INSTANTIATE_TEST_SUITE_P(Drivers, BulkConformance, kDrivers, driverName);

}  // namespace
}  // namespace dbframe::testing
