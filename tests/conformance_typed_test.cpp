// The typed interface's behaviours, written once and run against every driver: C++ values
// both ways, conversions that refuse rather than guess, binding checked before anything
// runs, walks that report a failing step, and transactions with savepoints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "database/session.h"
#include "support/session_driver_test.h"

namespace dbframe::testing {
namespace {

struct Money {
  int64_t cents;
};

}  // namespace
}  // namespace dbframe::testing

// A program's own type, through the same door as the built-in ones.
template <>
struct dbframe::Conversion<dbframe::testing::Money> {
  static dbframe::testing::Money read(const Cell& c) {
    return dbframe::testing::Money{c.get<int64_t>()};
  }
  static void bind(Param& p, const dbframe::testing::Money& m) { p.set(m.cents); }
};

namespace dbframe::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

class TypedConformance : public SessionDriverTest {
 protected:
  // The column type of an instant: timestamptz where the engine has it, a date-time (in
  // the session's zone, UTC) on MariaDB.
  const char* instantType() const {
    return GetParam().engine == Engine::PostgreSQL ? "TIMESTAMPTZ"
           : GetParam().engine == Engine::MariaDB  ? "DATETIME(6)"
                                                   : "TEXT";
  }

  // What reading sql's single value as T throws.
  template <class T, class... A>
  std::string refusal(const std::string& sql, const A&... args) {
    try {
      s().queryValue<T>(sql, args...);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
      EXPECT_EQ(e.code(), 0);
      return e.what();
    }
    ADD_FAILURE() << sql << " read without an error";
    return std::string();
  }
};

// Values of every built-in type go in through arguments and come back the same.
TEST_P(TypedConformance, EveryTypeComesBackAsItWent) {
  s().exec(std::string("CREATE TABLE v (i BIGINT, d DOUBLE PRECISION, s TEXT, b ") +
           GetParam().blobType + ", n INTEGER)");
  const std::string every = [] {
    std::string bytes;
    for (int c = 0; c < 256; ++c)
      bytes += static_cast<char>(c);
    return bytes;
  }();
  struct Case {
    int64_t i;
    double d;
    std::string s;
    std::string b;
  };
  const std::vector<Case> cases = {
      {std::numeric_limits<int64_t>::max(), 1.7976931348623157e308, "plain", every},
      {std::numeric_limits<int64_t>::min(), 4.9406564584124654e-324,
       "\xF0\x9F\x98\x80 caf\xC3\xA9 ' \" ? :x", std::string()},
      {0, -0.5, "", std::string(1, '\0')},
  };
  Statement insert = s().prepare("INSERT INTO v (i, d, s, b, n) VALUES (?, ?, ?, ?, ?)");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    EXPECT_EQ(insert.exec(c.i, c.d, c.s, Bytes(c.b.data(), c.b.size()), std::optional<int>()), 1);
  }
  std::size_t k = 0;
  for (const Row& row : s().query("SELECT i, d, s, b, n FROM v ORDER BY d DESC")) {
    SCOPED_TRACE(k);
    ASSERT_LT(k, cases.size());
    const Case& want = cases[k];
    EXPECT_EQ(row.get<int64_t>(0), want.i);
    EXPECT_EQ(row.get<double>("d"), want.d);
    EXPECT_EQ(row.get<std::string>(2), want.s);
    EXPECT_EQ(row.get<std::string_view>("s"), want.s);
    const Bytes b = row.get<Bytes>(3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), want.b);
    EXPECT_EQ(row.get<std::vector<std::byte>>(3).size(), want.b.size());
    EXPECT_FALSE(row.isNull(3));
    EXPECT_TRUE(row.isNull(4));
    EXPECT_EQ(row.get<std::optional<int32_t>>(4), std::nullopt);
    EXPECT_EQ(row.get<Text>(2), fromUtf8(want.s));
    ++k;
  }
  EXPECT_EQ(k, cases.size());
}

