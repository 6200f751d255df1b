// What only the PostgreSQL driver does: opening with options and a pinned session, the
// server's types as values, SQLSTATE codes, server-side statements and failed
// transactions (the table description is pg_schema_test's).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "dbpostgres/sqlstate.h"
#include "support/pg_server.h"

namespace dbframe::testing {
namespace {

// Refused options never reach a server, so these need none.
TEST(PgOpen, RefusedOptionsNameTheKey) {
  struct Case {
    const char* options;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"no_such_key=1", "unknown option no_such_key"},
      {"sslmode=disable; bogus = x", "unknown option bogus"},
      {"password=secret", "option password is set"},
      {"client_encoding=LATIN1", "option client_encoding is fixed"},
      {"application_name", "option 1 has no '=' and value"},
      {"a=1;a=2", "option a is given twice"},
      {"host=/other", "option host is set"},
      {"statement_timeout=soon",
       "option statement_timeout: \"soon\" is not a number of milliseconds (0 to 2147483647)"},
      {"statement_timeout=-5", "option statement_timeout: \"-5\" is not a number"},
      {"port=5432,x", "option port: \"5432,x\" is not a port number (1 to 65535) or a list"},
      {"port=0", "option port: \"0\" is not a port number"},
      {"port=,", "option port: \",\" is not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Ref<TDBPostgreSQL> db =
        TDBPostgreSQL::Create(u"x", u"/nonexistent", 0, u"u", u"hunter2", Text(), U(c.options));
    EXPECT_EQ(db->isOpen(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    const std::string text = toUtf8(db->error()->toString());
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // Refused as the SQLite driver refuses its options, the reason also kept apart.
    EXPECT_EQ(toUtf8(db->error()->error), "Invalid connection option : " + db->openErrorUtf8());
  }
}

// A port given by the setting may not be given again as an option, not even as a list.
TEST(PgOpen, APortListNeedsThePortSettingLeftAtZero) {
  Ref<TDBPostgreSQL> db =
      TDBPostgreSQL::Create(u"x", u"/a,/b", 5432, u"u", Text(), Text(), u"port=5432,5433");
  EXPECT_EQ(db->isOpen(), 0);
  EXPECT_EQ(db->openErrorUtf8(), "option port is set by the connection's own setting");
}

// A secret holding ';' is cut in two by the options setting: what follows the cut is
// still the secret, and the refusal names the key it belongs to, never the text.
TEST(PgOpen, SecretCutByASemicolonIsNeverQuoted) {
  // In the second case the pieces are "sslmode=disable", "sslpassword=Zq7a" and "Zq7b=Zq7c". The
  // last one looks like a well-formed option whose key is Zq7b, so the usual "unknown option"
  // wording would print part of the secret.
  const std::vector<const char*> cases = {
      "sslpassword=Zq7a;Zq7b",
      "sslmode=disable;sslpassword=Zq7a;Zq7b=Zq7c",
      "sslpassword=Zq7a; Zq7b ;sslmode=disable",
      "password=Zq7a;Zq7b",
  };
  for (const char* options : cases) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> db =
        TDBPostgreSQL::Create(u"x", u"/nonexistent", 0, u"u", u"hunter2", Text(), U(options));
    EXPECT_EQ(db->isOpen(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    const std::string text = toUtf8(db->error()->toString());
    // All fragments of the secrets start with Zq7, so this one search covers each piece, whichever
    // side of the cut it came from.
    EXPECT_EQ(text.find("Zq7"), std::string::npos) << text;
    // "password" is also the tail of "sslpassword", so the same check serves the cases of both
    // keys.
    EXPECT_NE(text.find("password"), std::string::npos) << text;
    EXPECT_EQ(toUtf8(db->error()->error), "Invalid connection option : " + db->openErrorUtf8());
  }
}

// A failed open still yields a connection object, not a null one: the caller finds the reason in
// its error, which is why the pointer is asserted before anything is read from it.
TEST(PgOpen, FailedOpenRecordsWhyButNeverThePassword) {
  Ref<TDBConnection> db = LoadDatabase(u"POSTGRESQL", u"nobody", u"/nonexistent-socket-dir", 5,
                                       u"someone", u"pa55-w0rd-xyz", Text(), Text());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->isOpen(), 0);
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
  const std::string text = toUtf8(db->error()->error);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The same idiom is used for the other message prefixes.
  EXPECT_EQ(text.rfind("Error connecting to database : ", 0), 0u) << text;
  EXPECT_EQ(text.find("pa55-w0rd-xyz"), std::string::npos) << text;
  // errorValue is a packed integer, and sqlState turns it back into text. 08001 is the standard
  // state for a client that could not establish a connection; no server was reached that could
  // have sent it.
  EXPECT_EQ(TDBPostgreSQL::sqlState(db->error()->errorValue), "08001");
}

TEST(PgSqlState, CodesCarryTheFiveCharacters) {
  // "00001" shows that leading zeros are restored to five characters, and "ZZZZZ" is the largest
  // code, 36^5 - 1 = 60466175, which still fits an int32_t.
  for (const char* state : {"23505", "40P01", "08006", "ZZZZZ", "00001"}) {
    Ref<TDBPostgreSQL> db = std::make_shared<TDBPostgreSQL>();
    // Packed as the driver packs a server's state.
    int32_t code = 0;
    // Each character is a base-36 digit, 0-9 as 0 to 9 and A-Z as 10 to 35, first character most
    // significant. "23505" gives 2*1679616 + 3*46656 + 5*1296 + 0*36 + 5 = 3505685.
    for (const char* c = state; *c != 0; ++c) {
      code = code * 36 + (*c >= 'A' ? *c - 'A' + 10 : *c - '0');
    }
    EXPECT_EQ(TDBPostgreSQL::sqlState(code), state);
    EXPECT_EQ(toUtf8(db->nativeErrorMessage(code)).rfind(std::string("SQLSTATE ") + state, 0), 0u);
  }
  // Zero and negative codes stand for no state at all and give an empty text, not "00000". Callers
  // can therefore pass 0 for a failure that has no state of its own.
  EXPECT_EQ(TDBPostgreSQL::sqlState(0), "");
  EXPECT_EQ(TDBPostgreSQL::sqlState(-5), "");
}

TEST(PgOpen, ConnectByUrlTellsLibpqsReasonButNeverThePassword) {
  for (const char* scheme : {"postgresql", "postgres"}) {
    SCOPED_TRACE(scheme);
    std::string why;
    // In the URL %20 is a space in the password and %2F is the leading slash of the host, which
    // makes the host a socket directory, "/nonexistent-dir". The 5 is the port and "nobody" the
    // database.
    Ref<TDBConnection> db =
        Connect(std::string(scheme) + "://someone:pa%2055-w0rd@%2Fnonexistent-dir:5/nobody", &why);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->isOpen(), 0);
    EXPECT_NE(why.find("/nonexistent-dir"), std::string::npos) << why;  // libpq's reason
    EXPECT_EQ(why, db->openErrorUtf8());
    // The password is looked for both decoded and as written in the URL, because a message could
    // leak it either way. Both the text handed back through `why` and the full error text are
    // searched.
    for (const std::string& text : {why, toUtf8(db->error()->toString())}) {
      EXPECT_EQ(text.find("pa 55-w0rd"), std::string::npos) << text;
      EXPECT_EQ(text.find("pa%2055"), std::string::npos) << text;
    }
  }
}

TEST(PgSqlState, RetryableStatesAndTheStateOfEachFailure) {
  struct Case {
    const char* state;
    int32_t retryable;
  };
  // 40001 is a serialization failure, 40P01 a deadlock and 55P03 a lock that was not available:
  // the same work may succeed next time. 40000 shares its first two characters with the first two
  // and is still not retryable, so the class alone must not decide.
  const std::vector<Case> cases = {
      {"40001", 1}, {"40P01", 1}, {"55P03", 1}, {"40000", 0}, {"23505", 0}, {"08006", 0},
  };
  Ref<TDBPostgreSQL> db = std::make_shared<TDBPostgreSQL>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The errors are set by hand on an object that was never opened, so the classification is
    // tested without a server. pack makes the integer that a real failure would carry.
    db->setError(u"Failed", Text(), TDatabaseError::ERROR_STATEMENT, pg_sqlstate::pack(c.state));
    EXPECT_EQ(db->error()->retryable(), c.retryable);
    EXPECT_EQ(toUtf8(db->error()->sqlState()), c.state);
    // A transaction method chaining it (code 0) keeps both.
    db->setError(u"Error committing transaction", db->error()->error,
                 TDatabaseError::ERROR_TRANSACTION, 0);
    EXPECT_EQ(db->error()->retryable(), c.retryable);
    EXPECT_EQ(toUtf8(db->error()->sqlState()), c.state);
  }
}

// A server that refuses the session says why with a SQLSTATE of its own, which the failure
// keeps; the message reads as libpq's, with nothing added.
TEST(PgOpen, AFailedOpenKeepsTheServersSqlState) {
  DBFRAME_REQUIRE_PG();
  struct Case {
    const char* dbname;
    const char* user;
    const char* state;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"no_such_database_here", nullptr, "3D000",
       "database \"no_such_database_here\" does not exist"},
      {"postgres", "no_such_role_here", "28000", "role \"no_such_role_here\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string port = pgEnv("DBFRAME_PGPORT");
    Ref<TDBPostgreSQL> db = TDBPostgreSQL::Create(
        U(c.dbname), U(pgEnv("DBFRAME_PGHOST")), std::atoi(port.c_str()),
        U(c.user != nullptr ? c.user : pgEnv("DBFRAME_PGUSER")), u"pa55-w0rd-xyz", Text(), Text());
    EXPECT_EQ(db->isOpen(), 0);
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_CONNECTION);
    EXPECT_EQ(toUtf8(db->error()->sqlState()), c.state);
    EXPECT_EQ(TDBPostgreSQL::sqlState(db->error()->errorValue), c.state);
    const std::string why = db->openErrorUtf8();
    EXPECT_NE(why.find(std::string("FATAL:  ") + c.said), std::string::npos) << why;
    EXPECT_EQ(why.find("LOCATION"), std::string::npos) << why;
    EXPECT_EQ(why.find(c.state), std::string::npos) << why;
    EXPECT_EQ(toUtf8(db->error()->error).find("pa55-w0rd-xyz"), std::string::npos);
  }
}

class PgDriver : public PgTest {
 protected:
  // This runs after the test body has returned, so its local result sets are gone by now. Whatever
  // is still in `queries` was not taken off the list when it was released. The check comes before
  // the base class tears down.
  void TearDown() override {
    if (db) {
      EXPECT_TRUE(db->queries.empty()) << db->queries.size() << " result sets still listed";
    }
    PgTest::TearDown();
  }
};

TEST_F(PgDriver, SessionIsPinnedAndOptionsPassThrough) {
  // Blanks around keys, '=' and ';' are dropped, but the value keeps its inner spaces, its
  // apostrophe and its double quotes, as the first expected setting shows.
  Ref<TDBPostgreSQL> other =
      pgConnect(database_.name(), " application_name = it's a \"name\" ; connect_timeout=5 ");
  ASSERT_EQ(other->isOpen(), 1) << toUtf8(other->error()->toString());
  Ref<TDatabaseQuery> q =
      run(other,
          "SELECT current_setting('application_name'), current_setting('TimeZone'), "
          "current_setting('DateStyle'), current_setting('client_encoding'), "
          "current_setting('extra_float_digits'), current_setting('standard_conforming_strings')");
  ASSERT_EQ(q->nextRow(), 1);
  // In the order of the SELECT. With standard_conforming_strings on, a backslash inside '...' is
  // an ordinary character, which is how the statement lexer reads such strings too; changing that
  // setting would make the two disagree about where a string ends.
  const std::vector<std::string> expected = {
      "it's a \"name\"", "UTC", "ISO, YMD", "UTF8", "3", "on"};
  for (int32_t i = 0; i < 6; ++i)
    EXPECT_EQ(toUtf8(q->value(i)->getString()), expected[i]);
  q->free();
  other->close();
}

TEST_F(PgDriver, ServerTypesBecomeValueKinds) {
  // The value kind and the field kind are kept apart because dates and times arrive as text: the
  // value is a string while the column still says which kind of date or time it is.
  struct Case {
    const char* expr;
    int32_t kind;       // value kind, and field kind unless field is set
    const char* text;   // getString of the value; nullptr: not compared
    int32_t field = 0;  // field kind when it differs from the value's
  };
  // An oid is unsigned, so 4294967295 needs the long kind. The numeric has 30 digits, more than a
  // double can hold, and stays exact only as text. The timestamptz written as 12:34:56.000001+02
  // reads as 10:34:56.000001+00 because the session's zone is UTC.
  const std::vector<Case> cases = {
      {"32767::int2", DBTYPE_INT, nullptr},
      {"(-2147483648)::int4", DBTYPE_INT, nullptr},
      {"true", DBTYPE_INT, nullptr},
      {"9223372036854775807::int8", DBTYPE_LONG, nullptr},
      {"4294967295::oid", DBTYPE_LONG, nullptr},
      {"0.1::float4", DBTYPE_FLOAT, nullptr},
      {"'-Infinity'::float8", DBTYPE_DOUBLE, nullptr},
      {"123456789012345678901234.567890::numeric", DBTYPE_STRING,
       "123456789012345678901234.567890"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", DBTYPE_STRING,
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"'{\"b\": [1, 2]}'::jsonb", DBTYPE_STRING, "{\"b\": [1, 2]}"},
      {"'1 day 02:03:04'::interval", DBTYPE_STRING, "1 day 02:03:04"},
      {"ARRAY[1, 2]", DBTYPE_STRING, "{1,2}"},
      {"'2024-02-29'::date", DBTYPE_STRING, "2024-02-29", DBTYPE_DATE},
      {"'12:34:56.789012'::time", DBTYPE_STRING, "12:34:56.789012", DBTYPE_TIME},
      {"'2024-02-29 12:34:56.5'::timestamp", DBTYPE_STRING, "2024-02-29 12:34:56.5",
       DBTYPE_DATETIME},
      {"'2024-02-29 12:34:56.000001+02'::timestamptz", DBTYPE_STRING,
       "2024-02-29 10:34:56.000001+00", DBTYPE_DATETIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Ref<TDatabaseQuery> q = run(std::string("SELECT ") + c.expr);
    ASSERT_EQ(q->nextRow(), 1);
    // A SQL NULL may come as an empty pointer, so the value is checked before it is used.
    ASSERT_TRUE(q->value(0));
    EXPECT_EQ(q->value(0)->kind(), c.kind);
    // A field of 0 in a case means "same as the value's kind", which is how the rows with three
    // entries are read.
    EXPECT_EQ(q->rowRecord()->getField(0)->fType, c.field != 0 ? c.field : c.kind);
    if (c.text != nullptr) {
      EXPECT_EQ(toUtf8(q->value(0)->getString()), c.text);
    }
  }
  // The minus sign is inside the parentheses because a cast binds tighter than it:
  // -2147483648::int4 would first cast 2147483648, which is out of range for int4.
  Ref<TDatabaseQuery> q =
      run("SELECT 32767::int2, (-2147483648)::int4, true, 9223372036854775807::int8, "
          "4294967295::oid, 0.1::float4, '\\x00ff00'::bytea, NULL::int4");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getInt(), 32767);
  // Written as a subtraction because 2147483648 does not fit an int, so the smallest int cannot be
  // spelled as one negated int literal.
  EXPECT_EQ(q->value(1)->getInt(), -2147483647 - 1);
  EXPECT_EQ(q->value(2)->getInt(), 1);
  EXPECT_EQ(q->value(3)->getLong(), 9223372036854775807LL);
  EXPECT_EQ(q->value(4)->getLong(), 4294967295LL);
  EXPECT_EQ(q->value(5)->getFloat(), 0.1f);
  // The bytes are 00 ff 00, so reading them as a C string would give length 0. The size is
  // asserted first, and both strings below are built with an explicit length of 3.
  ASSERT_EQ(q->value(6)->size(), 3);
  EXPECT_EQ(std::string(static_cast<const char*>(q->value(6)->getBlob()), 3),
            std::string("\0\xff\0", 3));
  // Either form of NULL is accepted, an empty pointer or a value that reports itself null; the
  // order of the two tests keeps the empty pointer from being used.
  EXPECT_TRUE(!q->value(7) || q->value(7)->isNull() == 1);
}

TEST_F(PgDriver, ServerErrorsCarryTheirSqlState) {
  run("CREATE TABLE u (id int PRIMARY KEY)");
  run("INSERT INTO u VALUES (1)");
  struct Case {
    const char* sql;
    const char* state;
    int32_t kind;
  };
  // The first case depends on the row inserted above. The last holds two statements that are valid
  // one by one; together they are refused with the state of a syntax error.
  const std::vector<Case> cases = {
      {"INSERT INTO u VALUES (1)", "23505", TDatabaseError::ERROR_STATEMENT},
      {"SELECT 1 / 0", "22012", TDatabaseError::ERROR_STATEMENT},
      {"SELECT * FROM nowhere", "42P01", TDatabaseError::ERROR_STATEMENT},
      {"SELECT 1; SELECT 2", "42601", TDatabaseError::ERROR_STATEMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // No transaction is open, so each failure ends with its own statement and the next case starts
    // on a usable session.
    db->executeQuery(U(c.sql));
    ASSERT_EQ(db->hasError(), 1);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(db->error()->errorType, c.kind);
    EXPECT_NE(toUtf8(db->error()->nativeError()).find(c.state), std::string::npos);
  }
}

// The first failure of a connection carries its code in the message, as the design has
// it; on PostgreSQL that code is the SQLSTATE, shown as its five characters. A failure
// the server did not report has no state and no native text.
TEST_F(PgDriver, FirstFailureShowsItsSqlStateAndNoneWhenThereIsNone) {
  run("CREATE TABLE books (id int)");
  db->executeQuery(u"CREATE TABLE books (id int)");
  EXPECT_EQ(toUtf8(db->error()->error),
            "Error preparing statement : relation \"books\" already exists (42P07) ");
  EXPECT_EQ(toUtf8(db->error()->toString()),
            "(3) Error preparing statement : relation \"books\" already exists (42P07)  : "
            "SQLSTATE 42P07 duplicate_table");
  EXPECT_EQ(state(), "42P07");

  Ref<TDBPostgreSQL> other = pgConnect(database_.name());
  ASSERT_EQ(other->isOpen(), 1);
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(other);
  ASSERT_EQ(q->prepare(u"SELECT ?::int"), 1);
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(toUtf8(other->error()->toString()), "(3) Parameter count mismatch : ");
  EXPECT_EQ(toUtf8(other->nativeErrorMessage(0)), "");
  q->free();
  other->close();
}

// Text that is not UTF-8 never reaches the server as other characters: SQL and values
// handed to the UTF-8 forms are refused as invalid UTF-8, and a real NUL as a NUL.
TEST_F(PgDriver, InvalidUtf8IsRefusedAsSuchAndANulAsANul) {
  struct Case {
    std::string_view bytes;
    const char* flaw;  // what the refusal says
  };
  const std::vector<Case> cases = {
      {std::string_view("\xFF"), "not valid UTF-8"},
      {std::string_view("\xC3("), "not valid UTF-8"},
      {std::string_view("a\xC3"), "not valid UTF-8"},
      {std::string_view("\xED\xA0\x80"), "not valid UTF-8"},  // a surrogate's bytes
      {std::string_view("\xC0\xAF"), "not valid UTF-8"},      // an overlong '/'
      {std::string_view("a\0b", 3), "holds a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const std::string sql = "SELECT '" + std::string(c.bytes) + "'";
    db->executeQuery(std::string_view(sql));
    ASSERT_EQ(db->hasError(), 1);
    // The first failure of the connection carries its " (22021) " after the message.
    const std::string is = c.flaw[0] == 'n' ? "is " : "";
    EXPECT_EQ(
        toUtf8(db->error()->error).rfind("Error preparing statement : the text " + is + c.flaw, 0),
        0u)
        << toUtf8(db->error()->error);
    EXPECT_EQ(state(), "22021");
    EXPECT_EQ(db->executeScript(std::string_view(sql)), 0);
    EXPECT_NE(toUtf8(db->error()->error).find(c.flaw), std::string::npos)
        << toUtf8(db->error()->error);

    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?::text, ?::text"), 1);
    q->setUtf8(0, c.bytes);
    q->setString(1, std::string_view("fine"));
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_EQ(toUtf8(db->error()->error),
              "Failed to bind parameter (0) : a text value " + is + c.flaw);
    EXPECT_EQ(state(), "22021");
    // A lone cut-off lead byte decodes to nothing, which setString would bind as NULL. (A
    // refused value lets the statement go, as a parameter count mismatch does.)
    ASSERT_EQ(q->prepare(u"SELECT ?::text, ?::text"), 1);
    q->setString(0, c.bytes.substr(c.bytes.size() - 1));
    q->setString(1, c.bytes);
    EXPECT_EQ(q->execute(Text()), 0);
    EXPECT_NE(toUtf8(db->error()->error).find(c.flaw), std::string::npos)
        << toUtf8(db->error()->error);
    q->free();
  }
  // Well-formed UTF-8 beyond ASCII goes through untouched, both ways.
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("SELECT ?::text = 'Z\xC3\xBCrich \xF0\x9F\x98\x80', ?::text"), 1);
  q->setUtf8(0, "Z\xC3\xBCrich \xF0\x9F\x98\x80");
  q->setUtf8(1, "\xE2\x82\xAC");
  ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getInt(), 1);
  EXPECT_EQ(q->getUtf8(1), "\xE2\x82\xAC");
  q->free();
}

TEST_F(PgDriver, FailedTransactionRefusesUntilRolledBackAndCommitFails) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  ASSERT_EQ(db->startTransaction(), 1);
  // This insert succeeds. It is the row that would be left behind if the transaction were
  // committed after all, so the count of 0 further down proves the rollback.
  run("INSERT INTO t VALUES (1)");
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare(u"INSERT INTO t VALUES (?)"), 1);
  insert->setInt(0, 1);
  EXPECT_EQ(insert->execute(Text()), 0);
  EXPECT_EQ(state(), "23505");

  // A valid statement, refused only because the transaction has already failed. Its error is filed
  // under the transaction, not the statement, so a caller can tell that the text itself was not at
  // fault.
  db->executeQuery(u"SELECT 1");
  EXPECT_EQ(state(), "25P02");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);

  // Freed while the server refuses everything: released once the transaction ends.
  insert->free();
  // PostgreSQL answers COMMIT in a failed transaction with a rollback and raises no error for it.
  // The result has to be 0 all the same, or the caller would believe that the first insert was
  // kept.
  EXPECT_EQ(db->commit(), 0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
  EXPECT_EQ(toUtf8(db->error()->error).rfind("Error committing transaction : ", 0), 0u);
  // This query runs without a rollback() before it: the refused commit has ended the transaction.
  EXPECT_EQ(number("SELECT count(*) FROM t"), 0);
  // The insert was freed when the server could not yet release it. A count of 0 shows that the
  // release was made up for afterwards and not forgotten.
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
}

