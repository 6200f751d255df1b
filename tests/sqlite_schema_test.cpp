// Tests of the SQLite connection's schema description: listing the tables and
// describing one table's columns, defaults and creating SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::narrow;
using testing::T;

const Text kProgramsTable =
    u"Create TABLE tbl (id integer primary key AUTOINCREMENT, name varchar(30))";

bool isNullDefault(const Ref<TDBType>& v) {
  return !v || v->isNull() == 1;
}

class SQLiteSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = TDBSQLite::Create(dir.text("schema.db"), u"", 0, u"", u"", u"", u"");
    ASSERT_EQ(db->isOpen(), 1);
  }
  void TearDown() override { db->close(); }

  void exec(const Text& sql) {
    db->executeQuery(sql);
    ASSERT_EQ(db->hasError(), 0) << narrow(sql) << ": " << narrow(db->error()->toString());
  }
  // Leaves a failure recorded on the connection.
  void failStatement() {
    db->executeQuery(u"SELECT * FROM no_such_table");
    ASSERT_EQ(db->hasError(), 1);
  }

  testing::TempDir dir;
  Ref<TDBSQLite> db;
};

TEST_F(SQLiteSchemaTest, DatabaseWithoutTablesListsNone) {
  EXPECT_TRUE(db->getTables().empty());
  EXPECT_EQ(db->hasError(), 0);
}

TEST_F(SQLiteSchemaTest, TemporaryTablesAreListedAfterTheMainOnes) {
  exec(u"CREATE TEMP TABLE scratch (a)");
  exec(u"CREATE TABLE b (a)");
  exec(u"CREATE TABLE a (a)");
  exec(u"CREATE TEMP TABLE scratch2 (a)");
  EXPECT_EQ(db->getTables(), (std::vector<Text>{u"b", u"a", u"scratch", u"scratch2"}));
  EXPECT_EQ(db->hasError(), 0);
}

TEST_F(SQLiteSchemaTest, DescribesTheProgramsTableWithAndWithoutDdl) {
  exec(kProgramsTable);
  for (const int32_t withDDL : {0, 1}) {
    SCOPED_TRACE(withDDL);
    const Ref<TDBTable> t = db->getTableInfo(u"tbl", withDDL);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(t->name, u"tbl");
    ASSERT_EQ(t->columns.size(), 2u);
    ASSERT_NE(t->columns[0], nullptr);
    ASSERT_NE(t->columns[1], nullptr);
    EXPECT_EQ(t->columns[0]->name, u"id");
    EXPECT_EQ(t->columns[0]->dbType, DBTYPE_LONG);
    EXPECT_EQ(t->columns[0]->nullable, 0);
    EXPECT_TRUE(isNullDefault(t->columns[0]->defaultValue));
    EXPECT_EQ(t->columns[1]->name, u"name");
    EXPECT_EQ(t->columns[1]->dbType, DBTYPE_STRING);
    EXPECT_EQ(t->columns[1]->nullable, 0);
    EXPECT_TRUE(isNullDefault(t->columns[1]->defaultValue));
    // SQLite keeps the creating text with its leading keywords in upper case.
    EXPECT_EQ(t->ddl, withDDL == 1 ? u"CREATE TABLE tbl (id integer primary key AUTOINCREMENT, "
                                     u"name varchar(30));\n\n"
                                   : u"")
        << narrow(t->ddl);
  }
}

