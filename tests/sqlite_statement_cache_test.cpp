// Tests of the statements a SQLite connection keeps for texts it runs again: nothing a
// caller sees may differ from compiling every text anew, whatever happened to the schema.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

using ::testing::HasSubstr;

void* handleOf(const Ref<TDatabaseQuery>& q) {
  return q->resultSet ? q->resultSet->stmtHandle : nullptr;
}

// One step of a scenario: which connection runs it, and how.
struct Step {
  enum Kind { Run, Prepare, Execute, Walk, Drop, Script, Deny };
  int conn;   // 0: the connection under test, 1: another one on the same file
  Kind kind;  // Run: executeQuery and walk; Prepare/Execute/Walk/Drop: the held query;
              // Script: executeScript; Deny: an authorizer on the handle refusing to
              // read the table named by sql (none for empty sql)
  Text sql;
};

// The authorizer of a Deny step: refuses every read of the table it is given.
int denyReads(void* table, int action, const char* name, const char*, const char*, const char*) {
  const auto* denied = static_cast<const std::string*>(table);
  return action == SQLITE_READ && name != nullptr && *denied == name ? SQLITE_DENY : SQLITE_OK;
}

// Everything a caller can see of each step, one line each.
class Transcript {
 public:
  Transcript(TempDir& dir, const std::string& options) {
    const Text file = dir.text("scenario-" + std::to_string(++count_) + ".db");
    db_[0] = TDBSQLite::Create(file, Text(), 0, Text(), Text(), Text(), T(options));
    db_[1] = TDBSQLite::Create(file, Text(), 0, Text(), Text(), Text(), Text());
  }
  ~Transcript() {
    held_.reset();
    for (Ref<TDBSQLite>& c : db_)
      c->close();
  }

  std::string play(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      const Ref<TDBSQLite>& c = db_[s.conn];
      out_ += "[" + std::to_string(s.conn) + "] " + narrow(s.sql) + " ->";
      switch (s.kind) {
        case Step::Run: {
          Ref<TDatabaseQuery> q = c->executeQuery(s.sql);
          note(c, 1);
          walk(q);
          break;
        }
        case Step::Prepare:
          held_ = TDatabaseQuery::Create(c);
          note(c, held_->prepare(s.sql));
          break;
        case Step::Execute:
          note(c, held_->execute(u""));
          break;
        case Step::Walk:
          walk(held_);
          break;
        case Step::Drop:
          held_.reset();
          break;
        case Step::Script:
          note(c, c->executeScript(s.sql));
          break;
        case Step::Deny:
          denied_[s.conn] = narrow(s.sql);
          sqlite3_set_authorizer(static_cast<sqlite3*>(c->databaseHandle()),
                                 s.sql.empty() ? nullptr : denyReads, &denied_[s.conn]);
          break;
      }
      out_ += "\n";
    }
    return out_;
  }

 private:
  void note(const Ref<TDBSQLite>& c, int32_t answer) {
    out_ += " " + std::to_string(answer);
    if (c->hasError() == 1) {
      const Ref<TDatabaseError>& e = c->error();
      out_ += " error{" + narrow(e->toString()) + "|" + std::to_string(e->errorValue) + "|" +
              std::to_string(e->errorType) + "}";
    }
  }
  void walk(const Ref<TDatabaseQuery>& q) {
    out_ += " active " + std::to_string(q->isActive());
    while (q->nextRow() == 1) {
      const Ref<TQueryRecord> r = q->rowRecord();
      out_ += " (";
      for (int32_t i = 0; i < r->count(); ++i)
        out_ += narrow(r->getField(i)->name) + "=" + narrow(r->getString(i)) +
                std::to_string(r->getLong(i)) + " ";
      out_ += ")";
    }
  }

  static inline int count_ = 0;
  Ref<TDBSQLite> db_[2];
  std::string denied_[2];
  Ref<TDatabaseQuery> held_;
  std::string out_;
};

// The same scenario played with the cache on (the default) and off must read the same.
class StatementCacheInvisibleTest : public ::testing::Test {
 protected:
  std::string both(const std::vector<Step>& steps) {
    const std::string on = Transcript(dir, "").play(steps);
    const std::string off = Transcript(dir, "statement_cache=0").play(steps);
    EXPECT_EQ(on, off);
    return off;
  }
  TempDir dir;
};

