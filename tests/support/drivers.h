// The engines every driver-independent suite runs on, and the fixture that opens a fresh
// database on each: SQLite on a temporary file, PostgreSQL on a new database of the tests'
// server, directly (rows buffered, and streamed) and through pgbouncer in transaction
// pooling mode, and MariaDB on a new database of its test server (rows buffered, and
// streamed) where that driver is built. A suite instantiates over kDrivers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "database/database.h"
#include "dbpostgres/dbpostgres.h"
#include "dbsqlite/dbsqlite.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"
#ifdef DBFRAME_TEST_MARIADB
#include "support/mariadb_server.h"
#endif

namespace dbframe::testing {

enum class Engine { SQLite, PostgreSQL, MariaDB };

// What differs between the engines, and nothing else.
struct Driver {
  const char* name;
  Engine engine;
  const char* autoId;        // an integer key that numbers new rows itself
  const char* blobType;      // the column type for bytes
  int32_t integerKind;       // the value (and field) kind an INTEGER column reads back as
  int32_t doubleColumn;      // the field kind of a DOUBLE PRECISION column in a description
  bool negativeZero;         // -0.0 stored keeps its sign (SQLite stores it as 0)
  const char* uniqueState;   // sqlState() of a unique violation ("": the engine has none)
  const char* options = "";  // the connection's options
  bool pooled = false;       // through pgbouncer: no session state between transactions
  // A schema change runs inside a transaction; MariaDB would commit the transaction
  // instead, and its driver refuses the statement there.
  bool schemaInTransactions = true;
};

inline const Driver kSqlite{
    "SQLite", Engine::SQLite, "INTEGER PRIMARY KEY", "BLOB", DBTYPE_LONG, DBTYPE_STRING, false, ""};
inline const Driver kPostgres{"PostgreSQL",
                              Engine::PostgreSQL,
                              "SERIAL PRIMARY KEY",
                              "BYTEA",
                              DBTYPE_INT,
                              DBTYPE_DOUBLE,
                              true,
                              "23505"};
inline const Driver kPostgresStreamed{"PostgreSQLStreamed",
                                      Engine::PostgreSQL,
                                      "SERIAL PRIMARY KEY",
                                      "BYTEA",
                                      DBTYPE_INT,
                                      DBTYPE_DOUBLE,
                                      true,
                                      "23505",
                                      "fetch=stream"};
inline const Driver kPostgresPooled{"PostgreSQLThroughPgbouncer",
                                    Engine::PostgreSQL,
                                    "SERIAL PRIMARY KEY",
                                    "BYTEA",
                                    DBTYPE_INT,
                                    DBTYPE_DOUBLE,
                                    true,
                                    "23505",
                                    "pooler=transaction",
                                    true};
inline const Driver kMariaDB{"MariaDB",
                             Engine::MariaDB,
                             "INTEGER PRIMARY KEY AUTO_INCREMENT",
                             "LONGBLOB",
                             DBTYPE_INT,
                             DBTYPE_DOUBLE,
                             false,
                             "23000",
                             "",
                             false,
                             false};
inline const Driver kMariaDBStreamed{"MariaDBStreamed",
                                     Engine::MariaDB,
                                     "INTEGER PRIMARY KEY AUTO_INCREMENT",
                                     "LONGBLOB",
                                     DBTYPE_INT,
                                     DBTYPE_DOUBLE,
                                     false,
                                     "23000",
                                     "fetch=stream",
                                     false,
                                     false};

// The type name the driver's loader answers to.
inline const char* typeName(const Driver& driver) {
  return driver.engine == Engine::PostgreSQL ? "POSTGRESQL"
         : driver.engine == Engine::MariaDB  ? "MARIADB"
                                             : "SQLITE";
}

// A statement that runs for many seconds on the driver's engine unless it is stopped. On
// MariaDB a scan, not SLEEP(): with other sessions sleeping too, the server stops a SLEEP()
// seconds late, or lets it end without an error.
inline std::string longStatement(const Driver& driver) {
  return driver.engine == Engine::PostgreSQL ? "SELECT pg_sleep(10)"
         : driver.engine == Engine::MariaDB
             ? "SELECT count(*) FROM seq_1_to_300000000 WHERE seq % 7 = 8"
             : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
               "WHERE x < 10000000000) SELECT count(*) FROM c";
}

// The driver's name in test listings, in place of its bytes.
inline void PrintTo(const Driver& driver, std::ostream* out) {
  *out << driver.name;
}

class DriverTest : public PgDatabaseTest<::testing::TestWithParam<Driver>> {
 protected:
  void SetUp() override {
    if (GetParam().engine == Engine::MariaDB) {
#ifdef DBFRAME_TEST_MARIADB
      DBFRAME_REQUIRE_MARIADB();
      myDatabase_.create();
      ASSERT_FALSE(myDatabase_.name().empty()) << myDatabase_.error();
      db = myConnect(myDatabase_.name(), GetParam().options);
      url_ = "mariadb://" + myEnv("DBFRAME_MYUSER") + "@/" + myDatabase_.name() +
             "?socket=" + percentEncoded(myEnv("DBFRAME_MYSOCKET"));
      if (*GetParam().options != 0) url_ += std::string("&") + GetParam().options;
#endif
    } else if (GetParam().engine == Engine::PostgreSQL) {
      DBFRAME_REQUIRE_PG();
      if (GetParam().pooled && pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) {
        if (pgRequiredInCi()) FAIL() << "no pgbouncer in front of the tests' server";
        GTEST_SKIP() << "no pgbouncer: DBFRAME_PGBOUNCER_PORT is not set";
      }
      ASSERT_NO_FATAL_FAILURE(createDatabase());
      db = GetParam().pooled ? pgbouncerConnect(database_.name(), GetParam().options)
                             : pgConnect(database_.name(), GetParam().options);
      // Where the same database is, written as a URL: the socket folder is the host.
      const std::string port =
          pgEnv(GetParam().pooled ? "DBFRAME_PGBOUNCER_PORT" : "DBFRAME_PGPORT");
      url_ = "postgresql://" + pgEnv("DBFRAME_PGUSER") + "@" +
             percentEncoded(pgEnv("DBFRAME_PGHOST")) + ":" + port + "/" + database_.name();
      if (*GetParam().options != 0) url_ += std::string("?") + GetParam().options;
    } else {
      db =
          TDBSQLite::Create(dir_.text("conformance.db"), Text(), 0, Text(), Text(), Text(), Text());
      url_ = "sqlite:" + percentEncoded(toUtf8(dir_.text("conformance.db")));
    }
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  }