// The pragma hands out every row's values in the same slots and clears them when it
// moves on: each column must come back with the default of its own row.
TEST_F(SQLiteSchemaTest, EachColumnKeepsItsOwnDefaultAndNotNullFlag) {
  struct Col {
    const char16_t* name;
    int32_t dbType;
    int32_t nullable;
    const char16_t* dflt;  // the default's text as SQLite reports it, or null for none
  };
  struct Case {
    const char16_t* create;
    const char16_t* table;
    std::vector<Col> cols;
  };
  const Case cases[] = {
      {u"CREATE TABLE first_only (a integer DEFAULT 42, b text, c real)",
       u"first_only",
       {{u"a", DBTYPE_LONG, 0, u"42"},
        {u"b", DBTYPE_STRING, 0, nullptr},
        {u"c", DBTYPE_STRING, 0, nullptr}}},
      {u"CREATE TABLE several (a integer DEFAULT 42, b text DEFAULT 'x', c real DEFAULT 1.5, "
       u"d blob, e numeric(10,2) DEFAULT -3, f double)",
       u"several",
       {{u"a", DBTYPE_LONG, 0, u"42"},
        {u"b", DBTYPE_STRING, 0, u"'x'"},
        {u"c", DBTYPE_STRING, 0, u"1.5"},
        {u"d", DBTYPE_BLOB, 0, nullptr},
        {u"e", DBTYPE_DOUBLE, 0, u"-3"},
        {u"f", DBTYPE_DOUBLE, 0, nullptr}}},
      {u"CREATE TABLE not_null (a integer NOT NULL, b text, c text NOT NULL DEFAULT 'z')",
       u"not_null",
       {{u"a", DBTYPE_LONG, 1, nullptr},
        {u"b", DBTYPE_STRING, 0, nullptr},
        {u"c", DBTYPE_STRING, 1, u"'z'"}}},
  };
  for (const Case& c : cases)
    exec(c.create);

  std::vector<Ref<TDBTable>> described;
  for (const Case& c : cases)
    described.push_back(db->getTableInfo(c.table, 1));
  // More statements on the connection must not reach the defaults handed out before.
  exec(u"INSERT INTO not_null (a) VALUES (7)");
  ASSERT_EQ(db->getTables().size(), 3u);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(narrow(c.table));
    const Ref<TDBTable>& t = described[i];
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->columns.size(), c.cols.size());
    for (std::size_t k = 0; k < c.cols.size(); ++k) {
      SCOPED_TRACE(narrow(c.cols[k].name));
      const Ref<TDBColumn>& col = t->columns[k];
      ASSERT_NE(col, nullptr);
      EXPECT_EQ(col->name, c.cols[k].name);
      EXPECT_EQ(col->dbType, c.cols[k].dbType);
      EXPECT_EQ(col->nullable, c.cols[k].nullable);
      if (c.cols[k].dflt == nullptr) {
        EXPECT_TRUE(isNullDefault(col->defaultValue));
        continue;
      }
      ASSERT_NE(col->defaultValue, nullptr);
      EXPECT_EQ(col->defaultValue->isNull(), 0);
      EXPECT_EQ(col->defaultValue->kind(), DBTYPE_STRING);
      EXPECT_EQ(col->defaultValue->getString(), c.cols[k].dflt);
      for (std::size_t o = 0; o < k; ++o) {
        EXPECT_NE(col->defaultValue, t->columns[o]->defaultValue) << "shared with column " << o;
      }
    }
  }
}

TEST_F(SQLiteSchemaTest, QuotesInTableNamesNeitherBreakNorChangeTheStatements) {
  exec(u"CREATE TABLE y (k int)");
  struct Case {
    Text name;
    Text create;  // the same name written as a quoted identifier
  };
  const Case cases[] = {
      {u"a\"b", u"CREATE TABLE \"a\"\"b\" (id integer, v text DEFAULT 'd')"},
      {u"it's", u"CREATE TABLE \"it's\" (id integer, v text DEFAULT 'd')"},
      {u"x\") ; DROP TABLE y; --",
       u"CREATE TABLE \"x\"\") ; DROP TABLE y; --\" (id integer, v text DEFAULT 'd')"},
      {u"'); DROP TABLE y; --",
       u"CREATE TABLE \"'); DROP TABLE y; --\" (id integer, v text DEFAULT 'd')"},
  };
  for (const Case& c : cases)
    exec(c.create);

  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.name));
    const Ref<TDBTable> t = db->getTableInfo(c.name, 1);
    ASSERT_NE(t, nullptr) << narrow(db->error()->toString());
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(t->name, c.name);
    ASSERT_EQ(t->columns.size(), 2u);
    EXPECT_EQ(t->columns[0]->name, u"id");
    EXPECT_EQ(t->columns[1]->name, u"v");
    ASSERT_NE(t->columns[1]->defaultValue, nullptr);
    EXPECT_EQ(t->columns[1]->defaultValue->getString(), u"'d'");
    EXPECT_EQ(t->ddl, c.create + u";\n\n") << narrow(t->ddl);
  }

  std::vector<Text> expected{u"y"};
  for (const Case& c : cases)
    expected.push_back(c.name);
  EXPECT_EQ(db->getTables(), expected);
}

