// The MariaDB driver against a real server: values exact both ways and the same by either
// protocol, errors with their numbers, states and kinds, transactions and what commits
// them implicitly, lost sessions, deadlocks, schema, scripts and options.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/session.h"
#include "dbmariadb/dbmariadb.h"
#include "support/mariadb_server.h"

namespace dbframe::testing {
namespace {

// The tests below share the fixture's session, db, and drive it through run(), which takes db
// unless another session is named, and number(), which reads one integer; message() and state()
// are what they compare after a failure on db. Where a test needs a second party, to kill a
// session, hold a lock or look on from outside a transaction, it opens one with other(), which
// also takes the options under test.
class MariaDBTest : public MyTest {};

// A value as one line: its kind, then its text or, for a blob, its bytes in hex; "null" for
// SQL NULL.
std::string shown(const Ref<TDatabaseQuery>& q, int32_t column) {
  const Ref<TDBType> v = q->value(column);
  // NULL is asked about before the pointer is looked at, so an SQL NULL reads "null" whatever
  // value() handed back, and "none" is left for a column that is not NULL and still has no value.
  if (q->isNull(column) == 1) return "null";
  if (!v) return "none";
  std::string out = std::to_string(v->kind()) + ":";
  if (v->kind() == DBTYPE_BLOB) {
    static const char kHex[] = "0123456789abcdef";
    // The bytes must be unsigned: with a signed char 0xFF would shift to a negative index into
    // kHex. As it is, 0x0A gives kHex[0] and kHex[10], "0a".
    const auto* bytes = static_cast<const unsigned char*>(v->getBlob());
    for (int32_t i = 0; i < v->size(); ++i) {
      out += kHex[bytes[i] >> 4];
      out += kHex[bytes[i] & 15];
    }
    return out;
  }
  // Six decimals are enough here: the FLOAT nearest to 0.1 prints as "0.100000", its rounding
  // error out of sight.
  if (v->kind() == DBTYPE_FLOAT) return out + std::to_string(v->getFloat());
  if (v->kind() == DBTYPE_DOUBLE) {
    char buffer[40];
    // Seventeen significant digits tell any two doubles apart, so a value that lost its last bit
    // on the way shows: -0.1 prints as -0.10000000000000001. The longest such text, with sign,
    // point and a three-digit exponent, fits well within the 40 characters.
    std::snprintf(buffer, sizeof buffer, "%.17g", v->getDouble());
    return out + buffer;
  }
  // Both widths are read as a long; the kind in front still tells them apart, as in "2:2155" and
  // "5:4294967295".
  if (v->kind() == DBTYPE_INT || v->kind() == DBTYPE_LONG) {
    return out + std::to_string(v->getLong());
  }
  return out + toUtf8(v->getString());
}

// Three rows are read as plain text SQL and turned into strings by shown(). The first row is
// checked against literals, the other two at their telling columns, and then the whole set must
// come out equal from a prepared statement, so any difference between the protocols shows as a
// different string.
TEST_F(MariaDBTest, ValuesReadTheSameByEitherProtocol) {
  run("CREATE TABLE v (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, "
      "mi MEDIUMINT, i INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED, "
      "de DECIMAL(30,10), f FLOAT, d DOUBLE, dt DATE, ts DATETIME(6), tz TIMESTAMP(6) NULL, "
      "tm TIME(6), y YEAR, b BIT(64), c CHAR(5), vc VARCHAR(300), tx TEXT, bl BLOB, "
      "bn BINARY(3), vb VARBINARY(10), j JSON, e ENUM('a','b'), st SET('x','y'))");
  // Mostly the edges of each type: the lowest signed and highest unsigned integers, a DECIMAL too
  // long for a double, the last moment of a 32-bit TIMESTAMP and the lowest TIME. The BIT(64)
  // value has its first and last bits set, 2^63 + 1, which no signed 64-bit integer holds.
  run("INSERT INTO v VALUES (1, -128, 255, -32768, -8388608, -2147483648, 4294967295, "
      "-9223372036854775808, 18446744073709551615, -12345678901234567890.0123456789, 0.1, "
      "-0.1, '2024-02-29', '2024-02-29 10:34:56.000001', '2038-01-19 03:14:07.999999', "
      "'-838:59:59.000000', 2155, "
      "b'1000000000000000000000000000000000000000000000000000000000000001',"
      " 'ab', REPEAT('x', 300), 'caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC', X'00FF0A', X'0102', "
      "X'', "
      "'{\"k\": [1, 2]}', 'b', 'x,y')");
  // Columns left out are NULL, beside an empty CHAR and an empty BLOB, so the row shows NULL and
  // empty kept apart. Its TIME is over 24 hours, which a time of day could not hold.
  run("INSERT INTO v (id, tm, dt, ts, c, bl) VALUES (2, '100:00:00', '1000-01-01', "
      "'9999-12-31 23:59:59.999999', '', '')");
  // The largest signed 64-bit value in the unsigned column: the last one that still reads as a
  // long.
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
  // In column order, so an index below counts from id at 0: 8 is bu, 15 is tm, 17 is the BIT, 21
  // is bl. An unsigned value above 9223372036854775807 comes as text (kind 1) rather than wrapping
  // to a negative long, and BINARY(3) pads X'0102' to 010200.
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
  // TIME(6) gives its six decimals even when none were written.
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
  // The LIMIT is there to give the statement a parameter; 10 is more than the three rows, so it
  // cuts nothing.
  ASSERT_EQ(p->prepare(fromUtf8(select + " LIMIT ?")), 1) << message();
  p->setInt(0, 10);
  ASSERT_EQ(p->execute(Text()), 1) << message();
  std::vector<std::vector<std::string>> binary;
  while (p->nextRow() == 1) {
    binary.emplace_back();
    for (int32_t c = 0; c < p->rowRecord()->count(); ++c)
      binary.back().push_back(shown(p, c));
  }
  // Compares the number of rows, the number of columns in each and every text, kinds included.
  EXPECT_EQ(binary, plain);
  // The field kinds follow the column types.
  const std::vector<int32_t> kinds = {
      DBTYPE_INT,    DBTYPE_INT,      DBTYPE_INT,      DBTYPE_INT,    DBTYPE_INT,   DBTYPE_INT,
      DBTYPE_LONG,   DBTYPE_LONG,     DBTYPE_LONG,     DBTYPE_STRING, DBTYPE_FLOAT, DBTYPE_DOUBLE,
      DBTYPE_DATE,   DBTYPE_DATETIME, DBTYPE_DATETIME, DBTYPE_TIME,   DBTYPE_INT,   DBTYPE_LONG,
      DBTYPE_STRING, DBTYPE_STRING,   DBTYPE_STRING,   DBTYPE_BLOB,   DBTYPE_BLOB,  DBTYPE_BLOB,
      DBTYPE_STRING, DBTYPE_STRING,   DBTYPE_STRING};
  // A field's kind belongs to the column and need not be that of a value in it: bu is DBTYPE_LONG
  // here although its first value came as text, and the date and time columns have kinds of their
  // own while their values read as text.
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    EXPECT_EQ(p->rowRecord()->getField(static_cast<int32_t>(c))->fType, kinds[c]) << c;
  }
}

// Values are bound, then checked twice: by the server in a WHERE clause and by reading them back.
// Reading back alone could miss an error made the same way in both directions.
TEST_F(MariaDBTest, BoundValuesArriveExactly) {
  run("CREATE TABLE b (id INT PRIMARY KEY, l BIGINT, u BIGINT UNSIGNED, d DOUBLE, f FLOAT, "
      "t TEXT, n TEXT, bl BLOB, ts TIMESTAMP(6) NULL, dt DATETIME(6))");
  // Every byte value once, 0 to 255. The NUL comes first, so a blob handled as a C string would
  // arrive empty, and the quote and backslash would show any escaping left in.
  std::string bytes;
  for (int c = 0; c < 256; ++c)
    bytes += static_cast<char>(c);
  // One character of each plane's edge, and the ones UTF-8 and UTF-16 find hardest.
  const std::string planes =
      "\x01 \x7F \xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBD \xF0\x90\x80\x80 "
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF";
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare("INSERT INTO b VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?)"), 1) << message();
  // Parameters count from 0 and id is a literal, so parameter 0 goes to the second column, l.
  insert->setLong(0, std::numeric_limits<int64_t>::min());
  // 2^64 - 1 does not fit the signed long that setLong takes, so it is bound as text for the
  // server to convert.
  insert->setString(1, u"18446744073709551615");
  // The smallest double above zero. Flushed to zero or cut to fewer digits on the way it would be
  // lost, which the server's d > 0 and the exact comparison below both look for.
  insert->setDouble(2, 4.9406564584124654e-324);
  insert->setFloat(3, 0.1f);
  insert->setUtf8(4, planes);
  insert->setUtf8(5, "");
  insert->bindValue(6, TDBBlob::Set(bytes.data(), static_cast<int32_t>(bytes.size()), 1));
  insert->setString(7, u"2024-01-01 00:00:00.000001");
  insert->setString(8, u"2024-02-29 23:59:59.999999");
  ASSERT_EQ(insert->execute(Text()), 1) << message();
  // Stored as sent: the session's zone is UTC, so the TIMESTAMP is that very instant.
  EXPECT_EQ(number("SELECT CAST(UNIX_TIMESTAMP(ts) AS SIGNED) FROM b"), 1704067200);
  // The server itself judges the stored values: n is the empty string and not NULL, for which n =
  // '' would not hold, and the blob has all of its 256 bytes.
  EXPECT_EQ(number("SELECT COUNT(*) FROM b WHERE u = 18446744073709551615 AND n = '' AND "
                   "LENGTH(bl) = 256 AND f = CAST(0.1 AS FLOAT) AND d > 0"),
            1);
  Ref<TDatabaseQuery> q = run("SELECT l, u, d, f, t, n, bl, ts, dt, @@time_zone FROM b");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(toUtf8(q->value(1)->getString()), "18446744073709551615");
  EXPECT_EQ(q->value(2)->getDouble(), 4.9406564584124654e-324);
  EXPECT_EQ(q->value(3)->getFloat(), 0.1f);
  EXPECT_EQ(q->rowRecord()->getUtf8(4), planes);
  EXPECT_EQ(q->isNull(5), 0);
  ASSERT_EQ(q->value(6)->size(), 256);
  EXPECT_EQ(std::memcmp(q->value(6)->getBlob(), bytes.data(), 256), 0);
  EXPECT_EQ(toUtf8(q->value(7)->getString()), "2024-01-01 00:00:00.000001");
  EXPECT_EQ(toUtf8(q->value(8)->getString()), "2024-02-29 23:59:59.999999");
  EXPECT_EQ(toUtf8(q->value(9)->getString()), "+00:00");
}

