// Tests of binding by parameter name: the three prefixes, names with and without their
// prefix, every by-name setter, and unknown names.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

using NamedParametersTest = SqliteFixture;

// With ':' the statement reads "SELECT :a, :b, :a". SQLite numbers a named parameter where it
// first appears and reuses that number when the name returns, so three columns share two
// parameters: a at position 0 and b at position 1, counted from zero.
TEST_F(NamedParametersTest, EveryPrefixIsFoundWithOrWithoutIt) {
  for (const char prefix : {':', '@', '$'}) {
    SCOPED_TRACE(prefix);
    const std::string p(1, prefix);
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare("SELECT " + p + "a, " + p + "b, " + p + "a"), 1) << message();
    EXPECT_EQ(q->parameterIndex(p + "a"), 0);
    EXPECT_EQ(q->parameterIndex(p + "b"), 1);
    EXPECT_EQ(q->parameterIndex("b"), 1);
    // The UTF-16 overload has to agree with the UTF-8 one, both with the prefix and without it.
    EXPECT_EQ(q->parameterIndex(fromUtf8(p + "b")), 1);
    EXPECT_EQ(q->parameterIndex(u"b"), 1);
    // Not found is -1 because 0 is a valid position.
    EXPECT_EQ(q->parameterIndex("c"), -1);
    EXPECT_EQ(q->parameterIndex(""), -1);
    // Pairs ':' with '@', and both '@' and '$' with ':'. A lookup that dropped the written prefix
    // and retried the bare name would find a here and fail the check.
    const std::string other(1, prefix == ':' ? '@' : ':');
    EXPECT_EQ(q->parameterIndex(other + "a"), -1) << "a written prefix must match";

    // One value is bound with its prefix and one without. The 4 then has to show up in columns 0
    // and 2, since both read parameter 0.
    EXPECT_EQ(q->setIntByName(p + "a", 4), 1);
    EXPECT_EQ(q->setUtf8ByName("b", "x"), 1);
    ASSERT_EQ(q->execute(""), 1) << message();
    ASSERT_EQ(q->nextRow(), 1);
    EXPECT_EQ(q->value(0)->getLong(), 4);
    EXPECT_EQ(q->getUtf8(1), "x");
    EXPECT_EQ(q->value(2)->getLong(), 4) << "a name used twice is one parameter";
  }
}

TEST_F(NamedParametersTest, EveryByNameSetterBindsItsKind) {
  // The column has no declared type, so SQLite applies no affinity and keeps the storage class
  // that was bound. In a TEXT column the -7 would be stored as text and typeof could not tell the
  // setters apart.
  run(u"CREATE TABLE t (v)");
  const struct {
    const char* what;
    std::function<int32_t(TDatabaseQuery&)> bind;
    // The expected text shows the storage class and the value together. 1 << 40 does not fit in 32
    // bits, so a long cut to an int would show, and the float cases are exact in binary, so
    // widening them to double adds no stray digits.
    const char16_t* stored;  // typeof(v) || ':' || v
  } cases[] = {
      {"int", [](TDatabaseQuery& q) { return q.setIntByName(":v", -7); }, u"integer:-7"},
      {"int Text", [](TDatabaseQuery& q) { return q.setIntByName(u":v", 7); }, u"integer:7"},
      {"long", [](TDatabaseQuery& q) { return q.setLongByName("v", int64_t{1} << 40); },
       u"integer:1099511627776"},
      {"long Text", [](TDatabaseQuery& q) { return q.setLongByName(u"v", 2); }, u"integer:2"},
      {"float", [](TDatabaseQuery& q) { return q.setFloatByName("v", 0.5f); }, u"real:0.5"},
      {"float Text", [](TDatabaseQuery& q) { return q.setFloatByName(u"v", 1.5f); }, u"real:1.5"},
      {"double", [](TDatabaseQuery& q) { return q.setDoubleByName("v", 2.25); }, u"real:2.25"},
      {"double Text", [](TDatabaseQuery& q) { return q.setDoubleByName(u"v", 3.5); }, u"real:3.5"},
      {"string", [](TDatabaseQuery& q) { return q.setStringByName("v", "s"); }, u"text:s"},
      {"string Text", [](TDatabaseQuery& q) { return q.setStringByName(u"v", u"s"); }, u"text:s"},
      {"string empty", [](TDatabaseQuery& q) { return q.setStringByName("v", ""); }, u"null"},
      {"text empty", [](TDatabaseQuery& q) { return q.setTextByName(u"v", u""); }, u"text:"},
      {"utf8 empty", [](TDatabaseQuery& q) { return q.setUtf8ByName("v", ""); }, u"text:"},
      {"utf8 Text name", [](TDatabaseQuery& q) { return q.setUtf8ByName(u":v", "\xC3\xA9"); },
       u"text:\u00E9"},
      {"null", [](TDatabaseQuery& q) { return q.setNullByName("v"); }, u"null"},
      {"null Text", [](TDatabaseQuery& q) { return q.setNullByName(u"v"); }, u"null"},
      {"value", [](TDatabaseQuery& q) { return q.bindValueByName("v", TDBLong::Set(9)); },
       u"integer:9"},
      {"value Text", [](TDatabaseQuery& q) { return q.bindValueByName(u"v", TDBInt::Set(8)); },
       u"integer:8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // scalarText reads a single value, so the table must hold only the row of the current case.
    run(u"DELETE FROM t");
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"INSERT INTO t VALUES (:v)"), 1);
    EXPECT_EQ(c.bind(*q), 1);
    ASSERT_EQ(q->execute(u""), 1) << message();
    // In SQL, joining NULL with || gives NULL, which coalesce turns into 'null'. Empty text gives
    // "text:" instead, so the two stay distinguishable.
    EXPECT_EQ(scalarText(u"SELECT coalesce(typeof(v) || ':' || v, 'null') FROM t"), c.stored);
  }
}