// A commit written as SQL that the server answers by rolling back (a statement in the
// transaction failed) fails as commit() does, however it is sent; a rollback asked for is
// no failure.
TEST_F(PgDriver, ACommitTheServerTurnsIntoARollbackFails) {
  run("CREATE TABLE t (id int PRIMARY KEY)");
  struct Way {
    const char* what;
    std::function<int32_t(TDBPostgreSQL&, const Text&)> run;
  };
  const std::vector<Way> ways = {
      {"executeQuery",
       [](TDBPostgreSQL& c, const Text& sql) { return c.executeQuery(sql)->isActive(); }},
      {"prepared",
       [](TDBPostgreSQL& c, const Text& sql) {
         Ref<TDatabaseQuery> q = TDatabaseQuery::Create(c.shared_from_this());
         return q->prepare(sql) == 1 ? q->execute(Text()) : 0;
       }},
      {"script", [](TDBPostgreSQL& c, const Text& sql) { return c.executeScript(sql); }},
  };
  std::vector<std::string> options = {"", "fetch=stream"};
  if (!pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) options.push_back("pooler=transaction");
  for (const std::string& o : options) {
    Ref<TDBPostgreSQL> c = o == "pooler=transaction" ? pgbouncerConnect(database_.name(), o)
                                                     : pgConnect(database_.name(), o);
    ASSERT_EQ(c->isOpen(), 1) << toUtf8(c->error()->toString());
    for (const Way& way : ways) {
      for (const char16_t* commit :
           {u"COMMIT", u"end work", u"/* done */ COMMIT TRANSACTION", u"COMMIT AND CHAIN"}) {
        SCOPED_TRACE(o + ", " + way.what + ", " + toUtf8(commit));
        ASSERT_EQ(c->startTransaction(), 1) << toUtf8(c->error()->toString());
        run(c, "INSERT INTO t VALUES (1)");
        c->executeQuery(u"INSERT INTO t VALUES (1)");
        ASSERT_EQ(c->hasError(), 1);
        EXPECT_EQ(way.run(*c, commit), 0);
        ASSERT_EQ(c->hasError(), 1);
        EXPECT_EQ(c->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
        EXPECT_EQ(toUtf8(c->error()->sqlState()), "25P02");
        EXPECT_EQ(toUtf8(c->error()->error).rfind("Error committing transaction : ", 0), 0u)
            << toUtf8(c->error()->error);
        // AND CHAIN begins the next transaction all the same.
        if (Text(commit).find(u"CHAIN") != Text::npos) {
          EXPECT_EQ(c->rollback(), 1);
        }
        EXPECT_EQ(number(c, "SELECT count(*) FROM t"), 0);
      }
      ASSERT_EQ(c->startTransaction(), 1);
      c->executeQuery(u"SELECT 1 / 0");
      EXPECT_EQ(way.run(*c, u"ROLLBACK"), 1) << toUtf8(c->error()->toString());
      EXPECT_EQ(c->hasError(), 0);
    }
    c->close();
  }
}

TEST_F(PgDriver, PreparedStatementsLiveOnTheServerUntilFreed) {
  Ref<TDatabaseQuery> a = TDatabaseQuery::Create(db);
  Ref<TDatabaseQuery> b = TDatabaseQuery::Create(db);
  // The two texts use different placeholder styles: "?" here, and "$1" written twice below, which
  // is still one parameter, so a single setString fills both places.
  ASSERT_EQ(a->prepare(u"SELECT ?::int + 1"), 1);
  ASSERT_EQ(b->prepare(u"SELECT $1::text || $1"), 1);
  // The view lists only the statements of the session that asks, so the count has to go through
  // `db`. The counting query does not add to the number itself.
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 2);
  a->setInt(0, 41);
  ASSERT_EQ(a->execute(Text()), 1);
  ASSERT_EQ(a->nextRow(), 1);
  EXPECT_EQ(a->value(0)->getInt(), 42);
  b->setString(0, u"ab");
  ASSERT_EQ(b->execute(Text()), 1);
  ASSERT_EQ(b->nextRow(), 1);
  EXPECT_EQ(toUtf8(b->value(0)->getString()), "abab");
  a->free();
  b->free();
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
}