// Texts bound for rows walked later are copied, each where it stays put while the other
// positions are bound.
TEST_P(TypedConformance, ShortTextsBoundForAWalkStayWhole) {
  Rows rows = s().query("SELECT ?, ?, ?, ?, ?", "a", "bb", std::string("ccc"), "dddd", 5);
  const Row& row = *rows.begin();
  EXPECT_EQ(row.get<std::string>(0), "a");
  EXPECT_EQ(row.get<std::string>(1), "bb");
  EXPECT_EQ(row.get<std::string>(2), "ccc");
  EXPECT_EQ(row.get<std::string>(3), "dddd");
  EXPECT_EQ(row.get<int>(4), 5);
}

// Each type reads what it can hold exactly and refuses the rest with the column and what
// it held.
TEST_P(TypedConformance, ConversionsRefuseWhatTheTypeCannotHold) {
  s().exec("CREATE TABLE q (id INTEGER, big BIGINT, r DOUBLE PRECISION, t TEXT, n INTEGER)");
  s().exec("INSERT INTO q VALUES (1, 3000000000, 2.5, 'abc', NULL)");
  const std::string sel = "SELECT big, r, t, n FROM q";
  EXPECT_EQ(s().queryValue<int64_t>("SELECT big FROM q"), 3000000000);
  EXPECT_NE(refusal<int32_t>("SELECT big FROM q").find("column 0 (\"big\")"), std::string::npos);
  EXPECT_NE(refusal<int32_t>("SELECT big FROM q").find("3000000000"), std::string::npos);
  EXPECT_NE(refusal<uint16_t>("SELECT -1").find("out of range"), std::string::npos);
  EXPECT_NE(refusal<int64_t>("SELECT r FROM q").find("not a whole number"), std::string::npos);
  EXPECT_NE(refusal<double>("SELECT t FROM q").find("not a number"), std::string::npos);
  EXPECT_NE(refusal<int64_t>("SELECT n FROM q").find("NULL"), std::string::npos);
  EXPECT_NE(refusal<std::string>("SELECT n FROM q").find("std::optional"), std::string::npos);
  EXPECT_NE(refusal<bool>("SELECT 2").find("only 0 and 1"), std::string::npos);
  EXPECT_NE(refusal<float>("SELECT 1e300").find("out of range"), std::string::npos);
  EXPECT_NE(refusal<int64_t>("SELECT id FROM q WHERE id = 7").size(), 0u);
  // What converts exactly does.
  EXPECT_EQ(s().queryValue<int64_t>("SELECT 2.0"), 2);
  EXPECT_EQ(s().queryValue<double>("SELECT big FROM q"), 3e9);
  EXPECT_EQ(s().queryValue<double>("SELECT '2.25'"), 2.25);
  EXPECT_EQ(s().queryValue<int32_t>("SELECT '-42'"), -42);
  EXPECT_EQ(s().queryValue<std::string>("SELECT big FROM q"), "3000000000");
  EXPECT_EQ(s().queryValue<std::string>("SELECT r FROM q"), "2.5");
  EXPECT_EQ(s().queryValue<uint64_t>("SELECT big FROM q"), 3000000000u);
  EXPECT_EQ(s().queryValue<int8_t>("SELECT -128"), -128);
  EXPECT_TRUE(s().queryValue<bool>("SELECT 1"));
  EXPECT_FALSE(s().queryValue<bool>("SELECT 1 = 2"));
  EXPECT_EQ(s().queryValue<std::optional<int64_t>>("SELECT n FROM q"), std::nullopt);
  EXPECT_EQ(s().queryValue<std::string>("SELECT ''"), "");
  EXPECT_EQ(s().queryValue<std::string>("SELECT ?", ""), "");
  {
    Rows rows = s().query("SELECT n, t FROM q");
    const Row& row = *rows.begin();
    EXPECT_FALSE(row.get<Ref<TDBType>>(0));
    EXPECT_EQ(row.get<Ref<TDBType>>(1)->getString(), u"abc");
    // Text reads as its bytes.
    const Bytes b = row.get<Bytes>(1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "abc");
    try {
      row.get<int64_t>(2);
      ADD_FAILURE() << "read a column that is not there";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("no column 2"), std::string::npos) << e.what();
    }
  }
  s().exec(std::string("CREATE TABLE bl (b ") + GetParam().blobType + ")");
  s().exec("INSERT INTO bl VALUES (?)", Bytes("xy", 2));
  EXPECT_NE(refusal<std::string>("SELECT b FROM bl").find("blob"), std::string::npos);
  EXPECT_THROW(s().queryValue<int64_t>("SELECT id FROM q WHERE id = 7"), Error);
}