// Text that is not UTF-8 never reaches the server (which reads utf8mb4) as other
// characters: SQL and values handed to the UTF-8 forms, and the typed interface's texts,
// are refused as invalid UTF-8.
TEST_F(MariaDBTest, InvalidUtf8IsRefusedAsSuch) {
  Session s(db);
  // In order: a byte that never occurs in UTF-8, a lead byte followed by a plain character, a text
  // cut off after its lead byte, a UTF-16 surrogate (U+D800) encoded as if it were a character,
  // and an overlong form of "/".
  for (const std::string_view bad :
       {std::string_view("\xFF"), std::string_view("\xC3("), std::string_view("a\xC3"),
        std::string_view("\xED\xA0\x80"), std::string_view("\xC0\xAF")}) {
    // Printed with its bytes escaped, so that the trace of a failure is itself readable text.
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    const std::string sql = "SELECT '" + std::string(bad) + "'";
    db->executeQuery(std::string_view(sql));
    ASSERT_EQ(db->hasError(), 1);
    // The first failure of the connection carries its " (0) " after the message.
    EXPECT_EQ(message().rfind("Error preparing statement : the text is not valid UTF-8", 0), 0u)
        << message();
    EXPECT_EQ(state(), "22021");
    EXPECT_EQ(db->executeScript(std::string_view(sql)), 0);
    EXPECT_EQ(message(), "Error preparing statement : the text is not valid UTF-8");
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?, ?"), 1);
    q->setUtf8(0, bad);
    // A good text beside the bad one: the message must name parameter 0, the one that cannot be
    // sent.
    q->setString(1, std::string_view("fine"));
    // The setters' results are not looked at: the refusal is expected from execute, as a failed
    // bind.
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(message(), "Failed to bind parameter (0) : a text value is not valid UTF-8");
    EXPECT_EQ(state(), "22021");
    try {
      s.exec("SELECT ?", bad);
      ADD_FAILURE() << "bound";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to bind parameter (0) : a text value is not valid UTF-8");
      EXPECT_EQ(e.sqlState(), "22021");
    }
  }
  // Well-formed UTF-8 beyond ASCII goes through untouched, both ways.
  const std::string fine = "Z\xC3\xBCrich \xF0\x9F\x98\x80";
  EXPECT_EQ(s.queryValue<std::string>("SELECT ?", fine), fine);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  // The same text goes once inside the SQL and once as a parameter, and the server compares them.
  // The answer is 1 only if both ways delivered the same characters.
  ASSERT_EQ(q->prepare("SELECT ? = '" + fine + "'"), 1);
  q->setUtf8(0, fine);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
}