// Letting a statement go never aborts the caller's transaction, also when the server no
// longer has it (DEALLOCATE ALL, DISCARD): its work goes on and commits.
TEST_F(PgDriver, ReleasingAStatementNeverAbortsTheTransaction) {
  run("CREATE TABLE t (id int)");
  ASSERT_EQ(db->startTransaction(), 1);
  Ref<TDatabaseQuery> gone = TDatabaseQuery::Create(db);
  ASSERT_EQ(gone->prepare(u"SELECT 1"), 1);
  Ref<TDatabaseQuery> kept = TDatabaseQuery::Create(db);
  run("INSERT INTO t VALUES (1)");
  run("DEALLOCATE ALL");
  ASSERT_EQ(kept->prepare(u"INSERT INTO t VALUES (2)"), 1);
  gone->free();
  EXPECT_EQ(db->hasError(), 0) << toUtf8(db->error()->toString());
  ASSERT_EQ(kept->execute(Text()), 1) << toUtf8(db->error()->toString());
  kept->free();
  // Released at once where it exists.
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
  ASSERT_EQ(db->commit(), 1) << toUtf8(db->error()->toString());
  EXPECT_EQ(number("SELECT count(*) FROM t"), 2);

  // Freed while a failed transaction refuses everything, released once SQL ends it.
  ASSERT_EQ(db->startTransaction(), 1);
  Ref<TDatabaseQuery> waiting = TDatabaseQuery::Create(db);
  ASSERT_EQ(waiting->prepare(u"SELECT 2"), 1);
  db->executeQuery(u"SELECT 1 / 0");
  waiting->free();
  run("ROLLBACK");
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
}