// The creating SQL is looked up as SQLite looks up the table that it describes: names
// compared without regard to ASCII case, a temporary table before a main one.
TEST_F(SQLiteSchemaTest, DdlIsFoundWhereSQLiteFindsTheTable) {
  exec(u"CREATE TABLE Person (id integer, name text)");
  exec(u"CREATE TEMP TABLE Scratch (id integer, name text)");
  exec(u"CREATE TABLE shadow (k int)");
  exec(u"CREATE TEMP TABLE SHADOW (id integer, name text)");
  exec(u"CREATE TABLE \"\u00c4rger\" (id integer, name text)");
  const struct {
    Text asked;
    Text ddl;  // without the closing ";\n\n"; empty: not found, no columns either
  } cases[] = {
      {u"Person", u"CREATE TABLE Person (id integer, name text)"},
      {u"person", u"CREATE TABLE Person (id integer, name text)"},
      {u"PERSON", u"CREATE TABLE Person (id integer, name text)"},
      {u"scratch", u"CREATE TABLE Scratch (id integer, name text)"},
      {u"shadow", u"CREATE TABLE SHADOW (id integer, name text)"},
      {u"\u00c4rger", u"CREATE TABLE \"\u00c4rger\" (id integer, name text)"},
      {u"\u00e4rger", Text()},  // SQLite folds ASCII letters only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.asked));
    const Ref<TDBTable> t = db->getTableInfo(c.asked, 1);
    ASSERT_NE(t, nullptr) << narrow(db->error()->toString());
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(t->name, c.asked);
    EXPECT_EQ(t->columns.size(), c.ddl.empty() ? 0u : 2u);
    EXPECT_EQ(t->ddl, c.ddl.empty() ? c.ddl : c.ddl + u";\n\n") << narrow(t->ddl);
  }
}

// Names that are no table, among them ones that would widen or end either statement if
// they were pasted into it: each is described as an empty table of that name.
TEST_F(SQLiteSchemaTest, MissingTableGivesItsNameWithoutColumnsOrDdl) {
  exec(kProgramsTable);
  exec(u"CREATE TABLE y (k int)");
  for (const Text& name : {Text(u"missing"), Text(u"nope' OR '1'='1"),
                           Text(u"y\"); DROP TABLE y; --"), Text(u"tbl\" OR \"1"), Text()}) {
    SCOPED_TRACE(narrow(name));
    const Ref<TDBTable> t = db->getTableInfo(name, 1);
    ASSERT_NE(t, nullptr) << narrow(db->error()->toString());
    EXPECT_EQ(db->hasError(), 0);
    EXPECT_EQ(t->name, name);
    EXPECT_TRUE(t->columns.empty());
    EXPECT_TRUE(t->ddl.empty()) << narrow(t->ddl);
  }
  EXPECT_EQ(db->getTables(), (std::vector<Text>{u"tbl", u"sqlite_sequence", u"y"}));
}

TEST_F(SQLiteSchemaTest, ClosedConnectionAnswersEmptyAndLeavesTheErrorAlone) {
  exec(kProgramsTable);
  failStatement();
  const Text before = db->error()->toString();
  db->close();
  ASSERT_EQ(db->isOpen(), 0);
  ASSERT_EQ(db->hasError(), 1);

  EXPECT_TRUE(db->getTables().empty());
  EXPECT_EQ(db->getTableInfo(u"tbl", 1), nullptr);
  EXPECT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->toString(), before);

  // A connection that never opened has no error to keep, and gains none.
  const Ref<TDBSQLite> never = TDBSQLite::Create(u"", u"", 0, u"", u"", u"", u"");
  ASSERT_EQ(never->isOpen(), 0);
  EXPECT_TRUE(never->getTables().empty());
  EXPECT_EQ(never->getTableInfo(u"tbl", 0), nullptr);
  EXPECT_EQ(never->hasError(), 0);
}

// An error left by an earlier statement neither spoils the description nor outlives it.
TEST_F(SQLiteSchemaTest, SuccessfulCallsClearAnErrorLeftBefore) {
  exec(kProgramsTable);

  failStatement();
  EXPECT_EQ(db->getTables(), (std::vector<Text>{u"tbl", u"sqlite_sequence"}));
  EXPECT_EQ(db->hasError(), 0);

  for (const int32_t withDDL : {0, 1}) {
    SCOPED_TRACE(withDDL);
    failStatement();
    const Ref<TDBTable> t = db->getTableInfo(u"tbl", withDDL);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->columns.size(), 2u);
    EXPECT_EQ(t->ddl.empty(), withDDL == 0);
    EXPECT_EQ(db->hasError(), 0);
  }
}

