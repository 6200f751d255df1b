// A SQLite database file in a fresh temporary folder for the driver's tests, with small
// helpers to run SQL and read single answers; every test ends with no live statement.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe::testing {

class SqliteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db = openDb();
    ASSERT_EQ(db->isOpen(), 1);
  }

  // Every query a test made is gone by now: none of its statements may still be live,
  // and the file must close cleanly.
  void TearDown() override {
    if (!db) return;
    EXPECT_TRUE(db->queries.empty()) << db->queries.size() << " result sets still listed";
    db->resetError();
    db->close();
    EXPECT_EQ(db->hasError(), 0) << narrow(db->error()->toString());
    db.reset();
  }

  // Another connection on the test's file (or on name in the same folder).
  Ref<TDBSQLite> openDb(const std::string& name = "test.db") const {
    return TDBSQLite::Create(dir.text(name), Text(), 0, Text(), Text(), Text(), Text());
  }

  // Runs sql through the connection's executeQuery; any recorded error fails the test.
  Ref<TDatabaseQuery> run(const Text& sql) { return run(db, sql); }
  static Ref<TDatabaseQuery> run(const Ref<TDBSQLite>& conn, const Text& sql) {
    Ref<TDatabaseQuery> q = conn->executeQuery(sql);
    EXPECT_EQ(conn->hasError(), 0) << narrow(sql) << ": " << narrow(conn->error()->toString());
    return q;
  }

  // The first column of the first row of sql as an integer (0 when there is no row).
  int64_t scalar(const Text& sql) {
    Ref<TDatabaseQuery> q = run(sql);
    if (q->nextRow() == 0 || !q->value(0)) return 0;
    return q->value(0)->getLong();
  }
  // The same as text.
  Text scalarText(const Text& sql) {
    Ref<TDatabaseQuery> q = run(sql);
    if (q->nextRow() == 0 || !q->value(0)) return Text();
    return q->value(0)->getString();
  }

  // The connection's current error message (empty when none is recorded).
  std::string message() const { return db->hasError() == 1 ? narrow(db->error()->error) : ""; }

  sqlite3* raw() const { return static_cast<sqlite3*>(db->databaseHandle()); }

  TempDir dir;
  Ref<TDBSQLite> db;
};

}  // namespace dbframe::testing