TEST_F(MariaDBTest, ZeroDatesReadAsTheirText) {
  // Under strict checking with NO_ZERO_DATE the server would refuse the insert. The empty mode
  // lets it in whatever the server's defaults are.
  run("SET SESSION sql_mode = ''");
  run("CREATE TABLE z (d DATE, dt DATETIME)");
  run("INSERT INTO z VALUES ('0000-00-00', '0000-00-00 00:00:00')");
  Ref<TDatabaseQuery> p = TDatabaseQuery::Create(db);
  ASSERT_EQ(p->prepare("SELECT d, dt FROM z"), 1);
  // run() has already executed the plain query when the list is built; p has only been prepared,
  // so it is executed when its turn comes.
  for (const Ref<TDatabaseQuery>& q : {run("SELECT d, dt FROM z"), p}) {
    if (q == p) {
      ASSERT_EQ(p->execute(Text()), 1) << message();
    }
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(toUtf8(q->value(0)->getString()), "0000-00-00");
    EXPECT_EQ(toUtf8(q->value(1)->getString()), "0000-00-00 00:00:00");
  }
}

TEST_F(MariaDBTest, ErrorsCarryTheServersNumberStateAndKind) {
  run("CREATE TABLE e (id INT PRIMARY KEY)");
  run("INSERT INTO e VALUES (1)");
  // The last member is how the message must begin. A statement the server cannot parse or resolve
  // is told as failing to prepare, while one that fails on its data starts with the server's own
  // words.
  const struct {
    const char* sql;
    int32_t code;
    const char* state;
    const char* prefix;
  } cases[] = {
      {"INSERT INTO e VALUES (1)", 1062, "23000", "Duplicate entry"},
      {"SELEC 1", 1064, "42000", "Error preparing statement : "},
      {"SELECT * FROM missing", 1146, "42S02", "Error preparing statement : "},
      {"SELECT nope FROM e", 1054, "42S22", "Error preparing statement : "},
      {"INSERT INTO e VALUES (NULL)", 1048, "23000", "Column 'id' cannot be null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    db->executeQuery(c.sql);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorValue, c.code);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    EXPECT_EQ(db->error()->retryable(), 0);
    // rfind from position 0 can match only at the very start, so this asks whether the message
    // begins with the prefix.
    EXPECT_EQ(message().rfind(c.prefix, 0), 0u) << message();
  }
  // A prepared text fails at prepare, with the same number.
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  EXPECT_EQ(q->prepare("SELECT * FROM missing WHERE id = ?"), 0);
  EXPECT_EQ(db->error()->errorValue, 1146);
  EXPECT_EQ(message().rfind("Error preparing statement : Table", 0), 0u) << message();
  // The lookup goes by the number alone, with no such failure having happened on the session; a
  // number it does not know gives an empty text.
  EXPECT_EQ(toUtf8(db->nativeErrorMessage(1062)), "ER_DUP_ENTRY (SQLSTATE 23000)");
  EXPECT_EQ(toUtf8(db->nativeErrorMessage(1213)), "ER_LOCK_DEADLOCK (SQLSTATE 40001)");
  EXPECT_EQ(db->nativeErrorMessage(99999), Text());
}

TEST_F(MariaDBTest, AUserVariableIsNeverBoundSilently) {
  // "@name" is a parameter, as on every driver; unbound, the statement is refused, and the
  // message says how to write the user variable instead.
  db->executeQuery("SET @total = 5");
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(message(),
            "Parameter count mismatch : @total is a parameter here; write the user "
            "variable @`total`");
  // The assignment is an expression, so it can run inside a SELECT; the value 5 stays with the
  // session for the statements after it.
  EXPECT_EQ(number("SELECT 1 FROM DUAL WHERE (@`total` := 5) IS NOT NULL"), 1);
  // Quoted by backticks or by apostrophes, the name is the same user variable: 5 + 5.
  EXPECT_EQ(number("SELECT @`total` + @'total'"), 10);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("SELECT @total + @`total`"), 1);
  // Both meanings in one statement: the bare @total is the parameter, 1, and the quoted one is
  // still the session's 5, which makes 6.
  q->setIntByName("@total", 1);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 6);
}