  void TearDown() override {
    if (db) db->close();
    db.reset();
#ifdef DBFRAME_TEST_MARIADB
    myDatabase_.drop();
#endif
    PgDatabaseTest::TearDown();
  }

  // Runs sql; any recorded error fails the test.
  Ref<TDatabaseQuery> run(const std::string& sql) {
    return PgDatabaseTest::run(db, sql);
  }
  int64_t scalar(const std::string& sql) {
    return number(db, sql);
  }
  Ref<TDatabaseQuery> prepared(const std::string& sql) {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    EXPECT_EQ(q->prepare(U(sql)), 1) << sql << ": " << toUtf8(db->error()->toString());
    return q;
  }
  std::string message() const {
    return db->hasError() == 1 ? toUtf8(db->error()->error) : "";
  }
  // The ids in table t, in order.
  std::vector<int64_t> ids(const std::string& table) {
    std::vector<int64_t> out;
    Ref<TDatabaseQuery> q = run("SELECT id FROM " + table + " ORDER BY id");
    while (q->nextRow() == 1)
      out.push_back(q->value(0)->getLong());
    return out;
  }
  static std::string percentEncoded(const std::string& s) {
    std::string out;
    for (const char c : s) {
      if (c == '/' || c == '%' || c == '?' || c == '@' || c == ':' || c == ' ') {
        static const char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
      } else {
        out += c;
      }
    }
    return out;
  }

  Ref<TDBConnection> db;
  std::string url_;  // the URL of the test's database

 private:
  TempDir dir_;
#ifdef DBFRAME_TEST_MARIADB
  MyDatabase myDatabase_;
#endif
};

// Every server the tests reach, directly and through a pooler, each in its plain form.
inline std::vector<Driver> serverDrivers() {
  std::vector<Driver> drivers = {kPostgres, kPostgresPooled};
#ifdef DBFRAME_TEST_MARIADB
  drivers.push_back(kMariaDB);
#endif
  return drivers;
}

// Every driver this build has.
inline std::vector<Driver> allDrivers() {
  std::vector<Driver> drivers = {kSqlite, kPostgres, kPostgresStreamed, kPostgresPooled};
#ifdef DBFRAME_TEST_MARIADB
  drivers.push_back(kMariaDB);
  drivers.push_back(kMariaDBStreamed);
#endif
  return drivers;
}

// Every engine, for INSTANTIATE_TEST_SUITE_P(Drivers, Suite, kDrivers, driverName).
inline const auto kDrivers = ::testing::ValuesIn(allDrivers());
inline std::string driverName(const ::testing::TestParamInfo<Driver>& info) {
  return info.param.name;
}

}  // namespace dbframe::testing