// Sums and averages: an exact integer where the engine answers a numeric, a double always;
// the same values from every engine.
TEST_P(TypedConformance, AggregatesReadTheSameOnEveryEngine) {
  s().exec("CREATE TABLE a (n BIGINT)");
  Statement add = s().prepare("INSERT INTO a VALUES (?)");
  for (const int64_t n : {int64_t{4000000000000000000}, int64_t{4000000000000000000}, int64_t{-1}})
    add.exec(n);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT sum(n) - 4000000000000000000 FROM a"),
            3999999999999999999);
  EXPECT_EQ(s().queryValue<double>("SELECT avg(n) FROM a WHERE n < 0"), -1.0);
  EXPECT_EQ(s().queryValue<double>("SELECT avg(n) FROM (SELECT 1 AS n UNION ALL SELECT 2) x"), 1.5);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM a"), 3);
  if (GetParam().engine == Engine::PostgreSQL) {
    EXPECT_EQ(s().queryValue<std::string>("SELECT 12.50::numeric"), "12.50");
    EXPECT_EQ(s().queryValue<double>("SELECT 12.50::numeric"), 12.5);
    EXPECT_EQ(s().queryValue<int64_t>("SELECT 12.000::numeric"), 12);
    EXPECT_EQ(s().queryValue<uint64_t>("SELECT 18446744073709551615::numeric"),
              std::numeric_limits<uint64_t>::max());
    EXPECT_NE(refusal<int64_t>("SELECT 12.50::numeric").find("not a whole number"),
              std::string::npos);
    EXPECT_NE(refusal<int64_t>("SELECT 18446744073709551615::numeric").find("out of range"),
              std::string::npos);
    EXPECT_TRUE(s().queryValue<bool>("SELECT true"));
    EXPECT_EQ(s().queryValue<std::string>("SELECT true"), "t");
  }
}

// An instant goes in as UTC and comes back the same whatever the local zone, to the
// microsecond; a finer part is cut toward the past.
TEST_P(TypedConformance, InstantsComeBackTheSameInEveryZone) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved != nullptr ? saved : "";
  s().exec(std::string("CREATE TABLE i (k INTEGER, at ") + instantType() + ")");
  const system_clock::time_point leap = system_clock::time_point(std::chrono::seconds(951782400)) +
                                        microseconds(123456);  // 2000-02-29
  const system_clock::time_point old = system_clock::time_point(std::chrono::seconds(-1));
  int k = 0;
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    for (const system_clock::time_point t : {leap, old}) {
      ++k;
      s().exec("INSERT INTO i VALUES (?, ?)", k, t + std::chrono::nanoseconds(999));
      EXPECT_EQ(s().queryValue<system_clock::time_point>("SELECT at FROM i WHERE k = ?", k), t);
    }
    const std::string text = s().queryValue<std::string>("SELECT at FROM i WHERE k = ?", k - 1);
    EXPECT_EQ(text.substr(0, 26), "2000-02-29 00:00:00.123456");
    EXPECT_EQ(s().queryValue<system_clock::time_point>("SELECT ?", "1969-12-31T23:59:59Z"), old);
    EXPECT_EQ(
        s().queryValue<system_clock::time_point>("SELECT ?", "2000-02-29 05:30:00.123456+05:30"),
        leap);
    using Seconds = std::chrono::time_point<system_clock, std::chrono::seconds>;
    EXPECT_EQ(s().queryValue<Seconds>("SELECT at FROM i WHERE k = ?", k - 1),
              std::chrono::floor<std::chrono::seconds>(leap));
  }
  EXPECT_NE(refusal<system_clock::time_point>("SELECT 'yesterday'").find("not a date-time"),
            std::string::npos);
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Parameters by name, as the designed named-parameter rules find them.
TEST_P(TypedConformance, NamedParametersBind) {
  Statement st = s().prepare("SELECT :a + 1, :b, :a * 2");
  EXPECT_EQ(st.parameterCount(), 2);
  st.bind("a", 20).bind(":b", "x");
  for (const auto [plus, b, twice] : st.query().as<int64_t, std::string, int64_t>()) {
    EXPECT_EQ(plus, 21);
    EXPECT_EQ(b, "x");
    EXPECT_EQ(twice, 40);
  }
  EXPECT_THROW(st.bind("c", 1), Error);
  EXPECT_THROW(st.bind(2, 1), Error);
  // A binding serves one run: the next must bind again.
  EXPECT_THROW(st.query(), Error);
  EXPECT_EQ(st.bind(0, 1).bind(1, "y").query().begin()->get<std::string>(1), "y");
}