TEST_F(NamedParametersTest, AnUnknownNameBindsNothingAndIsNamedInTheError) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("SELECT :id"), 1);
  // SQLite compares parameter names case-sensitively, so :ID does not match the :id in the
  // statement.
  EXPECT_EQ(q->setIntByName(":ID", 1), 0) << "names are exact";
  EXPECT_EQ(db->error()->error, u"Unknown parameter name : :ID");
  EXPECT_EQ(db->error()->errorType, TDatabaseError::ERROR_STATEMENT);
  EXPECT_EQ(db->error()->errorValue, 0);
  // The failed lookup must leave the bindings as they were, not reserve a slot for a value that
  // has no position.
  EXPECT_EQ(q->resultSet->bindCount, 0) << "nothing bound";

  // The same query stays usable after the failed setter: the bare name finds :id, and the 5 is
  // what the row returns.
  EXPECT_EQ(q->setIntByName("id", 5), 1);
  ASSERT_EQ(q->execute(""), 1) << "a later success clears the error: " << message();
  EXPECT_EQ(db->hasError(), 0);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 5);

  // Nothing prepared yet: every name is unknown.
  Ref<TDatabaseQuery> fresh = TDatabaseQuery::Create(db);
  EXPECT_EQ(fresh->parameterIndex(":id"), -1);
  EXPECT_EQ(fresh->setStringByName(u"id", u"x"), 0);
  // The message repeats the name as the caller wrote it: "id" here without a prefix, ":ID" above
  // with one.
  EXPECT_EQ(db->error()->error, u"Unknown parameter name : id");
}

TEST_F(NamedParametersTest, ANameHoldingANulIsUnknown) {
  // SQLite reads a name up to its first NUL: ":a" followed by more must not find ":a".
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("SELECT :a"), 1) << message();
  // The explicit length keeps all four characters: ':', 'a', NUL and 'x'. Built from the literal
  // alone, the string would end at the NUL and be plain ":a", which is found.
  const std::string withNul(":a\0x", 4);
  const Text wide(u":a\0", 3);
  EXPECT_EQ(q->parameterIndex(std::string_view(withNul)), -1);
  EXPECT_EQ(q->parameterIndex(wide), -1);
  // This leaves "a" and a NUL, a name without a prefix, so the lookup that tries the prefixes
  // itself must refuse the NUL as well.
  EXPECT_EQ(q->parameterIndex(wide.substr(1)), -1) << "nor with a prefix put before it";
  EXPECT_EQ(q->setIntByName(wide, 1), 0);
  // The comparison covers the full length, so the NUL has to survive into the error text.
  EXPECT_EQ(db->error()->error, u"Unknown parameter name : " + wide);
  // The proper name is still found, so the -1 answers above come from the NUL and not from a
  // statement without parameters.
  EXPECT_EQ(q->parameterIndex(":a"), 0);
}

TEST_F(NamedParametersTest, NamedAndPositionalBindingMeetAtOnePosition) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  // SQLite gives a new named parameter the number after the largest used so far, so :two becomes
  // number 2, which is position 1 here.
  ASSERT_EQ(q->prepare("SELECT ?1, :two"), 1);
  EXPECT_EQ(q->parameterIndex("?1"), 0);
  // Setter positions count from zero while ?1 counts from one, so position 0 fills ?1.
  q->setInt(0, 1);
  q->setIntByName("two", 2);
  q->setIntByName(":two", 3);  // the later binding wins
  ASSERT_EQ(q->execute(""), 1) << message();
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0)->getLong(), 1);
  EXPECT_EQ(q->value(1)->getLong(), 3);
}

}  // namespace
}  // namespace dbframe::testing