// The unchecked pattern: prepare, bind, execute(""). The run answers what preparing the
// text answers then: the server's own message and state, and a run once it compiles.
TEST_F(PgDriver, ExecuteAfterAFailedPrepareAnswersWhatPreparingAnswers) {
  run("CREATE TABLE books (title text)");
  run("INSERT INTO books VALUES ('Emma')");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  // The connection's first failure also carries its code: compared up to there.
  const std::string typo = "Error preparing statement : column \"titel\" does not exist";
  EXPECT_EQ(q->prepare(u"SELECT title FROM books WHERE titel LIKE ?"), 0);
  EXPECT_EQ(toUtf8(db->error()->error).rfind(typo, 0), 0u) << toUtf8(db->error()->error);
  EXPECT_EQ(state(), "42703");
  q->setUtf8(0, "E%");
  EXPECT_EQ(q->execute(Text()), 0);
  EXPECT_EQ(toUtf8(db->error()->error).rfind(typo, 0), 0u) << toUtf8(db->error()->error);
  EXPECT_EQ(state(), "42703");

  run("ALTER TABLE books ADD COLUMN titel text");
  run("UPDATE books SET titel = title");
  ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(toUtf8(q->value(0)->getString()), "Emma");
}

TEST_F(PgDriver, LastInsertedIdLeavesNoErrorInsideATransaction) {
  run("CREATE TABLE plain (v int)");
  ASSERT_EQ(db->startTransaction(), 1);
  Ref<TDatabaseQuery> q = run("INSERT INTO plain VALUES (1)");
  // In PostgreSQL, asking for lastval() before any sequence was used is an error, and an error
  // inside a transaction spoils the whole of it. The answer must be 0 with the transaction still
  // healthy.
  EXPECT_EQ(q->lastInsertedId(), 0);  // no sequence used in this session yet
  EXPECT_EQ(db->hasError(), 0);
  run("INSERT INTO plain VALUES (2)");
  // The second insert and this commit are the real proof: had the question above failed on the
  // server, the insert would be refused and nothing would be kept.
  ASSERT_EQ(db->commit(), 1) << toUtf8(db->error()->toString());
  EXPECT_EQ(number("SELECT count(*) FROM plain"), 2);
}

}  // namespace
}  // namespace dbframe::testing