// Rows keep their statement: its last copy may go, by destruction or by assignment over it,
// while they are walked, and the rows of a statement moved from a Rows to another stay
// whole; each Rows lets go once.
TEST_P(TypedConformance, RowsOutliveTheStatementsTheyCameFrom) {
  s().exec("CREATE TABLE k (a INTEGER)");
  s().exec("INSERT INTO k VALUES (1), (2), (3)");
  const std::string sql = "SELECT a FROM k WHERE a >= ? ORDER BY a";
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    std::optional<Rows> kept;
    {
      Statement st = s().prepare(sql);
      // Prepared before the walk: a streaming connection takes no statement during one.
      Statement other = s().prepare(sql);
      Statement copy = st;
      kept.emplace(copy.query(2));
      if (way > 0) st = other;
      if (way == 1) copy = other;
      if (way == 2) copy = std::move(other);
    }
    Rows moved = std::move(*kept);
    kept.reset();
    std::vector<int64_t> got;
    for (const Row& row : moved)
      got.push_back(row.get<int64_t>(0));
    EXPECT_EQ(got, (std::vector<int64_t>{2, 3}));
  }
}

// The argument count is checked before anything runs.
TEST_P(TypedConformance, AWrongArgumentCountRunsNothing) {
  s().exec("CREATE TABLE c (a INTEGER, b INTEGER)");
  for (int args = 0; args < 4; ++args) {
    if (args == 2) continue;
    SCOPED_TRACE(args);
    try {
      if (args == 0) s().exec("INSERT INTO c VALUES (?, ?)");
      if (args == 1) s().exec("INSERT INTO c VALUES (?, ?)", 1);
      if (args == 3) s().exec("INSERT INTO c VALUES (?, ?)", 1, 2, 3);
      ADD_FAILURE() << "ran with " << args << " arguments";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
    }
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM c"), 0);
  EXPECT_EQ(s().exec("INSERT INTO c VALUES (?, ?)", 1, nullptr), 1);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM c WHERE b IS NULL"), 1);
}

// A text holding a second statement is refused by exec, query and prepare; script runs it.
TEST_P(TypedConformance, ASecondStatementIsRefused) {
  s().exec("CREATE TABLE m (a INTEGER)");
  const std::string two = "INSERT INTO m VALUES (1); INSERT INTO m VALUES (2)";
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    try {
      if (way == 0) s().exec(two);
      if (way == 1) s().query(two);
      if (way == 2) s().prepare(two);
      ADD_FAILURE() << "a second statement was taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("script"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM m"), 0);
  EXPECT_EQ(s().exec("INSERT INTO m VALUES (1); -- done\n"), 1);
  s().script(two);
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM m"), 3);
}