TEST_F(MariaDBTest, PlaceholdersFollowTheSessionsBackslashMode) {
  // Each text is the string a\ and one placeholder in its mode; read in the other mode,
  // the string would swallow the placeholder.
  const struct {
    const char* mode;
    // C++ halves the backslashes first. Four in the source are two in the statement, which SQL
    // escaping reads as one; under NO_BACKSLASH_ESCAPES two in the source are one in the
    // statement, and it stands for itself. Taken there as an escape, it would hide the closing
    // quote and leave the ? inside the string.
    const char* sql;
  } cases[] = {
      {"", "SELECT 'a\\\\', ?"},
      {"NO_BACKSLASH_ESCAPES", "SELECT 'a\\', ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The mode changes on a session that is already open, so placeholders must be found by the
    // mode in force now, not by the one it connected with.
    run(std::string("SET SESSION sql_mode = '") + c.mode + "'");
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(c.sql), 1) << message();
    q->setInt(0, 7);
    ASSERT_EQ(q->execute(Text()), 1) << message();
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->rowRecord()->getUtf8(0), "a\\");
    EXPECT_EQ(q->value(1)->getLong(), 7);
  }
}

TEST_F(MariaDBTest, UpdatesCountMatchedRows) {
  run("CREATE TABLE m (id INT PRIMARY KEY, v INT)");
  run("INSERT INTO m VALUES (1, 5), (2, 5), (3, 6)");
  // Two rows already hold 5: they match and count, as on the other engines.
  EXPECT_EQ(run("UPDATE m SET v = 5 WHERE id <= 3")->rowsAffected(), 3);
  EXPECT_EQ(run("UPDATE m SET v = 5 WHERE id > 3")->rowsAffected(), 0);
  // The first update also turned row 3 from 6 to 5, so all three rows go.
  EXPECT_EQ(run("DELETE FROM m WHERE v = 5")->rowsAffected(), 3);
}

TEST_F(MariaDBTest, LastInsertedIdIsTheSessionsLatestKey) {
  run("CREATE TABLE k (id INT PRIMARY KEY AUTO_INCREMENT, v INT)");
  EXPECT_EQ(run("INSERT INTO k (v) VALUES (1)")->lastInsertedId(), 1);
  EXPECT_EQ(run("INSERT INTO k (v) VALUES (2), (3)")->lastInsertedId(), 2);  // the first of them
  // An UPDATE makes no key, so the answer stays that of the INSERT before it.
  EXPECT_EQ(run("UPDATE k SET v = 9")->lastInsertedId(), 2);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("INSERT INTO k (v) VALUES (?)"), 1);
  q->setInt(0, 4);
  ASSERT_EQ(q->execute(Text()), 1) << message();
  // The two-row insert used up 2 and 3, though only 2 was reported, so the next key is 4.
  EXPECT_EQ(q->lastInsertedId(), 4);
}