namespace dbframe::testing {
namespace {

TEST_F(PgDriver, ALockNotGrantedAtOnceIsRetryable) {
  run("CREATE TABLE t (id INTEGER)");
  run("INSERT INTO t VALUES (1)");
  // A second session is needed because a session never conflicts with its own row locks.
  Ref<TDBPostgreSQL> holder = pgConnect(database_.name());
  ASSERT_EQ(holder->startTransaction(), 1);
  run(holder, "SELECT id FROM t FOR UPDATE");

  // NOWAIT is essential: both sessions are driven by the same thread, so a plain FOR UPDATE would
  // wait for a lock that nobody is left to release.
  db->executeQuery(u"SELECT id FROM t FOR UPDATE NOWAIT");
  ASSERT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->retryable(), 1);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "55P03");

  // Inside guards: the failed statement leaves the transaction refusing everything, so
  // an inner guard cannot even begin; the chained failure keeps the server's state.
  {
    TDBTransaction outer(db);
    db->executeQuery(u"SELECT id FROM t FOR UPDATE NOWAIT");
    // Read before the inner guard is made: after that the last error carries 25P02, and the
    // retryable 55P03 can no longer be seen.
    EXPECT_EQ(db->error()->retryable(), 1);
    TDBTransaction inner(db);
    EXPECT_EQ(inner.isActive(), 0);
    EXPECT_EQ(toUtf8(db->error()->error).rfind("Error starting transaction : ", 0), 0u);
    EXPECT_EQ(toUtf8(db->error()->sqlState()), "25P02");
    EXPECT_EQ(outer.commit(), 0);  // the server answers the COMMIT by rolling back
  }
  holder->rollback();
  // Success shows two things: the holder's rollback released the row, and the outer guard left
  // `db` without a failed transaction.
  db->executeQuery(u"SELECT id FROM t FOR UPDATE NOWAIT");
  EXPECT_EQ(db->hasError(), 0);
  holder->close();
}