// SQL text that is not UTF-8 fares through every typed way in as through the designed
// executeQuery's UTF-8 form: refused where the engine takes only UTF-8, else run as its
// codec reads it.
TEST_P(TypedConformance, SqlTextThatIsNotUtf8FaresAsDesignedInputDoes) {
  struct Case {
    const char* value;
    bool wellFormed;
  };
  const Case cases[] = {
      {"caf\xC3", false},       // cut short
      {"a\xFF", false},         // never a lead byte
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // a surrogate
      {"caf\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    const std::string sql =
        std::string("SELECT '") + c.value + "' FROM (SELECT 1 AS n) z WHERE z.n = 1";
    SCOPED_TRACE(sql);
    const std::string withArg = sql.substr(0, sql.size() - 1) + "?";
    // The designed outcome of a text, bound to 1 where it takes a parameter.
    struct Outcome {
      bool refused;
      std::string why, value;
    };
    const auto designed = [&](const std::string& text) {
      Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
      bool ran = q->prepare(std::string_view(text)) == 1;
      if (ran && text.back() == '?') q->setLong(0, 1);
      ran = ran && q->execute(Text()) == 1;
      if (!ran) return Outcome{true, Error::recordedOn(*db).what(), ""};
      EXPECT_EQ(q->nextRow(), 1);
      return Outcome{false, "", q->getUtf8(0)};
    };
    const Outcome plain = designed(sql);
    const Outcome bound = designed(withArg);
    if (GetParam().engine != Engine::SQLite) {
      EXPECT_EQ(plain.refused, !c.wellFormed);
    }
    const std::function<std::string()> ways[] = {
        [&] { return std::to_string(s().exec(sql)); },
        [&] { return s().queryValue<std::string>(sql); },
        [&] { return s().queryValue<std::string>(withArg, 1); },
        [&] { return s().prepare(withArg).query(1).begin()->get<std::string>(0); },
    };
    for (std::size_t way = 0; way < std::size(ways); ++way) {
      SCOPED_TRACE(way);
      const Outcome& want = way < 2 ? plain : bound;
      try {
        const std::string got = ways[way]();
        EXPECT_FALSE(want.refused) << "taken: " << got;
        if (way > 0) {
          EXPECT_EQ(got, want.value);
        }
      } catch (const Error& e) {
        EXPECT_TRUE(want.refused) << e.what();
        EXPECT_EQ(std::string(e.what()), want.why);
        EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
        if (GetParam().engine != Engine::SQLite) {
          EXPECT_EQ(e.sqlState(), "22021");
        }
      }
    }
  }
}

// A program's own type reads and binds through Conversion.
TEST_P(TypedConformance, AnOwnTypeGoesThroughConversion) {
  s().exec("CREATE TABLE p (price BIGINT)");
  s().exec("INSERT INTO p VALUES (?)", Money{1999});
  EXPECT_EQ(s().queryValue<Money>("SELECT price FROM p").cents, 1999);
  EXPECT_EQ(s().queryValue<std::optional<Money>>("SELECT NULL"), std::nullopt);
}

// A step that fails half-way throws from the iterator, after the rows before it; the
// connection runs the next statement.
TEST_P(TypedConformance, AStepFailingHalfWayThrowsFromTheWalk) {
  const std::string failing = GetParam().engine == Engine::PostgreSQL
                                  ? "1 / (n - 500)"
                                  : "CASE WHEN n = 500 THEN abs(-9223372036854775807 - 1) END";
  int64_t seen = 0;
  try {
    for (const Row& row :
         s().query("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                   "WHERE n < 1000) SELECT n, " +
                   failing + " FROM c")) {
      seen = row.get<int64_t>(0);
    }
    ADD_FAILURE() << "the walk ended without the failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
    EXPECT_NE(e.code(), 0);
  }
  // A buffered result fails as a whole; a stream and SQLite hand out the rows before it.
  if (GetParam().engine == Engine::SQLite || std::string(GetParam().options) == "fetch=stream") {
    EXPECT_EQ(seen, 499);
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT 7"), 7);
}

// The designed query beneath a walk reads the same row.
TEST_P(TypedConformance, TheDesignedQueryReadsTheSameRow) {
  s().exec("CREATE TABLE d (a INTEGER, t TEXT)");
  s().exec("INSERT INTO d VALUES (1, 'one'), (2, 'two')");
  Rows rows = s().query("SELECT a, t FROM d ORDER BY a");
  int64_t n = 0;
  for (const Row& row : rows) {
    ++n;
    EXPECT_EQ(row.get<int64_t>(0), n);
    EXPECT_EQ(rows.databaseQuery()->value(0)->getLong(), n);
    EXPECT_EQ(toUtf8(rows.databaseQuery()->rowRecord()->getString(1)), row.get<std::string>(1));
    EXPECT_EQ(row.name(1), "t");
    EXPECT_EQ(row.size(), 2);
  }
  EXPECT_EQ(n, 2);
}

// Commit on return, roll back and rethrow on a throw, savepoints inside, and nothing left
// open or busy afterwards.
TEST_P(TypedConformance, TransactionsCommitRollBackAndNest) {
  s().exec("CREATE TABLE x (a INTEGER NOT NULL)");
  EXPECT_EQ(s().transaction([](Session& t) { return t.exec("INSERT INTO x VALUES (1)"); }), 1);
  EXPECT_THROW(s().transaction([&] {
    s().exec("INSERT INTO x VALUES (2)");
    throw std::runtime_error("changed my mind");
  }),
               std::runtime_error);
  EXPECT_THROW(s().transaction([&] {
    s().exec("INSERT INTO x VALUES (3)");
    s().exec("INSERT INTO no_such_table VALUES (3)");
  }),
               Error);
  s().transaction([&] {
    s().exec("INSERT INTO x VALUES (4)");
    try {
      s().transaction([&] {
        s().exec("INSERT INTO x VALUES (5)");
        s().exec("INSERT INTO x VALUES (NULL)");
      });
    } catch (const Error&) {
      // Back to the savepoint: the outer work goes on.
    }
    s().exec("INSERT INTO x VALUES (6)");
  });
  std::vector<int64_t> kept;
  for (auto [a] : s().query("SELECT a FROM x ORDER BY a").as<int64_t>())
    kept.push_back(a);
  EXPECT_EQ(kept, (std::vector<int64_t>{1, 4, 6}));
  EXPECT_THROW(s().transaction([] {}, 0), Error);
  // No transaction is left open and no statement busy: the schema can change.
  s().exec("DROP TABLE x");
  if (GetParam().schemaInTransactions) {
    s().transaction([&] { s().exec("CREATE TABLE y (a INTEGER)"); });
  } else {
    try {
      s().transaction([&] { s().exec("CREATE TABLE y (a INTEGER)"); });
      ADD_FAILURE() << "a schema change ran inside a transaction it would have committed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_TRANSACTION) << e.what();
    }
    s().exec("CREATE TABLE y (a INTEGER)");
  }
  EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM y"), 0);
}

// A failure the engine reports carries its kind, code and state.
TEST_P(TypedConformance, EngineFailuresCarryTheirCodes) {
  s().exec("CREATE TABLE u (a INTEGER PRIMARY KEY)");
  s().exec("INSERT INTO u VALUES (1)");
  try {
    s().exec("INSERT INTO u VALUES (?)", 1);
    ADD_FAILURE() << "a duplicate key went in";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT);
    EXPECT_NE(e.code(), 0);
    EXPECT_EQ(e.sqlState(), GetParam().uniqueState);
    EXPECT_FALSE(e.retryable());
    const std::string what = e.what();
    EXPECT_EQ(what.find(" (" + std::to_string(e.code()) + ") "), std::string::npos) << what;
  }
  EXPECT_EQ(s().exec("UPDATE u SET a = 2 WHERE a = 1"), 1);
  EXPECT_EQ(s().exec("UPDATE u SET a = 3 WHERE a = 1"), 0);
  EXPECT_EQ(s().exec("SELECT a FROM u"), 0);
  EXPECT_EQ(s().exec("CREATE TABLE u2 (a INTEGER)"), 0);
  EXPECT_EQ(s().driver(), typeName(GetParam()));
}

