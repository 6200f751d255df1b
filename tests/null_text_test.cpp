// Tests of SQL NULL kept apart from empty text: what each binding form stores, and what
// isNull answers on the query and on the record for what the driver read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "database/database.h"
#include "dbsqlite/dbsqlite.h"
#include "support/fake_resultset.h"
#include "support/sqlite_fixture.h"

namespace dbframe::testing {
namespace {

// Gives each test an empty table t with one TEXT column. Its affinity turns numbers into text but
// leaves NULL alone, so typeof(v) answers "null" only when NULL itself was stored.
class NullTextTest : public SqliteFixture {
 protected:
  void SetUp() override {
    SqliteFixture::SetUp();
    run(u"CREATE TABLE t (v TEXT)");
  }
  // The storage type SQLite holds for the one row of t.
  Text storedType() { return scalarText(u"SELECT typeof(v) FROM t"); }
};

// setText, setUtf8 and TDBText keep empty text as text, while setString stores empty text as NULL
// in both encodings. Each case runs on an emptied table with a new query, so no earlier row or
// binding can answer for it.
TEST_F(NullTextTest, EachBindingFormStoresWhatItPromises) {
  const struct {
    const char* what;
    std::function<void(TDatabaseQuery&)> bind;
    const char16_t* type;
  } cases[] = {
      {"setNull", [](TDatabaseQuery& q) { q.setNull(0); }, u"null"},
      {"setText empty", [](TDatabaseQuery& q) { q.setText(0, u""); }, u"text"},
      {"setUtf8 empty", [](TDatabaseQuery& q) { q.setUtf8(0, ""); }, u"text"},
      {"setText", [](TDatabaseQuery& q) { q.setText(0, u"x"); }, u"text"},
      {"setUtf8", [](TDatabaseQuery& q) { q.setUtf8(0, "x"); }, u"text"},
      {"setString empty (empty is null)", [](TDatabaseQuery& q) { q.setString(0, u""); }, u"null"},
      {"setString UTF-8 empty", [](TDatabaseQuery& q) { q.setString(0, ""); }, u"null"},
      {"setNull after a value",
       [](TDatabaseQuery& q) {
         // The value comes first to prove that setNull replaces it. If the 3 survived, the TEXT
         // column would hold "3" and typeof would answer "text".
         q.setInt(0, 3);
         q.setNull(0);
       },
       u"null"},
      {"TDBText value", [](TDatabaseQuery& q) { q.bindValue(0, TDBText::Set(u"")); }, u"text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(u"DELETE FROM t");
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    ASSERT_EQ(q->prepare(u"INSERT INTO t VALUES (?)"), 1);
    c.bind(*q);
    ASSERT_EQ(q->execute(u""), 1) << message();
    EXPECT_EQ(storedType(), c.type);
  }
}

TEST_F(NullTextTest, EmptyTextFitsANotNullColumnOnlyWhenBoundExactly) {
  run(u"CREATE TABLE body (b TEXT NOT NULL)");
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  ASSERT_EQ(q->prepare("INSERT INTO body VALUES (?)"), 1);
  // The same empty string goes through one prepared statement twice. Bound by setUtf8 it is text
  // and satisfies NOT NULL; bound by setString it becomes NULL, so the second execute answers 0
  // with the constraint's message.
  q->setUtf8(0, "");
  EXPECT_EQ(q->execute(""), 1) << message();
  q->setString(0, "");
  EXPECT_EQ(q->execute(""), 0);
  EXPECT_NE(message().find("NOT NULL"), std::string::npos) << message();
}

TEST_F(NullTextTest, IsNullAnswersWhatTheDriverReadRowByRow) {
  // The same column through NULL, empty text, text, 0 and NULL again: the slot's value
  // object is reused and cleared, but the flag follows each row.
  run(u"INSERT INTO t VALUES (NULL), (''), ('x'), (0), (NULL)");
  const int32_t expected[] = {1, 0, 0, 0, 1};
  // TEXT affinity stores the number 0 as "0", a value that must not be mistaken for NULL. Rows 0,
  // 1 and 4 all read as empty text, and only isNull separates row 1 from the other two.
  const char16_t* const text[] = {u"", u"", u"x", u"0", u""};
  // The second column is 0 or 1 and so never NULL itself, which shows that the flag is kept per
  // column. Ordering by rowid keeps the rows in step with the arrays.
  Ref<TDatabaseQuery> q = run(u"SELECT v, v IS NULL FROM t ORDER BY rowid");
  int i = 0;
  for (const Ref<TQueryRecord>& row : q->rows()) {
    SCOPED_TRACE(i);
    // Stops before a surplus row could index past the arrays; the count after the loop catches
    // missing rows.
    ASSERT_LT(i, 5);
    EXPECT_EQ(q->isNull(0), expected[i]);
    EXPECT_EQ(row->isNull(0), expected[i]);
    EXPECT_EQ(row->isNull(1), 0);
    EXPECT_EQ(row->getString(0), text[i]) << "getString cannot tell NULL from empty text";
    ++i;
  }
  EXPECT_EQ(i, 5);
}

// A 0 from isNull does not prove that a value exists: it is also the answer without a result set,
// for a column out of range and when no row is current.
TEST_F(NullTextTest, IsNullIsZeroWhereThereIsNoColumnOrRow) {
  Ref<TDatabaseQuery> fresh = TDatabaseQuery::Create(db);
  EXPECT_EQ(fresh->isNull(0), 0) << "no result set";
  Ref<TDatabaseQuery> q = run(u"SELECT NULL");
  EXPECT_EQ(q->isNull(0), 1) << "the pre-fetched first row";
  EXPECT_EQ(q->isNull(1), 0);
  EXPECT_EQ(q->isNull(-1), 0);
  // The first nextRow hands out the row already visible above, so it is the second call that
  // answers 0 and leaves the query past the end.
  ASSERT_EQ(q->nextRow(), 1);
  ASSERT_EQ(q->nextRow(), 0);
  EXPECT_EQ(q->isNull(0), 0) << "past the last row";
  Ref<TDatabaseQuery> none = run(u"SELECT v FROM t");
  EXPECT_EQ(none->isNull(0), 0) << "a result without rows";
  EXPECT_EQ(TQueryRecord::Create()->isNull(0), 0);
}

// The first row is fetched before nextRow is called, so its NULL flag has to last until the record
// is asked for. The second row, empty text, then has to clear it.
TEST_F(NullTextTest, AFirstRowNullStaysNullInTheRecordLaterHandedOut) {
  run(u"INSERT INTO t VALUES (NULL), ('')");
  Ref<TDatabaseQuery> q = run(u"SELECT v FROM t ORDER BY rowid");
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->value(0), nullptr);
  EXPECT_EQ(q->rowRecord()->isNull(0), 1);
  ASSERT_EQ(q->nextRow(), 1);
  EXPECT_EQ(q->rowRecord()->isNull(0), 0);
}

TEST(NullTextBaseTest, AResultSetWhoseDriverReportsNothingAnswersFromTheValues) {
  Ref<FakeResultSet> rs = FakeResultSet::Create(nullptr, Text());
  rs->rec->Init(3);
  for (int i = 0; i < 3; ++i)
    rs->rec->setField(i, TQueryField::Create(u"c", DBTYPE_STRING));
  // Slot 0 stays without a value object, slot 1 gets an empty TDBString and slot 2 a filled one:
  // the three states checked below.
  rs->resetValues(3);
  rs->values[1] = TDBString::Set(u"");
  rs->values[2] = TDBString::Set(u"x");
  // No statement runs here, so the result set is placed on its first row by hand.
  rs->_isActive = 1;
  rs->index = 0;
  EXPECT_EQ(rs->isNull(0), 1) << "no object";
  EXPECT_EQ(rs->isNull(1), 1) << "a null value";
  EXPECT_EQ(rs->isNull(2), 0);
  // The driver's flag outranks the value: slot 1 still holds the same empty TDBString, yet the
  // answer changes from 1 to 0.
  rs->columnNull[1] = 0;  // a driver that saw empty text says so
  EXPECT_EQ(rs->isNull(1), 0);
  EXPECT_EQ(rs->parameterIndex(u":x"), -1);

  // A record filled by hand answers from its values the same way.
  Ref<TQueryRecord> r = TQueryRecord::Create();
  r->Init(2);
  r->setField(0, TQueryField::Create(u"a", DBTYPE_STRING));
  r->setField(1, TQueryField::Create(u"b", DBTYPE_STRING));
  // Field 0 has a description but is never given a value, so it counts as null.
  r->setValue(1, TDBString::Set(u"y"));
  EXPECT_EQ(r->isNull(0), 1);
  EXPECT_EQ(r->isNull(1), 0);
}

TEST(TextValueTest, ExactTextIsNullOnlyAfterClear) {
  const Ref<TDBText> v = TDBText::Set(u"");
  EXPECT_EQ(v->isNull(), 0);
  EXPECT_EQ(v->kind(), DBTYPE_STRING);
  EXPECT_EQ(v->size(), 0);
  v->setString(u"ab");
  EXPECT_EQ(v->getString(), u"ab");
  v->clear();
  EXPECT_EQ(v->isNull(), 1);
  // Setting text after clear ends the null state even when that text is empty.
  v->setString(u"");
  EXPECT_EQ(v->isNull(), 0);
  EXPECT_EQ(TDBText::Set("\xC3\xA9")->getString(), u"\u00E9");
  // A default string_view has a null data pointer and length 0, and still has to count as empty
  // text.
  EXPECT_EQ(TDBText::Set(std::string_view())->isNull(), 0);
}

}  // namespace
}  // namespace dbframe::testing