// A guard's roll-back keeps the error it finds whole: the lock's state and retryable()
// still say to try the transaction again after the scope.
TEST_F(PgDriver, ALeftGuardKeepsTheErrorWhole) {
  run("CREATE TABLE t (id INTEGER)");
  run("INSERT INTO t VALUES (1)");
  Ref<TDBPostgreSQL> holder = pgConnect(database_.name());
  ASSERT_EQ(holder->startTransaction(), 1);
  run(holder, "SELECT id FROM t FOR UPDATE");
  {
    TDBTransaction tx(db);
    db->executeQuery(u"SELECT id FROM t FOR UPDATE NOWAIT");
    ASSERT_EQ(db->error()->retryable(), 1);
  }
  EXPECT_EQ(db->error()->retryable(), 1);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "55P03");
  EXPECT_EQ(state(), "55P03");
  EXPECT_EQ(number("SELECT count(*) FROM t"), 1);  // and the transaction is over
  holder->rollback();
  holder->close();
}

// The rows of a result are the client's once received: a commit or rollback on the way
// through them ends no walk.
TEST_F(PgDriver, AWalkOutlivesTheTransactionsInsideIt) {
  run("CREATE TABLE t (id INTEGER)");
  run("INSERT INTO t VALUES (1), (2), (3)");
  Ref<TDatabaseQuery> q = run("SELECT id FROM t ORDER BY id");
  int64_t seen = 0;
  for (const Ref<TQueryRecord>& row : q->rows()) {
    EXPECT_EQ(row->getLong(0), ++seen);
    TDBTransaction tx(db);
    run("UPDATE t SET id = id WHERE id = 1");
    ASSERT_EQ(seen % 2 == 1 ? tx.commit() : tx.rollback(), 1) << toUtf8(db->error()->error);
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(db->hasError(), 0);
}

TEST_F(PgDriver, ScriptsRunEachStatementOnItsOwn) {
  // A COPY that a script cannot feed fails instead of waiting for data; what ran before
  // it stays, and the session is usable afterwards.
  EXPECT_EQ(db->executeScript("CREATE TABLE s (id INTEGER); INSERT INTO s VALUES (1);"
                              "COPY s FROM STDIN; INSERT INTO s VALUES (2)"),
            0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  // The rows of the COPY have nowhere to go, but the script counts as successful and moves on to
  // the insert of 3.
  EXPECT_EQ(db->executeScript("COPY s TO STDOUT; INSERT INTO s VALUES (3)"), 1)
      << toUtf8(db->error()->toString());
  // A function body in dollar quotes holds semicolons of its own; a script may commit.
  EXPECT_EQ(db->executeScript("BEGIN; CREATE FUNCTION f() RETURNS int AS $$ SELECT 1; $$ "
                              "LANGUAGE sql; INSERT INTO s VALUES (f() + 3); COMMIT;"),
            1)
      << toUtf8(db->error()->toString());
  // The rows are 1, 3 and 4, the last from f() + 3 with f() returning 1: count 3, sum 8. The 2 is
  // missing because its insert stood after the COPY that failed.
  Ref<TDatabaseQuery> q = run("SELECT COUNT(*), SUM(id) FROM s");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 3);
  EXPECT_EQ(q->value(1)->getLong(), 8);
  // A failure inside a script's own transaction leaves it for the caller to end.
  EXPECT_EQ(db->executeScript("BEGIN; INSERT INTO s VALUES (9); SELECT 1/0; COMMIT"), 0);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "22012");
  // The transaction was begun by the script's own BEGIN, not by startTransaction, and rollback
  // still ends it. The script stopped at the division, so its COMMIT was not reached.
  EXPECT_EQ(db->rollback(), 1);
  EXPECT_EQ(db->executeScript("SELECT $1"), 0);  // nothing binds a script's parameters
}