TEST_F(MariaDBTest, AStatementThatWouldCommitImplicitlyIsRefusedInsideATransaction) {
  run("CREATE TABLE g (id INT PRIMARY KEY)");
  {
    // The guard is never committed; leaving this block is what rolls the work back, and the counts
    // after it rely on that.
    TDBTransaction tx(db);
    run("INSERT INTO g VALUES (1)");
    for (const char* sql : {"CREATE TABLE other (id INT)", "START TRANSACTION",
                            "ALTER TABLE g ADD x INT", "TRUNCATE g"}) {
      SCOPED_TRACE(sql);
      db->executeQuery(sql);
      ASSERT_EQ(db->hasError(), 1);
      EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
      EXPECT_EQ(message().rfind("Error executing statement : the statement would commit", 0), 0u)
          << message();
    }
    // Only the script's second statement would commit, yet the script as a whole answers 0. If row
    // 2 went in before the refusal, it must still fall with the rollback, as the count of 0 below
    // requires.
    EXPECT_EQ(db->executeScript("INSERT INTO g VALUES (2); DROP TABLE g"), 0);
    // A temporary table leaves the transaction alone.
    run("CREATE TEMPORARY TABLE scratch (id INT)");
    EXPECT_EQ(tx.isActive(), 1);
  }
  // The guard rolled back everything it held: nothing was committed behind its back.
  EXPECT_EQ(number("SELECT COUNT(*) FROM g"), 0);
  // The server cannot roll back a CREATE TABLE, so a table let through above would still be here.
  EXPECT_EQ(number("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                   "DATABASE() AND table_name = 'other'"),
            0);
}

TEST_F(MariaDBTest, AnImplicitCommitTheDriverCannotForeseeIsReported) {
  run("CREATE TABLE g (id INT PRIMARY KEY)");
  {
    TDBTransaction tx(db);
    run("INSERT INTO g VALUES (1)");
    // Turning autocommit back on commits the open transaction: told, and a new one begun.
    run("SET autocommit = 0");
    // Nothing is wrong with the statement in itself; it is told as an error because the
    // transaction that held row 1 is no longer open, which the caller has to learn.
    db->executeQuery("SET autocommit = 1");
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
    EXPECT_EQ(message().rfind("The statement ended the open transaction", 0), 0u) << message();
    run("INSERT INTO g VALUES (2)");
    // Not committed statement by statement: another session does not see it.
    Ref<TDBMariaDB> watcher = other();
    EXPECT_EQ(run(watcher, "SELECT COUNT(*) FROM g WHERE id = 2")->nextRow(), 1);
    // Asked from another session, because db would see its own uncommitted row 2 either way.
    Ref<TDatabaseQuery> seen = run(watcher, "SELECT COUNT(*) FROM g WHERE id = 2");
    ASSERT_EQ(seen->nextRow(), 1);
    EXPECT_EQ(seen->value(0)->getLong(), 0);
    // The commit cannot answer 1: row 1 was already committed apart from it, so the work no longer
    // stands or falls as one. Row 2 is dropped instead of being kept as half of it.
    EXPECT_EQ(tx.commit(), 0);
    EXPECT_NE(message().find("committed it implicitly"), std::string::npos) << message();
  }
  // What came before was committed by the server; what came after is gone.
  EXPECT_EQ(number("SELECT COUNT(*) FROM g WHERE id = 1"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM g WHERE id = 2"), 0);
  // The failed commit must leave no transaction behind, or a new one could not start here.
  EXPECT_EQ(db->startTransaction(), 1) << message();
  EXPECT_EQ(db->commit(), 1) << message();
}

TEST_F(MariaDBTest, ALostSessionIsToldAndOpenConnectsAgain) {
  Ref<TDBMariaDB> killer = other();
  const int64_t id = number("SELECT CONNECTION_ID()");
  run(killer, "KILL " + std::to_string(id));
  db->executeQuery("SELECT 1");
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION) << message();
  // Class 08 of SQLSTATE is the connection errors. Only the class is compared; the three
  // characters after it are left open.
  EXPECT_EQ(state().substr(0, 2), "08") << message();
  EXPECT_EQ(db->isOpen(), 0);
  // Never reconnected behind the program's back.
  db->executeQuery("SELECT 1");
  EXPECT_EQ(message(), "The connection is not open");
  ASSERT_EQ(db->open(Text(), Text()), 1) << message();
  // The server gives each connection its own id, so a different one proves a new session and not
  // the old one revived.
  EXPECT_NE(number("SELECT CONNECTION_ID()"), id);

  // Killed in the middle of a streamed walk: the rows read stay read, the loss is told.
  Ref<TDBMariaDB> streamed = other("fetch=stream");
  Ref<TDatabaseQuery> walk = run(streamed, "SELECT seq FROM seq_1_to_100000");
  ASSERT_EQ(walk->nextRow(), 1);
  // The walk is found by its text in the process list. The looking statement holds that text too,
  // but it starts with "SELECT id", so the pattern does not match it and the KILL cannot hit db.
  run(killer, "KILL " + std::to_string(
                            number("SELECT id FROM information_schema.processlist WHERE info LIKE "
                                   "'SELECT seq FROM seq_1_to_100000%'")));
  int64_t rows = 1;
  while (walk->nextRow() == 1)
    ++rows;
  // How many rows had already reached the client when the kill landed varies, so only an early end
  // is checked, not a number.
  EXPECT_LT(rows, 100000);
  EXPECT_EQ(streamed->hasError(), 1);
  EXPECT_EQ(streamed->error()->errorType, TDatabaseError::ERROR_CONNECTION)
      << toUtf8(streamed->error()->toString());
  EXPECT_EQ(streamed->isOpen(), 0);
}

// ping() asks the server: a killed session answers 0, told as lost; a closed one answers 0
// and records nothing.
TEST_F(MariaDBTest, PingAsksTheServer) {
  EXPECT_EQ(db->ping(), 1);
  EXPECT_EQ(db->hasError(), 0);
  Ref<TDBMariaDB> streamed = other("fetch=stream");
  Ref<TDatabaseQuery> walk = run(streamed, "SELECT seq FROM seq_1_to_1000");
  ASSERT_EQ(walk->nextRow(), 1);
  // A ping needs an answer on a connection still busy with rows, so it is refused. That is not a
  // lost session: once the walk is freed, the same ping answers 1.
  EXPECT_EQ(streamed->ping(), 0);
  EXPECT_NE(toUtf8(streamed->error()->error).find("still streaming"), std::string::npos);
  walk->free();
  EXPECT_EQ(streamed->ping(), 1);
  // number() asks db for its id, so it is db that dies here, killed by the streamed session.
  run(streamed, "KILL " + std::to_string(number("SELECT CONNECTION_ID()")));
  EXPECT_EQ(db->ping(), 0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION) << message();
  EXPECT_EQ(db->isOpen(), 0);
  db->close();
  // An error planted by hand: if a ping on the closed connection recorded anything, it would
  // replace this text.
  db->setError(u"earlier", Text(), TDatabaseError::ERROR_STATEMENT, 0);
  EXPECT_EQ(db->ping(), 0);
  EXPECT_EQ(message(), "earlier");
}

TEST_F(MariaDBTest, DeadlocksAndLockWaitsAreRetryable) {
  run("CREATE TABLE d (id INT PRIMARY KEY, v INT)");
  run("INSERT INTO d VALUES (1, 0), (2, 0)");
  Ref<TDBMariaDB> second = other();
  ASSERT_EQ(db->startTransaction(), 1);
  ASSERT_EQ(second->startTransaction(), 1);
  run("UPDATE d SET v = 1 WHERE id = 1");
  // Each session now holds one row and is about to ask for the other's, which closes the circle.
  run(second, "UPDATE d SET v = 2 WHERE id = 2");
  // db waits for row 2; second then asks for row 1, and the server picks one to fail.
  std::thread waiting([this] { db->executeQuery("UPDATE d SET v = 1 WHERE id = 2"); });
  // Gives db time to reach its wait first. If the thread were later than that, the two requests
  // would still block each other, and one of them would still fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second->executeQuery("UPDATE d SET v = 2 WHERE id = 1");
  // The thread writes db's error state, so it has to end before that state is read.
  waiting.join();
  // Which of the two fails is the server's choice, so the victim is recognised by its error.
  // Everything after this works for either.
  const Ref<TDBMariaDB> victim = db->hasError() == 1 ? db : second;
  ASSERT_EQ(victim->hasError(), 1);
  EXPECT_EQ(victim->error()->errorValue, 1213);
  EXPECT_EQ(toUtf8(victim->error()->sqlState()), "40001");
  EXPECT_EQ(victim->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
  EXPECT_EQ(victim->error()->retryable(), 1);
  // The server rolled the victim's transaction back; what it runs next is not committed
  // statement by statement, and its commit fails, worth trying again from the start.
  run(victim, "INSERT INTO d VALUES (3, 3)");
  Ref<TDBMariaDB> watcher = other();
  Ref<TDatabaseQuery> own = run(victim, "SELECT COUNT(*) FROM d WHERE id = 3");
  ASSERT_EQ(own->nextRow(), 1);
  EXPECT_EQ(own->value(0)->getLong(), 1);
  // The victim has just counted its own row as 1; the watcher must count 0, which shows that the
  // row sits in an open transaction.
  Ref<TDatabaseQuery> seen = run(watcher, "SELECT COUNT(*) FROM d WHERE id = 3");
  ASSERT_EQ(seen->nextRow(), 1);
  EXPECT_EQ(seen->value(0)->getLong(), 0);
  // The insert itself succeeded, but the victim's earlier update is gone. A commit that answered 1
  // would claim the whole while keeping only its last part.
  EXPECT_EQ(victim->commit(), 0);
  EXPECT_NE(toUtf8(victim->error()->error).find("rolled the transaction back"), std::string::npos)
      << toUtf8(victim->error()->error);
  EXPECT_EQ(victim->error()->retryable(), 1);
  (victim == db ? second : db)->rollback();
  Ref<TDatabaseQuery> after = run(watcher, "SELECT COUNT(*) FROM d WHERE id = 3");
  ASSERT_EQ(after->nextRow(), 1);
  EXPECT_EQ(after->value(0)->getLong(), 0);

  ASSERT_EQ(second->startTransaction(), 1);
  run(second, "UPDATE d SET v = 3 WHERE id = 1");
  // Shortens the wait for the row that second holds to one second, so that the update fails soon
  // with 1205.
  run("SET SESSION innodb_lock_wait_timeout = 1");
  db->executeQuery("UPDATE d SET v = 4 WHERE id = 1");
  EXPECT_EQ(db->error()->errorValue, 1205);
  EXPECT_EQ(db->error()->retryable(), 1);
  second->rollback();
}

TEST_F(MariaDBTest, StreamedRowsKeepToOneStatementAtATime) {
  Ref<TDBMariaDB> s = other("fetch=stream");
  ASSERT_EQ(s->isOpen(), 1) << toUtf8(s->error()->toString());
  Ref<TDatabaseQuery> walk = run(s, "SELECT seq FROM seq_1_to_1000");
  ASSERT_EQ(walk->nextRow(), 1);
  // Twice, because a refusal must not end the walk or free the session: the second statement has
  // to meet the same refusal, and the walk still reaches 1000.
  for (int i = 0; i < 2; ++i) {
    s->executeQuery("SELECT 1");
    EXPECT_NE(toUtf8(s->error()->error).find("still streaming"), std::string::npos);
  }
  EXPECT_EQ(s->startTransaction(), 0);
  EXPECT_TRUE(s->getTables().empty());
  int64_t rows = 1;
  while (walk->nextRow() == 1)
    ++rows;
  EXPECT_EQ(rows, 1000);
  // With every row read, the count of a streamed SELECT is known, and it is the number of rows.
  EXPECT_EQ(walk->rowsAffected(), 1000);
  EXPECT_EQ(run(s, "SELECT 2")->nextRow(), 1);

  // A failure after some rows is told by the nextRow that meets it; buffered, by execute.
  const char* failing =
      "SELECT seq, (SELECT 1 FROM seq_1_to_2 WHERE seq = 1 OR t.seq = 500) FROM seq_1_to_1000 t";
  // The inner SELECT gives one row until t.seq is 500, when it gives two and the server fails with
  // 1242. So 499 rows arrive first, and the statement starts without an error.
  Ref<TDatabaseQuery> late = s->executeQuery(failing);
  ASSERT_EQ(s->hasError(), 0) << toUtf8(s->error()->toString());
  rows = 0;
  while (late->nextRow() == 1)
    ++rows;
  EXPECT_EQ(rows, 499);
  EXPECT_EQ(s->hasError(), 1);
  EXPECT_EQ(s->error()->errorValue, 1242) << toUtf8(s->error()->toString());
  db->executeQuery(failing);
  EXPECT_EQ(db->error()->errorValue, 1242);
  // Left in the middle, a walk is read to its end when its query goes, and the session
  // goes on.
  Ref<TDatabaseQuery> left = run(s, "SELECT seq FROM seq_1_to_1000");
  ASSERT_EQ(left->nextRow(), 1);
  left->free();
  EXPECT_EQ(run(s, "SELECT 3")->nextRow(), 1);
}

// A prepared statement whose result fails part-way tells the failure with its number (by
// execute when buffered, by the nextRow that meets it when streamed) and runs again.
TEST_F(MariaDBTest, APreparedStatementFailingPartWayRunsAgain) {
  const char* failing =
      "SELECT seq, (SELECT 1 FROM seq_1_to_2 WHERE seq = 1 OR t.seq = 500) FROM seq_1_to_1000 t "
      "WHERE seq > ?";
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "buffered");
    // A session that waits for an answer that never comes fails rather than hangs.
    Ref<TDBMariaDB> s = other(streamed ? "read_timeout=5;fetch=stream" : "read_timeout=5");
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(s);
    ASSERT_EQ(q->prepare(failing), 1) << toUtf8(s->error()->toString());
    // Two failures in a row on the same prepared statement: anything the first left unread or
    // unreset on the connection would spoil the second.
    for (int round = 0; round < 2; ++round) {
      q->setInt(0, 0);
      const int32_t executed = q->execute(Text());
      int64_t rows = 0;
      while (executed == 1 && q->nextRow() == 1)
        ++rows;
      // Streamed, the rows before number 500 have been handed out when the failure comes.
      // Buffered, execute fetches everything and fails itself, so there are none to read.
      EXPECT_EQ(rows, streamed ? 499 : 0);
      ASSERT_EQ(s->hasError(), 1);
      EXPECT_EQ(s->error()->errorValue, 1242) << toUtf8(s->error()->toString());
      EXPECT_EQ(toUtf8(s->error()->sqlState()), "21000");
      EXPECT_EQ(s->isOpen(), 1);
    }
    // Starting above 600 leaves out the row that fails, so the same statement now succeeds with
    // rows 601 to 1000, 400 of them.
    q->setInt(0, 600);
    ASSERT_EQ(q->execute(Text()), 1) << toUtf8(s->error()->toString());
    int64_t rows = 0;
    while (q->nextRow() == 1)
      ++rows;
    EXPECT_EQ(rows, 400);
    EXPECT_EQ(s->hasError(), 0) << toUtf8(s->error()->toString());
    EXPECT_EQ(run(s, "SELECT 2")->nextRow(), 1);
  }
}

TEST_F(MariaDBTest, AStatementLetGoDuringAStreamLeavesTheStreamWhole) {
  Ref<TDBMariaDB> s = other("fetch=stream");
  // Prepared before the stream starts, since the session takes no other statement while one is
  // streaming.
  Ref<TDatabaseQuery> lookup = TDatabaseQuery::Create(s);
  ASSERT_EQ(lookup->prepare("SELECT ? + 1"), 1) << toUtf8(s->error()->toString());
  Ref<TDatabaseQuery> walk = run(s, "SELECT seq FROM seq_1_to_5000");
  ASSERT_EQ(walk->nextRow(), 1);
  // Closing the other statement on the server waits for the stream's end.
  lookup.reset();
  int64_t rows = 1;
  while (walk->nextRow() == 1)
    ++rows;
  // One row was read before the other statement was let go and 4999 must follow. A close sent in
  // the middle could mix its traffic with the rows still on their way.
  EXPECT_EQ(rows, 5000);
  EXPECT_EQ(s->hasError(), 0) << toUtf8(s->error()->toString());
  EXPECT_EQ(run(s, "SELECT 1")->nextRow(), 1);
  s->close();
}

// The client library's set-up runs at a process's first connection: threads opening their
// first connections at once must not race for it.
TEST(MariaDBThreads, ConnectionsOpenedAtOnceFromSeveralThreads) {
  // A plain TEST, not one on the fixture, so that no fixture session connects just before the
  // threads do.
  DBFRAME_REQUIRE_MARIADB();
  std::vector<std::thread> threads;
  // Given its full size before any thread starts: each thread writes its own element and nothing
  // moves. A thread that gets no row leaves its -1, which fails the comparison with 42.
  std::vector<int64_t> answers(4, -1);
  for (std::size_t t = 0; t < answers.size(); ++t) {
    // The index is copied because the loop changes it while threads start; the answers are shared
    // by reference and read only after every join.
    threads.emplace_back([t, &answers] {
      Ref<TDBMariaDB> db = myConnect("");
      Ref<TDatabaseQuery> q = db->executeQuery("SELECT 41 + 1");
      if (q->nextRow() == 1) answers[t] = q->value(0)->getLong();
      db->close();
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(answers, std::vector<int64_t>(4, 42));
}

TEST_F(MariaDBTest, TablesAreDescribedWithNamesBoundOrQuoted) {
  // The name holds a backtick, a space and apostrophes. The backtick is doubled here because this
  // is SQL; the calls below take the name as it is, and quoting or binding it is the driver's
  // work.
  run("CREATE TABLE `we``ird 'name` (id BIGINT UNSIGNED NOT NULL, t VARCHAR(5) DEFAULT 'a''b', "
      "b VARBINARY(4), n DECIMAL(5,2) DEFAULT NULL)");
  Ref<TDBTable> t = db->getTableInfo(u"we`ird 'name", 1);
  ASSERT_TRUE(t) << message();
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[0]->dbType, DBTYPE_LONG);
  EXPECT_EQ(t->columns[0]->nullable, 1);
  ASSERT_TRUE(t->columns[1]->defaultValue);
  // A default comes as the SQL text that declares it, quotes and doubled apostrophe included, not
  // as the value a'b.
  EXPECT_EQ(toUtf8(t->columns[1]->defaultValue->getString()), "'a''b'");
  EXPECT_EQ(t->columns[2]->dbType, DBTYPE_BLOB);
  // DEFAULT NULL reads the same as having no default at all.
  EXPECT_FALSE(t->columns[3]->defaultValue);
  EXPECT_EQ(t->ddl.rfind(u"CREATE TABLE `we``ird 'name`", 0), 0u) << toUtf8(t->ddl);
  // By its database's name too; a table that is not there has no columns.
  Ref<TDBTable> qualified = db->getTableInfo(fromUtf8(database_.name() + ".we`ird 'name"), 0);
  ASSERT_TRUE(qualified);
  EXPECT_EQ(qualified->columns.size(), 4u);
  // The apostrophe would end a string literal if the name were pasted into a query. Bound or
  // quoted, it is just the name of a table that is not there, answered by a description without
  // columns rather than by a null.
  Ref<TDBTable> missing = db->getTableInfo(u"nope'; DROP TABLE x; --", 1);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->columns.empty());
  EXPECT_EQ(db->getTables(), (std::vector<Text>{u"we`ird 'name"}));
}

TEST_F(MariaDBTest, OptionsAreTheClientLibrarysOrRefused) {
  const struct {
    const char* options;
    const char* why;  // nullptr: opens
  } cases[] = {
      {"connect_timeout=5;read_timeout=30;compress=off", nullptr},
      {"fetch=buffered", nullptr},
      {"no_such=1", "unknown option no_such"},
      {"fetch=all", "option fetch: \"all\" is not buffered or stream"},
      {"statement_timeout=250", nullptr},
      {"statement_timeout=soon",
       "option statement_timeout: \"soon\" is not a number of milliseconds (0 to 2147483647)"},
      {"statement_timeout=-5",
       "option statement_timeout: \"-5\" is not a number of milliseconds (0 to 2147483647)"},
      {"connect_timeout=soon", "option connect_timeout: \"soon\" is not a whole number of seconds"},
      {"charset=latin1", "option charset is fixed to utf8mb4"},
      {"reconnect=on", "option reconnect is fixed off: a lost session is told, never hidden"},
      {"local_infile=1",
       "option local_infile is fixed off: the server could ask for any of the client's files"},
      {"user=root", "option user is set by the connection's own setting"},
      // The rest of a secret cut at its ';' is never shown as an option of its own.
      {"tls_passphrase=se;cr3t",
       "option tls_passphrase: its value cannot hold ';' (the rest "
       "is read as options)"},
      {"tls_passphrase=se;cr3t=x",
       "option tls_passphrase: its value cannot hold ';' (the rest is read as options)"},
  };
  // Each case opens a session of its own. A refused option leaves it closed with the reason in
  // full, compared to the letter, so a changed wording fails here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Ref<TDBMariaDB> o = other(c.options);
    EXPECT_EQ(o->isOpen(), c.why == nullptr ? 1 : 0) << o->openErrorUtf8();
    if (c.why != nullptr) {
      EXPECT_EQ(o->openErrorUtf8(), c.why);
      EXPECT_EQ(o->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    }
  }
  // A refused password is never shown, whatever the server says.
  run("CREATE USER 'pw_user'@'localhost' IDENTIFIED BY 'right-one'");
  const std::string secret = "hunter2-wrong";
  std::string why;
  Ref<TDBConnection> refused = Connect("mariadb://pw_user:" + secret + "@/" + database_.name() +
                                           "?socket=" + myEnv("DBFRAME_MYSOCKET"),
                                       &why);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->isOpen(), 0);
  // 1045 is the server's refusal of a login: the password reached the server and was turned down
  // there, so this is not a case of an option the driver refused.
  EXPECT_EQ(refused->error()->errorValue, 1045) << why;
  // The secret is looked for in both places a caller could print: the text Connect fills in and
  // the error kept on the connection.
  EXPECT_EQ(why.find(secret), std::string::npos) << why;
  EXPECT_EQ(refused->error()->toUtf8().find(secret), std::string::npos);
  run("DROP USER 'pw_user'@'localhost'");
  // The MYSQL loader is the same driver.
  Ref<TDBConnection> mysql =
      LoadDatabase("MYSQL", database_.name(), "", 0, myEnv("DBFRAME_MYUSER"), "", "", myOptions());
  ASSERT_TRUE(mysql);
  EXPECT_EQ(mysql->isOpen(), 1);
}

}  // namespace
}  // namespace dbframe::testing
