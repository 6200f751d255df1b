// The MariaDB server the tests run against: where it listens comes from DBFRAME_MYSOCKET
// and DBFRAME_MYUSER (tests/mariadb/mariadb_server.sh sets them), and every test gets a
// database of its own, dropped afterwards. Without a server the tests skip, except in CI
// (CI=true), where they fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "database/database.h"
#include "database/textconv.h"
#include "dbmariadb/dbmariadb.h"

namespace dbframe::testing {

inline std::string myEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline bool myConfigured() {
  return !myEnv("DBFRAME_MYSOCKET").empty();
}

// Why the MariaDB tests cannot run here, for the skip or failure message.
inline const char* kNoMariaDBServer =
    "no MariaDB server: run the tests through tests/mariadb/mariadb_server.sh run ..., or set "
    "DBFRAME_MYSOCKET (and DBFRAME_MYUSER) to a running one";

inline bool myRequiredInCi() {
  return myEnv("CI") == "true";
}

// The options that reach the tests' server: its socket, then the given ones.
inline std::string myOptions(const std::string& options = "") {
  std::string all = "socket=" + myEnv("DBFRAME_MYSOCKET");
  if (!options.empty()) all += ";" + options;
  return all;
}

// A connection to dbname (empty: no database) on the tests' server, with the given options.
inline Ref<TDBMariaDB> myConnect(const std::string& dbname, const std::string& options = "") {
  return TDBMariaDB::Create(fromUtf8(dbname), Text(), 0, fromUtf8(myEnv("DBFRAME_MYUSER")), Text(),
                            Text(), fromUtf8(myOptions(options)));
}

// A new, empty database (utf8mb4) for one test; dropped by drop().
class MyDatabase {
 public:
  // Creates the database; name() is empty when that failed (the reason is in error()).
  void create() {
    static int count = 0;
    const std::string candidate =
        "dbframe_t" + std::to_string(getpid()) + "_" + std::to_string(++count);
    Ref<TDBMariaDB> admin = myConnect("");
    if (admin->isOpen() == 0) {
      error_ = toUtf8(admin->error()->toString());
      return;
    }
    admin->executeQuery(fromUtf8("CREATE DATABASE " + candidate + " CHARACTER SET utf8mb4"));
    if (admin->hasError() == 1) {
      error_ = toUtf8(admin->error()->toString());
      return;
    }
    name_ = candidate;
  }
  void drop() {
    if (name_.empty()) return;
    Ref<TDBMariaDB> admin = myConnect("");
    admin->executeQuery(fromUtf8("DROP DATABASE IF EXISTS " + name_));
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
#define DBFRAME_REQUIRE_MARIADB()                           \
  do {                                                      \
    if (!::dbframe::testing::myConfigured()) {              \
      if (::dbframe::testing::myRequiredInCi()) {           \
        FAIL() << ::dbframe::testing::kNoMariaDBServer;     \
      }                                                     \
      GTEST_SKIP() << ::dbframe::testing::kNoMariaDBServer; \
    }                                                       \
  } while (0)

namespace dbframe::testing {

// A test with a connection db to a new database of the tests' server, opened with the
// suite's options(); the database is dropped afterwards.
class MyTest : public ::testing::Test {
 protected:
  // The options db opens with (beside the socket).
  virtual std::string options() const { return ""; }

  void SetUp() override {
    DBFRAME_REQUIRE_MARIADB();
    database_.create();
    ASSERT_FALSE(database_.name().empty()) << database_.error();
    db = myConnect(database_.name(), options());
    ASSERT_EQ(db->isOpen(), 1) << toUtf8(db->error()->toString());
  }
  void TearDown() override {
    if (db) db->close();
    db.reset();
    database_.drop();
  }

  // A second connection to the test's database.
  Ref<TDBMariaDB> other(const std::string& options = "") {
    return myConnect(database_.name(), options);
  }
  // Runs sql on a connection; any recorded error fails the test.
  static Ref<TDatabaseQuery> run(const Ref<TDBConnection>& on, const std::string& sql) {
    Ref<TDatabaseQuery> q = on->executeQuery(fromUtf8(sql));
    EXPECT_EQ(on->hasError(), 0) << sql << ": " << toUtf8(on->error()->toString());
    return q;
  }
  Ref<TDatabaseQuery> run(const std::string& sql) { return run(db, sql); }
  // The first value sql answers as a number; -1 when it answers none.
  int64_t number(const std::string& sql) {
    Ref<TDatabaseQuery> q = run(sql);
    return q->nextRow() == 1 && q->value(0) ? q->value(0)->getLong() : -1;
  }
  // db's last error message and SQLSTATE.
  std::string message() const { return db->hasError() == 1 ? toUtf8(db->error()->error) : ""; }
  std::string state() const { return toUtf8(db->error()->sqlState()); }

  MyDatabase database_;
  Ref<TDBMariaDB> db;
};

}  // namespace dbframe::testing