// A result set the caller lets go, prepared or not, never keeps its connection (and its
// session) alive.
TEST_F(PgDriver, ADroppedResultSetLetsItsConnectionGo) {
  std::weak_ptr<TDBPostgreSQL> weak;
  {
    Ref<TDBPostgreSQL> other = pgConnect(database_.name());
    ASSERT_EQ(other->isOpen(), 1);
    weak = other;
    Ref<TQueryResultSet> made = other->createResultSet();
    Ref<TQueryResultSet> prepared = other->createResultSet();
    ASSERT_EQ(prepared->prepare(u"SELECT 1"), 1);
    // Both result sets are listed by the connection they were made from. If each side owned the
    // other, none of them would ever be destroyed; the expired weak pointer below shows that
    // letting go of the local references is enough, without free or close.
    EXPECT_EQ(other->queries.size(), 2u);
  }
  EXPECT_TRUE(weak.expired());
}

// A result set moved to another connection by Init leaves the first one's list (and its
// server statement there), so that closing the first one never reaches it afterwards.
TEST_F(PgDriver, AResultSetMovedByInitLeavesTheFirstConnection) {
  Ref<TDBPostgreSQL> other = pgConnect(database_.name());
  ASSERT_EQ(other->isOpen(), 1);
  Ref<TQueryResultSet> rs = db->createResultSet();
  ASSERT_EQ(rs->prepare(u"SELECT 1"), 1);
  ASSERT_EQ(db->queries.size(), 1u);

  EXPECT_EQ(rs->Init(other, u"SELECT 2"), 0);
  EXPECT_TRUE(db->queries.empty());
  EXPECT_EQ(number("SELECT count(*) FROM pg_prepared_statements"), 0);
  ASSERT_EQ(rs->executeQuery(u"SELECT 2"), 1) << toUtf8(other->error()->toString());
  ASSERT_EQ(rs->nextRow(), 1);
  EXPECT_EQ(rs->dataValue(0)->getInt(), 2);
  EXPECT_EQ(other->queries.size(), 1u);
  rs.reset();
  EXPECT_TRUE(other->queries.empty());
  db->close();
  other->close();
}

// A successful open starts from a clean error; a failed one records its own.
TEST_F(PgDriver, ASuccessfulOpenClearsThePreviousError) {
  db->close();
  db->executeQuery(u"SELECT 1");
  ASSERT_EQ(toUtf8(db->error()->error), "The connection is not open");
  EXPECT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(db->hasError(), 0);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_NONE);
  EXPECT_EQ(toUtf8(db->error()->sqlState()), "");
}