TEST_P(TypedConformance, OpenTakesTheUrl) {
  Session other = Session::open(url_);
  EXPECT_EQ(other.queryValue<int64_t>("SELECT 40 + 2"), 42);
  try {
    Session::open(url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "no_such_option=1");
    ADD_FAILURE() << "opened with an unknown option";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION);
  }
}

// A statement past its limit throws as the designed interface records it, and is not
// worth running again: a transaction with attempts left runs its body once.
TEST_P(TypedConformance, AStatementPastItsLimitThrowsAndIsNotRetried) {
  const std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  Session timed = Session::open(url_ + sep + "statement_timeout=100");
  const std::string slow = longStatement(GetParam());
  int runs = 0;
  try {
    timed.transaction(
        [&] {
          ++runs;
          timed.exec(slow);
        },
        3);
    ADD_FAILURE() << "the statement was not stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT) << e.what();
    EXPECT_FALSE(e.retryable());
    if (GetParam().engine == Engine::PostgreSQL) {
      EXPECT_EQ(e.sqlState(), "57014");
    } else if (GetParam().engine == Engine::MariaDB) {
      EXPECT_EQ(e.sqlState(), "70100");
    } else {
      EXPECT_EQ(e.code(), 9);
    }
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(timed.queryValue<int64_t>("SELECT 1"), 1);
}

// A pool opens connections as they are needed and takes each back when the last copy of
// its session, and the last Statement and Rows made from it, go; the longest idle goes
// out first.
TEST_P(TypedConformance, APoolLendsSessionsAndTakesThemBack) {
  PoolOptions o;
  o.size = 2;
  Pool pool(url_, o);
  const auto stats = [&pool] {
    const PoolStats s = pool.stats();
    return std::vector<int32_t>{s.open, s.idle, s.leased, s.waiting};
  };
  EXPECT_EQ(stats(), (std::vector<int32_t>{0, 0, 0, 0}));
  std::optional<Session> a(pool.acquire());
  // By its control block, not its address: a new connection may be made where one was.
  const std::weak_ptr<TDBConnection> first = a->connection();
  a->exec("CREATE TABLE pooled (n INTEGER)");
  a->exec("INSERT INTO pooled VALUES (1), (2)");
  std::optional<Session> copy(*a);
  std::optional<Statement> statement(a->prepare("SELECT n FROM pooled ORDER BY n"));
  std::optional<Rows> rows(statement->query());
  EXPECT_EQ(rows->begin()->get<int64_t>(0), 1);  // left in the middle of the walk
  a.reset();
  copy.reset();
  EXPECT_EQ(stats(), (std::vector<int32_t>{1, 0, 1, 0}));
  statement.reset();
  EXPECT_EQ(stats(), (std::vector<int32_t>{1, 0, 1, 0}));
  rows.reset();
  EXPECT_EQ(stats(), (std::vector<int32_t>{1, 1, 0, 0}));

  Session b = pool.acquire();
  EXPECT_EQ(b.connection(), first.lock());
  Session c = pool.acquire();
  EXPECT_NE(c.connection(), first.lock());
  EXPECT_EQ(stats(), (std::vector<int32_t>{2, 0, 2, 0}));
  // The walk left half-way holds nothing: another connection writes at once.
  EXPECT_EQ(c.exec("INSERT INTO pooled VALUES (3)"), 1);
  EXPECT_EQ(b.queryValue<int64_t>("SELECT count(*) FROM pooled"), 3);
}

// Whatever a lease left behind (a transaction open, one a failure aborted, an error
// recorded) the next lease of the same connection finds nothing of it: the work undone,
// no transaction open, no error, and no lock that another connection would wait for.
TEST_P(TypedConformance, ALeaseLeavesNothingBehind) {
  s().exec("CREATE TABLE ledger (n INTEGER NOT NULL)");
  struct Case {
    const char* what;
    std::function<void(Session&)> leave;
    int64_t kept;  // rows of ledger afterwards
  };
  const std::vector<Case> cases = {
      {"a transaction open",
       [](Session& t) {
         t.exec("BEGIN");
         t.exec("INSERT INTO ledger VALUES (1)");
       },
       0},
      {"a transaction a failure aborted",
       [](Session& t) {
         t.exec("BEGIN");
         t.exec("INSERT INTO ledger VALUES (1)");
         EXPECT_THROW(t.exec("INSERT INTO ledger VALUES (NULL)"), Error);
       },
       0},
      {"an error recorded",
       [](Session& t) {
         t.exec("INSERT INTO ledger VALUES (1)");
         EXPECT_THROW(t.exec("INSERT INTO no_such_table VALUES (1)"), Error);
       },
       1},
  };
  PoolOptions o;
  o.size = 1;
  Pool pool(url_, o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s().exec("DELETE FROM ledger");
    std::weak_ptr<TDBConnection> used;
    {
      Session t = pool.acquire();
      used = t.connection();
      c.leave(t);
    }
    Session next = pool.acquire();
    EXPECT_EQ(next.connection(), used.lock());
    EXPECT_EQ(next.connection()->hasError(), 0);
    EXPECT_EQ(next.queryValue<int64_t>("SELECT count(*) FROM ledger"), c.kept);
    // A transaction begins: none was left open.
    next.transaction([&] { next.exec("INSERT INTO ledger VALUES (2)"); });
    // Nothing held: the session outside the pool writes without waiting.
    EXPECT_EQ(s().exec("INSERT INTO ledger VALUES (3)"), 1);
    EXPECT_EQ(s().queryValue<int64_t>("SELECT count(*) FROM ledger"), c.kept + 2);
  }
}

// A connection that its lease closed, or kept past the session (connection()), is not
// lent again: the one kept stays its holder's, open, and the pool opens another.
TEST_P(TypedConformance, APoolLendsNoConnectionClosedOrKept) {
  PoolOptions o;
  o.size = 1;
  Pool pool(url_, o);
  {
    Session t = pool.acquire();
    t.connection()->close();
  }
  EXPECT_EQ(pool.stats().open, 0);
  Ref<TDBConnection> kept;
  {
    Session t = pool.acquire();
    kept = t.connection();
  }
  EXPECT_EQ(pool.stats().open, 0);
  EXPECT_EQ(Session(kept).queryValue<int64_t>("SELECT 1"), 1);
  Session next = pool.acquire();
  EXPECT_NE(next.connection(), kept);
  EXPECT_EQ(next.queryValue<int64_t>("SELECT 2"), 2);
}

// Destroying or closing the pool leaves its leases valid; each connection closes when it
// comes back, and the closed pool lends nothing more.
TEST_P(TypedConformance, APoolClosedLeavesItsLeasesValid) {
  auto pool = std::make_unique<Pool>(url_);
  std::optional<Session> t(pool->acquire());
  const std::weak_ptr<TDBConnection> conn = t->connection();
  pool.reset();
  EXPECT_EQ(t->queryValue<int64_t>("SELECT 3"), 3);
  t.reset();
  EXPECT_TRUE(conn.expired());

  Pool closing(url_);
  Session u = closing.acquire();
  closing.close();
  try {
    closing.acquire();
    ADD_FAILURE() << "lent by a closed pool";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION);
    EXPECT_FALSE(e.retryable());
  }
  EXPECT_EQ(u.queryValue<int64_t>("SELECT 4"), 4);
  EXPECT_EQ(closing.stats().leased, 1);
}

INSTANTIATE_TEST_SUITE_P(Drivers, TypedConformance, kDrivers, driverName);

}  // namespace
}  // namespace dbframe::testing