TEST_F(StatementCacheInvisibleTest, DroppedAndRecreatedTable) {
  const std::string t = both({
      {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
      {0, Step::Run, u"INSERT INTO t VALUES (1)"},
      {0, Step::Run, u"SELECT * FROM t"},
      {0, Step::Run, u"DROP TABLE t"},
      {0, Step::Run, u"SELECT * FROM t"},
      {0, Step::Prepare, u"SELECT * FROM t"},
      {0, Step::Execute, u""},
      {0, Step::Run, u"CREATE TABLE t (x TEXT, y INTEGER)"},
      {0, Step::Run, u"INSERT INTO t VALUES ('two', 2)"},
      {0, Step::Run, u"SELECT * FROM t"},
  });
  EXPECT_THAT(t, HasSubstr("[0] SELECT * FROM t -> 1 error{(3) Error preparing statement : no "
                           "such table: t : |1|3} active 0\n"));
  EXPECT_THAT(t, HasSubstr("active 1 (x=two0 y=2 )"));
}

// Another connection's schema change shows when a statement is stepped; once one has
// shown it, this connection compiles against the new schema.
TEST_F(StatementCacheInvisibleTest, TableDroppedByAnotherConnection) {
  const std::string t = both({
      {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
      {0, Step::Run, u"SELECT a FROM t"},
      {0, Step::Run, u"INSERT INTO t (a) VALUES (5)"},
      {1, Step::Run, u"DROP TABLE t"},
      {0, Step::Run, u"SELECT a FROM t"},
      {0, Step::Run, u"INSERT INTO t (a) VALUES (5)"},
      {1, Step::Run, u"CREATE TABLE t (b TEXT, a INTEGER)"},
      {1, Step::Run, u"INSERT INTO t VALUES ('b', 7)"},
      {0, Step::Run, u"SELECT a FROM t"},
      {0, Step::Run, u"SELECT * FROM t"},
      {1, Step::Run, u"ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 9"},
      {0, Step::Run, u"SELECT * FROM t"},
      {1, Step::Run, u"DROP TABLE t"},
      {0, Step::Run, u"SELECT count(*) FROM sqlite_master"},
      {0, Step::Run, u"SELECT * FROM t"},
      {0, Step::Prepare, u"SELECT a FROM t"},
  });
  EXPECT_THAT(t, HasSubstr("[0] SELECT a FROM t -> 1 error{(3) no such table: t : |1|3}"));
  EXPECT_THAT(t, HasSubstr("[0] INSERT INTO t (a) VALUES (5) -> 1 error{(3) Error preparing "
                           "statement : no such table: t : |1|3}"));
  EXPECT_THAT(t, HasSubstr("(b=b0 a=7 c=9 )"));
  EXPECT_THAT(t, HasSubstr("[0] SELECT * FROM t -> 1 error{(3) Error preparing statement : no "
                           "such table: t : |1|3}"));
  EXPECT_THAT(t, HasSubstr("[0] SELECT a FROM t -> 0 error{(3) Error preparing statement"));
}

// Statements that change the schema on this connection, a rollback included, and the
// designed failures of texts that never compile.
TEST_F(StatementCacheInvisibleTest, SchemaChangesAndFailuresOfThisConnection) {
  const std::string t = both({
      {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
      {0, Step::Run, u"BEGIN TRANSACTION"},
      {0, Step::Run, u"CREATE TABLE u (x INTEGER)"},
      {0, Step::Run, u"SELECT x FROM u"},
      {0, Step::Run, u"ROLLBACK TRANSACTION"},
      {0, Step::Run, u"SELECT x FROM u"},
      {0, Step::Prepare, u"SELECT x FROM u"},
      {0, Step::Run, u"SELECT * FROM t"},
      {0, Step::Run, u"/* added */ ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'q'"},
      {0, Step::Prepare, u"SELECT * FROM t"},
      {0, Step::Run, u"INSERT INTO t (a) VALUES (3)"},
      {0, Step::Execute, u""},
      {0, Step::Walk, u""},
      {0, Step::Run, u"SELEC 1"},
      {0, Step::Run, u"SELEC 1"},
      {0, Step::Run, u"SELECT 'open"},
      {0, Step::Run, u"INSERT INTO t VALUES (1, 2, 3)"},
      {0, Step::Run, u"INSERT INTO t VALUES (1, 2, 3)"},
  });
  EXPECT_THAT(t, HasSubstr("[0] SELECT x FROM u -> 0 error{(3) Error preparing statement : no "
                           "such table: u"));
  EXPECT_THAT(t, HasSubstr("(a=3 b=q0 )"));
  EXPECT_THAT(t, HasSubstr("SELEC 1 -> 1 error{(3) Error preparing statement : near \"SELEC\""));
}

// A schema change is recognised by its first word in any case and after any blanks and
// comments; a kept statement reused after it would fail when stepped, not when prepared.
TEST_F(StatementCacheInvisibleTest, SchemaChangesWrittenInAnyForm) {
  for (const Text& drop : {Text(u"/* one */ /* two */ Drop Table t"),
                           Text(u"\t-- a note\n  drop table t"), Text(u"--\nDROP\tTABLE t")}) {
    SCOPED_TRACE(narrow(drop));
    const std::string t = both({
        {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
        {0, Step::Run, u"SELECT * FROM t"},
        {0, Step::Run, drop},
        {0, Step::Run, u"SELECT * FROM t"},
    });
    EXPECT_THAT(t, HasSubstr("[0] SELECT * FROM t -> 1 error{(3) Error preparing statement : no "
                             "such table: t"));
  }
  for (const Text& rollback : {Text(u"  -- undo\n\tRollBack"), Text(u"/**/rollback transaction")}) {
    SCOPED_TRACE(narrow(rollback));
    const std::string t = both({
        {0, Step::Run, u"BEGIN"},
        {0, Step::Run, u"CREATE TABLE u (x INTEGER)"},
        {0, Step::Run, u"SELECT x FROM u"},
        {0, Step::Run, rollback},
        {0, Step::Run, u"SELECT x FROM u"},
    });
    EXPECT_THAT(t, HasSubstr("[0] SELECT x FROM u -> 1 error{(3) Error preparing statement : no "
                             "such table: u"));
  }
}

// A statement that SQLite compiles again in its own step (the schema changed after it was
// prepared, here or on another connection) and that then changes the schema itself: the
// same text prepared afterwards is refused by prepare, as a fresh compile refuses it.
TEST_F(StatementCacheInvisibleTest, RecompiledInItsOwnStepAndChangingTheSchema) {
  for (int changer : {0, 1}) {
    SCOPED_TRACE(changer == 0 ? "changed here" : "changed by another connection");
    const std::string t = both({
        {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
        {0, Step::Prepare, u"ALTER TABLE t ADD COLUMN c INTEGER"},
        {changer, Step::Run, u"CREATE TABLE other (x INTEGER)"},
        {0, Step::Execute, u""},
        {0, Step::Drop, u""},
        {0, Step::Prepare, u"ALTER TABLE t ADD COLUMN c INTEGER"},
        {0, Step::Execute, u""},
        {0, Step::Run, u"ALTER TABLE t ADD COLUMN c INTEGER"},
    });
    EXPECT_THAT(t, HasSubstr("[0] ALTER TABLE t ADD COLUMN c INTEGER -> 0 error{(3) Error "
                             "preparing statement : duplicate column name: c"));
  }
}

// A script changes the schema as a statement does.
TEST_F(StatementCacheInvisibleTest, SchemaChangedByAScript) {
  const std::string t = both({
      {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
      {0, Step::Run, u"INSERT INTO t VALUES (1)"},
      {0, Step::Script, u"SELECT 1; ALTER TABLE t ADD COLUMN b INTEGER"},
      {0, Step::Run, u"INSERT INTO t VALUES (1)"},
      {0, Step::Run, u"SELECT * FROM t"},
      {1, Step::Script, u"DROP TABLE t"},
      {0, Step::Script, u"SELECT 1"},
      {0, Step::Run, u"SELECT * FROM t"},
  });
  EXPECT_THAT(t, HasSubstr("[0] INSERT INTO t VALUES (1) -> 1 error{(3) Error preparing "
                           "statement : table t has 2 columns but 1 values were supplied"));
}

// An authorizer set on the handle is asked about every text prepared from then on, also
// one whose statement the connection keeps.
TEST_F(StatementCacheInvisibleTest, AuthorizerSetOnTheHandle) {
  const std::string t = both({
      {0, Step::Run, u"CREATE TABLE t (a INTEGER)"},
      {0, Step::Run, u"SELECT a FROM t"},
      {0, Step::Deny, u"t"},
      {0, Step::Run, u"SELECT a FROM t"},
      {0, Step::Prepare, u"SELECT a FROM t"},
      {0, Step::Deny, u""},
      {0, Step::Run, u"SELECT a FROM t"},
  });
  EXPECT_THAT(t, HasSubstr("[0] SELECT a FROM t -> 1 error{(3) Error preparing statement : "
                           "access to t.a is prohibited"));
  EXPECT_THAT(t, HasSubstr("[0] SELECT a FROM t -> 0 error{(3) Error preparing statement : "
                           "access to t.a is prohibited"));
}

// Bindings: a kept statement brings nothing of its previous user's values along.
TEST_F(StatementCacheInvisibleTest, BindingsOfAnEarlierUser) {
  const std::string t = both({
      {0, Step::Prepare, u"SELECT ?1 || 'x'"},
      {0, Step::Execute, u""},
      {0, Step::Drop, u""},
      {0, Step::Prepare, u"SELECT ?1 || 'x'"},
      {0, Step::Execute, u""},
  });
  EXPECT_THAT(t, HasSubstr("Parameter count mismatch"));
}

class StatementCacheTest : public SqliteFixture {};

TEST_F(StatementCacheTest, TextRunAgainTakesTheKeptStatement) {
  void* first = nullptr;
  {
    Ref<TDatabaseQuery> q = run(u"SELECT 1");
    first = handleOf(q);
  }
  EXPECT_EQ(db->cachedStatements(), 1);
  Ref<TDatabaseQuery> q = run(u"SELECT 1");
  EXPECT_EQ(handleOf(q), first);
  EXPECT_EQ(db->cachedStatements(), 0) << "a statement in use is not kept";
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
}

// A statement a live query walks is its own; the same text run meanwhile gets another,
// and both walks see every row.
TEST_F(StatementCacheTest, SameTextWhileAnotherQueryWalksIt) {
  run(u"CREATE TABLE t (a INTEGER)");
  run(u"INSERT INTO t VALUES (1), (2), (3)");
  const Text sql = u"SELECT a FROM t ORDER BY a";
  const int32_t before = db->cachedStatements();
  run(sql);  // leaves one kept
  Ref<TDatabaseQuery> walking = run(sql);
  ASSERT_EQ(walking->nextRow(), 1);
  EXPECT_EQ(walking->value(0)->getLong(), 1);
  {
    Ref<TDatabaseQuery> other = run(sql);
    EXPECT_NE(handleOf(other), handleOf(walking));
    int64_t sum = 0;
    while (other->nextRow() == 1)
      sum += other->value(0)->getLong();
    EXPECT_EQ(sum, 6);
  }
  EXPECT_EQ(db->cachedStatements(), before + 1);
  ASSERT_EQ(walking->nextRow(), 1);
  EXPECT_EQ(walking->value(0)->getLong(), 2);
  ASSERT_EQ(walking->nextRow(), 1);
  EXPECT_EQ(walking->value(0)->getLong(), 3);
  EXPECT_EQ(walking->nextRow(), 0);
  walking.reset();
  EXPECT_EQ(db->cachedStatements(), before + 2) << "each comes back, idle";
}

TEST_F(StatementCacheTest, KeptStatementHoldsNoBindingOfItsLastUser) {
  {
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
    q->setString(0, u"secret");
    ASSERT_EQ(q->execute(u""), 1) << message();
  }
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare(u"SELECT ?"), 1);
  ASSERT_EQ(db->cachedStatements(), 0) << "the kept statement was taken";
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(handleOf(q)));
  ASSERT_NE(expanded, nullptr);
  EXPECT_STREQ(expanded, "SELECT NULL");
  sqlite3_free(expanded);
}

TEST_F(StatementCacheTest, CloseFinalisesKeptStatements) {
  run(u"CREATE TABLE t (a INTEGER)");
  run(u"SELECT a FROM t");
  Ref<TDatabaseQuery> live = run(u"SELECT a FROM t");
  run(u"SELECT 1");
  EXPECT_GE(db->cachedStatements(), 2);
  db->close();
  EXPECT_EQ(db->hasError(), 0) << message();  // SQLite refuses to close over a statement
  EXPECT_EQ(db->cachedStatements(), 0);
  EXPECT_EQ(live->isActive(), 0);
  live.reset();
  ASSERT_EQ(db->open(Text(), Text()), 1);
  EXPECT_EQ(scalar(u"SELECT count(*) FROM t"), 0);
}

// The oldest kept statement makes room; statement_cache=0 keeps none at all.
TEST_F(StatementCacheTest, BoundedByTheOption) {
  struct Case {
    const char* options;
    int32_t kept;
  };
  for (const Case& c : {Case{"statement_cache=2", 2}, Case{"statement_cache=0", 0}}) {
    SCOPED_TRACE(c.options);
    Ref<TDBSQLite> conn =
        TDBSQLite::Create(dir.text("bounded.db"), Text(), 0, Text(), Text(), Text(), T(c.options));
    ASSERT_EQ(conn->isOpen(), 1);
    void* second = nullptr;
    for (const Text& sql : {Text(u"SELECT 1"), Text(u"SELECT 2"), Text(u"SELECT 3")}) {
      Ref<TDatabaseQuery> q = run(conn, sql);
      if (sql == u"SELECT 2") second = handleOf(q);
    }
    EXPECT_EQ(conn->cachedStatements(), c.kept);
    if (c.kept == 2) {
      EXPECT_EQ(handleOf(run(conn, u"SELECT 2")), second);
    }
    conn->close();
    EXPECT_EQ(conn->hasError(), 0);
  }
}

// A text too long to be worth keeping is compiled every time.
TEST_F(StatementCacheTest, LongTextIsNotKept) {
  run(u"SELECT 1 -- " + Text(20000, u'x'));
  EXPECT_EQ(db->cachedStatements(), 0);
}

}  // namespace
}  // namespace dbframe::testing