// Refuses what its test names, so that one statement of an operation fails.
int refuse(void* what, int action, const char*, const char* column, const char*, const char*) {
  const char* refused = static_cast<const char*>(what);
  if (std::strcmp(refused, "pragma") == 0 && action == SQLITE_PRAGMA) return SQLITE_DENY;
  if (std::strcmp(refused, "read") == 0 && action == SQLITE_READ) return SQLITE_DENY;
  if (std::strcmp(refused, "read sql") == 0 && action == SQLITE_READ && column != nullptr &&
      std::strcmp(column, "sql") == 0) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

TEST_F(SQLiteSchemaTest, FailedStatementsAreRecordedAndYieldWhatWasRead) {
  exec(kProgramsTable);
  auto* handle = static_cast<sqlite3*>(db->databaseHandle());

  char pragma[] = "pragma";
  sqlite3_set_authorizer(handle, refuse, pragma);
  EXPECT_EQ(db->getTableInfo(u"tbl", 1), nullptr);
  EXPECT_EQ(db->hasError(), 1);
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);

  char readSql[] = "read sql";
  sqlite3_set_authorizer(handle, refuse, readSql);
  const Ref<TDBTable> t = db->getTableInfo(u"tbl", 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columns.size(), 2u);
  EXPECT_TRUE(t->ddl.empty());
  EXPECT_EQ(db->hasError(), 1);

  char read[] = "read";
  sqlite3_set_authorizer(handle, refuse, read);
  EXPECT_TRUE(db->getTables().empty());
  EXPECT_EQ(db->hasError(), 1);

  sqlite3_set_authorizer(handle, nullptr, nullptr);
  EXPECT_EQ(db->getTables().size(), 2u);
  EXPECT_EQ(db->hasError(), 0);
}

// Stops SQLite's virtual machine once *left instructions have run; counts down to -1.
int interruptWhenDone(void* left) {
  int& n = *static_cast<int*>(left);
  return n-- == 0 ? 1 : 0;
}

// A walk over the rows that SQLite breaks off after any of its instructions, the first
// row's too: each operation either answers everything with nothing recorded or leaves the
// failure recorded, and getTableInfo answers none rather than the columns read so far.
TEST_F(SQLiteSchemaTest, WalkBrokenOffAtAnyStepIsNeverAnsweredAsComplete) {
  constexpr int kColumns = 24;
  Text create = u"CREATE TABLE wide (c0 integer DEFAULT 0";
  for (int i = 1; i < kColumns; ++i)
    create += u", c" + T(std::to_string(i)) + u" text";
  create += u")";
  exec(create);
  for (int i = 0; i < 8; ++i)
    exec(u"CREATE TABLE t" + T(std::to_string(i)) + u" (a)");
  auto* handle = static_cast<sqlite3*>(db->databaseHandle());
  const Ref<TDBTable> whole = db->getTableInfo(u"wide", 1);
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(whole->columns.size(), static_cast<std::size_t>(kColumns));
  const std::size_t tables = db->getTables().size();

  for (const int32_t withDDL : {-1, 0, 1}) {  // -1: the table list
    SCOPED_TRACE(withDDL);
    int broken = 0;
    for (int at = 0;; ++at) {
      SCOPED_TRACE(at);
      int left = at;
      sqlite3_progress_handler(handle, 1, interruptWhenDone, &left);
      std::size_t answered = 0;
      bool none = false;
      Text ddl;
      if (withDDL < 0) {
        answered = db->getTables().size();
      } else {
        const Ref<TDBTable> t = db->getTableInfo(u"wide", withDDL);
        none = t == nullptr;
        if (t) answered = t->columns.size();
        if (t) ddl = t->ddl;
      }
      sqlite3_progress_handler(handle, 0, nullptr, nullptr);
      if (left >= 0) break;  // ran to its end before the instruction came
      ++broken;
      ASSERT_EQ(db->hasError(), 1) << "broken off and answered " << answered;
      EXPECT_EQ(db->error()->errorValue, SQLITE_INTERRUPT);
      if (withDDL < 0) {
        EXPECT_LE(answered, tables);
        continue;
      }
      // Columns read so far are not the table; a failed DDL query leaves the columns.
      EXPECT_TRUE(none || answered == static_cast<std::size_t>(kColumns)) << answered;
      EXPECT_TRUE(ddl.empty() || ddl == whole->ddl);
    }
    EXPECT_GT(broken, kColumns);
    EXPECT_EQ(db->hasError(), 0);
  }
}

}  // namespace
}  // namespace dbframe
