// The PostgreSQL server the tests run against: where it listens comes from DBFRAME_PGHOST,
// DBFRAME_PGPORT and DBFRAME_PGUSER (tests/pg/pg_server.sh sets them), and every test gets
// a database of its own, dropped afterwards. Without a server the tests skip, except in CI
// (CI=true), where they fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/textconv.h"
#include "dbpostgres/dbpostgres.h"

namespace dbframe::testing {

inline std::string pgEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// UTF-8 test text as the library's text.
inline Text U(const std::string& s) {
  return fromUtf8(s);
}

inline bool pgConfigured() {
  return !pgEnv("DBFRAME_PGHOST").empty();
}

// Why the PostgreSQL tests cannot run here, for the skip or failure message.
inline const char* kNoPgServer =
    "no PostgreSQL server: run the tests through tests/pg/pg_server.sh run ..., or set "
    "DBFRAME_PGHOST (and DBFRAME_PGPORT, DBFRAME_PGUSER) to a running one";

inline bool pgRequiredInCi() {
  return pgEnv("CI") == "true";
}

// A connection to dbname on the tests' server, with the given options.
inline Ref<TDBPostgreSQL> pgConnect(const std::string& dbname, const std::string& options = "") {
  const std::string port = pgEnv("DBFRAME_PGPORT");
  return TDBPostgreSQL::Create(fromUtf8(dbname), fromUtf8(pgEnv("DBFRAME_PGHOST")),
                               port.empty() ? 0 : std::atoi(port.c_str()),
                               fromUtf8(pgEnv("DBFRAME_PGUSER")), Text(), Text(),
                               fromUtf8(options));
}

// A connection to dbname through the tests' pgbouncer, which the test command starts in
// front of the server (DBFRAME_PGBOUNCER_PORT says where).
inline Ref<TDBPostgreSQL> pgbouncerConnect(const std::string& dbname,
                                           const std::string& options = "") {
  return TDBPostgreSQL::Create(fromUtf8(dbname), fromUtf8(pgEnv("DBFRAME_PGHOST")),
                               std::atoi(pgEnv("DBFRAME_PGBOUNCER_PORT").c_str()),
                               fromUtf8(pgEnv("DBFRAME_PGUSER")), Text(), Text(),
                               fromUtf8(options));
}

// A new, empty database for one test; dropped (with any session still on it) by drop().
class PgDatabase {
 public:
  // Creates the database; name() is empty when that failed (the reason is in error()).
  void create() {
    static int count = 0;
    const std::string candidate =
        "dbframe_t" + std::to_string(getpid()) + "_" + std::to_string(++count);
    Ref<TDBPostgreSQL> admin = pgConnect("postgres");
    if (admin->isOpen() == 0) {
      error_ = toUtf8(admin->error()->toString());
      return;
    }
    admin->executeQuery(fromUtf8("CREATE DATABASE " + candidate));
    if (admin->hasError() == 1) {
      error_ = toUtf8(admin->error()->toString());
      return;
    }
    name_ = candidate;
  }
  void drop() {
    if (name_.empty()) return;
    Ref<TDBPostgreSQL> admin = pgConnect("postgres");
    admin->executeQuery(fromUtf8("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"));
    name_.clear();
  }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::string error_;
};

}  // namespace dbframe::testing

// Skips the test without a server, or fails it in CI, where the server must be there.
#define DBFRAME_REQUIRE_PG()                           \
  do {                                                 \
    if (!::dbframe::testing::pgConfigured()) {         \
      if (::dbframe::testing::pgRequiredInCi()) {      \
        FAIL() << ::dbframe::testing::kNoPgServer;     \
      }                                                \
      GTEST_SKIP() << ::dbframe::testing::kNoPgServer; \
    }                                                  \
  } while (0)

namespace dbframe::testing {

// A test on a new database of the tests' server, dropped afterwards. Base is the test's
// googletest base: a suite parameterised over engines passes its TestWithParam.
template <class Base = ::testing::Test>
class PgDatabaseTest : public Base {
 protected:
  void SetUp() override {
    DBFRAME_REQUIRE_PG();
    createDatabase();
  }
  void TearDown() override { database_.drop(); }

  // Makes the test's database; fails the test when the server refuses.
  void createDatabase() {
    database_.create();
    ASSERT_FALSE(database_.name().empty()) << database_.error();
  }

  // Runs sql on a connection; any recorded error fails the test.
  static Ref<TDatabaseQuery> run(const Ref<TDBConnection>& on, const std::string& sql) {
    Ref<TDatabaseQuery> q = on->executeQuery(U(sql));
    EXPECT_EQ(on->hasError(), 0) << sql << ": " << toUtf8(on->error()->toString());
    return q;
  }
  // The first value sql answers as a number; -1 when it answers none.
  static int64_t number(const Ref<TDBConnection>& on, const std::string& sql) {
    Ref<TDatabaseQuery> q = run(on, sql);
    return q->nextRow() == 1 && q->value(0) ? q->value(0)->getLong() : -1;
  }

  PgDatabase database_;
};

// The same, with a connection db to that database opened with the suite's options().
class PgTest : public PgDatabaseTest<> {
 protected:
  // The options db opens with.
  virtual std::string options() const { return ""; }

  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = pgConnect(database_.name(), options());
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  }
  void TearDown() override {
    if (db) db->close();
    db.reset();
    PgDatabaseTest::TearDown();
  }

  using PgDatabaseTest::number;
  using PgDatabaseTest::run;
  // run and number on db.
  Ref<TDatabaseQuery> run(const std::string& sql) { return run(db, sql); }
  int64_t number(const std::string& sql) { return number(db, sql); }
  // The SQLSTATE of db's last error.
  std::string state() const { return TDBPostgreSQL::sqlState(db->error()->errorValue); }

  Ref<TDBPostgreSQL> db;
};

}  // namespace dbframe::testing