// A statement has no data to feed a COPY FROM STDIN, nor a place for the rows of a COPY TO
// STDOUT: the first fails with the server's own message, the second runs as a statement
// without rows, and the session goes on either way (it never waits for copy data).
TEST_F(PgDriver, CopyThroughAStatementNeverLeavesTheSessionWaiting) {
  run("CREATE TABLE c (id int)");
  // The empty text is the default way of fetching. Streaming is run as well because the session
  // must be left ready for the next statement in both modes.
  for (const char* options : {"", "fetch=stream"}) {
    SCOPED_TRACE(options);
    Ref<TDBPostgreSQL> other = pgConnect(database_.name(), options);
    ASSERT_EQ(other->isOpen(), 1);
    other->executeQuery("COPY c FROM STDIN");
    EXPECT_EQ(other->hasError(), 1);
    EXPECT_EQ(other->error()->errorType, TDatabaseError::ERROR_STATEMENT);
    // 57014 is the server's query_canceled, which it reports when the client ends a COPY FROM
    // STDIN with a failure in place of data.
    EXPECT_EQ(toUtf8(other->error()->sqlState()), "57014");
    other->executeQuery("COPY (SELECT 1) TO STDOUT");
    EXPECT_EQ(other->hasError(), 0) << toUtf8(other->error()->toString());
    Ref<TDatabaseQuery> q = other->executeQuery("SELECT count(*) FROM c");
    EXPECT_EQ(other->hasError(), 0) << toUtf8(other->error()->toString());
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getLong(), 0);
  }
}

TEST_F(PgDriver, OneShotTextsRunOnlyAsOneStatement) {
  run("CREATE TABLE s (id int)");
  struct Case {
    const char* sql;
    int32_t affected;  // -1: refused, and nothing of it ran
  };
  // Order matters, since the UPDATE counts what the earlier cases left: 6, 8, 9 and 10 are above
  // 5, hence 4. The fifth text compares ';' with the dollar-quoted ';', which is true, so it
  // inserts its row. The DO block reports 0 although it inserts two rows.
  const std::vector<Case> cases = {
      {"INSERT INTO s VALUES (1); INSERT INTO s VALUES (2)", -1},
      {"INSERT INTO s VALUES (3); /* ; */ INSERT INTO s VALUES (4);", -1},
      {"INSERT INTO s VALUES (5);", 1},
      {"INSERT INTO s VALUES (6); -- ; INSERT INTO s VALUES (7)", 1},
      {"INSERT INTO s SELECT 8 WHERE ';' = $$;$$ /* ; */", 1},
      {"DO $$BEGIN INSERT INTO s VALUES (9); INSERT INTO s VALUES (10); END$$", 0},
      {"UPDATE s SET id = id WHERE id > 5", 4},
  };
  // A streamed session reads a one-shot statement the same way.
  for (const char* options : {"", "fetch=stream"}) {
    SCOPED_TRACE(options);
    // Each mode has to start from an empty table, or the rows of the first pass would change the
    // UPDATE's count and the final list.
    run("TRUNCATE s");
    Ref<TDBPostgreSQL> c = pgConnect(database_.name(), options);
    ASSERT_EQ(c->isOpen(), 1);
    for (const Case& k : cases) {
      SCOPED_TRACE(k.sql);
      Ref<TDatabaseQuery> q = c->executeQuery(U(k.sql));
      if (k.affected < 0) {
        EXPECT_EQ(c->hasError(), 1);
        EXPECT_EQ(toUtf8(c->error()->sqlState()), "42601");
      } else {
        EXPECT_EQ(c->hasError(), 0) << toUtf8(c->error()->toString());
        EXPECT_EQ(q->rowsAffected(), k.affected);
      }
    }
    Ref<TDatabaseQuery> q = run(c, "SELECT string_agg(id::text, ',' ORDER BY id), NULL FROM s");
    ASSERT_EQ(q->nextRow(), 1);
    // 1 to 4 are missing because a refused text runs none of its statements, not even the first. 7
    // stood inside a comment.
    EXPECT_EQ(toUtf8(q->value(0)->getString()), "5,6,8,9,10");
    EXPECT_EQ(q->isNull(1), 1);
    q.reset();
    c->close();
  }
}

TEST_F(PgDriver, NamedParametersBesideCastsSlicesAndOperators) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT (:v)::int + 1, (ARRAY[1,2,3])[1:2], $w || '@' || @w, :v::text"), 1)
      << toUtf8(db->error()->toString());
  // The prefix belongs to the name, so $w and @w are two parameters, while :v, written twice, is
  // one. The slice [1:2], the casts and the quoted '@' yield none.
  EXPECT_EQ(q->parameterIndex(u":v"), 0);
  EXPECT_EQ(q->parameterIndex(u"$w"), 1);
  EXPECT_EQ(q->parameterIndex(u"@w"), 2);
  EXPECT_EQ(q->parameterIndex(u"w"), 2);  // without a prefix: ":", "@", "$" tried in turn
  q->setIntByName(u"v", 41);
  // Here the prefix is required: a bare "w" finds @w, so $w could not be reached that way and
  // would stay unbound.
  q->setUtf8ByName(u"$w", "a");
  q->setUtf8ByName(u"@w", "b");
  ASSERT_EQ(q->execute(Text()), 1) << toUtf8(db->error()->toString());
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 42);
  EXPECT_EQ(toUtf8(q->value(1)->getString()), "{1,2}");
  EXPECT_EQ(toUtf8(q->value(2)->getString()), "a@b");
  EXPECT_EQ(toUtf8(q->value(3)->getString()), "41");

  // "$1" stays positional, and cannot be mixed with names.
  ASSERT_EQ(q->prepare(u"SELECT $1::int"), 1);
  // A dollar sign before a digit is a position, before a letter a name, so "$1" has no entry among
  // the names and gives -1.
  EXPECT_EQ(q->parameterIndex(u"$1"), -1);
  EXPECT_EQ(q->prepare(u"SELECT $1::int, :a"), 0);
  EXPECT_EQ(toUtf8(db->error()->error),
            "Error preparing statement : the text mixes $n placeholders with ? or named ones");
  q->free();
}

}  // namespace
}  // namespace dbframe::testing
