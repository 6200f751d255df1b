// Tests of records and fields: layout and clearing, exact name lookup with duplicate
// names, out-of-range positions, the typed getters and the text of getDoubleByName.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "database/blob.h"
#include "database/dates.h"
#include "database/query.h"
#include "database/record.h"
#include "database/value.h"
#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::narrow;

// A record laid out the way a result set lays one out, with a value in every field.
class RecordTest : public ::testing::Test {
 protected:
  // The order matters: Init makes the slots, setField fills them, and only then can setValue store
  // anything, because a slot without a field drops the value it is given.
  void SetUp() override {
    rec = TQueryRecord::Create();
    rec->Init(3);
    for (int32_t i = 0; i < 3; ++i) {
      // The second reference kept here lets a test look at a field after the record has let go of
      // it.
      fields.push_back(TQueryField::Create(names[i], kinds[i]));
      rec->setField(i, fields.back());
    }
    rec->setValue(0, id);
    rec->setValue(1, name);
    rec->setValue(2, ratio);
  }

  // Names, kinds and values line up by slot: position 0 is id, 1 is name, 2 is ratio. Tests index
  // names, kinds and fields with the same i.
  const Text names[3] = {u"id", u"name", u"ratio"};
  const int32_t kinds[3] = {DBTYPE_INT, DBTYPE_STRING, DBTYPE_DOUBLE};
  Ref<TQueryRecord> rec;
  std::vector<Ref<TQueryField>> fields;
  // The fixture holds its own references to the values, so a test can change one behind the
  // record's back or check that it outlived the record's hold on it.
  Ref<TDBInt> id = TDBInt::Set(7);
  Ref<TDBString> name = TDBString::Set(u"seven");
  Ref<TDBDouble> ratio = TDBDouble::Set(1.5);
};

TEST(FieldTest, CreateSetsNameAndKindOnTheDefaults) {
  const Ref<TQueryField> f = TQueryField::Create(u"col", DBTYPE_LONG);
  EXPECT_EQ(f->name, u"col");
  EXPECT_EQ(f->fType, DBTYPE_LONG);
  EXPECT_EQ(f->length, -1);
  EXPECT_EQ(f->precision, -1);
  EXPECT_EQ(f->nullable, -1);
  EXPECT_EQ(f->dtype, 0);
  EXPECT_EQ(f->dflags, 0);
  EXPECT_EQ(f->value, nullptr);
}

// setValue stores the pointer it gets and ignores nullptr, so a value cannot be removed by setting
// none; clear() is the way to detach it.
TEST(FieldTest, SetValueSharesAndNoneLeavesTheValue) {
  const Ref<TQueryField> f = TQueryField::Create(u"col", DBTYPE_INT);
  const Ref<TDBInt> v = TDBInt::Set(3);
  EXPECT_EQ(f->setValue(v), 0);
  EXPECT_EQ(f->value, v);
  EXPECT_EQ(f->setValue(nullptr), 0);
  EXPECT_EQ(f->value, v);

  v->clear();  // shared, not copied: the field sees it
  EXPECT_EQ(f->value->isNull(), 1);

  EXPECT_EQ(f->clear(), 0);
  EXPECT_EQ(f->value, nullptr);
  // A count of 1 means the local v is the sole owner left: clear() gave up the field's reference
  // and did not keep a hidden one.
  EXPECT_EQ(v.use_count(), 1);
}

// Before Init there are no slots, so getters answer their defaults and setters store nothing. The
// setters still return 0, so that result does not tell a caller that something was stored.
TEST(RecordNewTest, NewRecordAnswersDefaultsEverywhere) {
  const Ref<TQueryRecord> r = TQueryRecord::Create();
  EXPECT_EQ(r->count(), 0);
  EXPECT_EQ(r->isEmpty(), 1);
  // Two separate states: isEmpty() is 1 because the record has not been laid out, while
  // _isEmptySet stays 0 until setIsEmptySet() or clear() raises it.
  EXPECT_EQ(r->_isEmptySet, 0);
  EXPECT_EQ(r->value(0), nullptr);
  EXPECT_EQ(r->getField(0), nullptr);
  EXPECT_EQ(r->getString(0), u"");
  EXPECT_EQ(r->getInt(0), 0);
  EXPECT_EQ(r->indexOf(u"id"), -1);
  EXPECT_EQ(r->getFieldByName(u"id"), nullptr);
  EXPECT_EQ(r->getIntByName(u"id"), 0);
  EXPECT_EQ(r->getDoubleByName(u"id"), u"");
  EXPECT_EQ(r->setValue(0, TDBInt::Set(1)), 0);
  EXPECT_EQ(r->setField(0, TQueryField::Create(u"id", DBTYPE_INT)), 0);
  EXPECT_EQ(r->count(), 0);
  EXPECT_EQ(r->getFieldByName(u"id"), nullptr);
}

// Init(0) counts as laying the record out: isEmpty() turns 0 although count() is also 0. Code that
// wants to know whether there are columns must ask count().
TEST(RecordNewTest, InitZeroIsLaidOutWithoutSlots) {
  const Ref<TQueryRecord> r = TQueryRecord::Create();
  // Raised first so that the check after Init shows the flag being reset rather than merely never
  // set.
  r->setIsEmptySet();
  EXPECT_EQ(r->Init(0), 0);
  EXPECT_EQ(r->isEmpty(), 0);
  EXPECT_EQ(r->_isEmptySet, 0);
  EXPECT_EQ(r->count(), 0);
  // Position 0 is already out of range with zero slots. The rejected field must stay out of the
  // name index too, or a name would lead to a field that no position has.
  r->setField(0, TQueryField::Create(u"id", DBTYPE_INT));
  EXPECT_EQ(r->count(), 0);
  EXPECT_EQ(r->getFieldByName(u"id"), nullptr);
}

TEST_F(RecordTest, LaidOutRecordAnswersByPositionAndName) {
  EXPECT_EQ(rec->isEmpty(), 0);
  EXPECT_EQ(rec->_isEmptySet, 0);
  EXPECT_EQ(rec->count(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Compares pointers: position and name must both lead to the very object that was set, not to
    // an equal one.
    EXPECT_EQ(rec->getField(i), fields[i]);
    EXPECT_EQ(rec->getFieldByName(names[i]), fields[i]);
    EXPECT_EQ(rec->indexOf(names[i]), i);
  }
  EXPECT_EQ(rec->value(0), id);
  EXPECT_EQ(rec->getInt(0), 7);
  EXPECT_EQ(rec->getStringByName(u"name"), u"seven");
  EXPECT_EQ(rec->getDouble(2), 1.5);
}

TEST_F(RecordTest, NameLookupIsExactAndCaseSensitive) {
  // Near misses of "id": other case, added spaces, a prefix, a trailing NUL and no text at all.
  // The explicit length 3 keeps the NUL in the text; a lookup that stopped at it would wrongly
  // match "id".
  for (const Text& n : {Text(u"ID"), Text(u"Id"), Text(u"id "), Text(u" id"), Text(u"i"),
                        Text(u"id\0", 3), Text()}) {
    // The length is added because a NUL or a trailing space is hard to see in the trace.
    SCOPED_TRACE(narrow(n) + "|" + std::to_string(n.size()));
    EXPECT_EQ(rec->indexOf(n), -1);
    EXPECT_EQ(rec->getFieldByName(n), nullptr);
    EXPECT_EQ(rec->getIntByName(n), 0);
    EXPECT_EQ(rec->getLongByName(n), 0);
    EXPECT_EQ(rec->getFloatByName(n), 0.0f);
    EXPECT_EQ(rec->getStringByName(n), u"");
    EXPECT_EQ(rec->getDoubleByName(n), u"");
  }
  // The exact name still answers, so the misses above are not due to an empty index.
  EXPECT_EQ(rec->getIntByName(u"id"), 7);
}

// With duplicate names the two lookups disagree: indexOf gives position 0, while the name index
// gives the field set last. So getIntByName reads 30, but getInt(indexOf("a")) reads 10. Callers
// with duplicate column names should go by position.
TEST(RecordNewTest, DuplicateNamesIndexOfFindsFirstByNameFindsLastSet) {
  const Ref<TQueryRecord> r = TQueryRecord::Create();
  r->Init(3);
  const Ref<TQueryField> first = TQueryField::Create(u"a", DBTYPE_INT);
  const Ref<TQueryField> last = TQueryField::Create(u"a", DBTYPE_INT);
  r->setField(0, first);
  r->setField(1, TQueryField::Create(u"b", DBTYPE_INT));
  r->setField(2, last);
  r->setValue(0, TDBInt::Set(10));
  r->setValue(2, TDBInt::Set(30));

  EXPECT_EQ(r->indexOf(u"a"), 0);
  EXPECT_EQ(r->getFieldByName(u"a"), last);
  EXPECT_EQ(r->getIntByName(u"a"), 30);
  EXPECT_EQ(r->getInt(0), 10);
}

TEST_F(RecordTest, SetValueOutsideTheSlotsOrWithNoneChangesNothing) {
  const Ref<TDBInt> other = TDBInt::Set(99);
  // With three slots, 3 is the first position past the end. The negative and extreme values check
  // both ends of the range test, for reading as well as for writing.
  for (int32_t i : {3, 5, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rec->setValue(i, other), 0);
    EXPECT_EQ(rec->value(i), nullptr);
    EXPECT_EQ(rec->getInt(i), 0);
  }
  EXPECT_EQ(rec->setValue(0, nullptr), 0);
  EXPECT_EQ(rec->value(0), id);
  EXPECT_EQ(rec->value(1), name);
  EXPECT_EQ(rec->value(2), ratio);

  // A valid position takes the new object in place of the old one, and the old object keeps its 7
  // for whoever still holds it.
  EXPECT_EQ(rec->setValue(0, other), 0);
  EXPECT_EQ(rec->getInt(0), 99);
  EXPECT_EQ(id->getInt(), 7);  // replaced, not overwritten
}

// Getters that do not fit a value's kind answer the base default; null values answer zero.
TEST(RecordNewTest, TypedGettersFollowTheValueKind) {
  // One row per value, with the answer expected from each getter. text, i, l and f are checked by
  // position and by name. d is for position only, since getDoubleByName returns text and has its
  // own column, dtext.
  struct Case {
    const char* name;
    Ref<TDBType> value;
    Text text;
    int32_t i;
    int64_t l;
    float f;
    double d;
    Text dtext;  // getDoubleByName
  };
  // dtext has 17 significant digits with trailing zeros kept, as printf's %#.17g writes them: 100
  // has three digits before the point and 14 after, and 0.1 shows its rounding as
  // 0.10000000000000001. Very large and very small numbers switch to exponent form. A value that
  // is no floating-point number still gives the text of zero, not empty text.
  const std::vector<Case> cases = {
      {"double 1.5", TDBDouble::Set(1.5), u"", 0, 0, 1.5f, 1.5, u"1.5000000000000000"},
      {"double 0.1", TDBDouble::Set(0.1), u"", 0, 0, 0.1f, 0.1, u"0.10000000000000001"},
      {"double 100", TDBDouble::Set(100), u"", 0, 0, 100.0f, 100.0, u"100.00000000000000"},
      {"double 1e300", TDBDouble::Set(1e300), u"", 0, 0, HUGE_VALF, 1e300,
       u"1.0000000000000001e+300"},
      {"double 1e-7", TDBDouble::Set(1e-7), u"", 0, 0, 1e-7f, 1e-7, u"9.9999999999999995e-08"},
      {"null double", std::make_shared<TDBDouble>(), u"", 0, 0, 0.0f, 0.0, u"0.0000000000000000"},
      {"float 0.5", TDBFloat::Set(0.5f), u"", 0, 0, 0.5f, 0.5, u"0.50000000000000000"},
      {"int 42", TDBInt::Set(42), u"", 42, 42, 0.0f, 0.0, u"0.0000000000000000"},
      {"long 2^32+1", TDBLong::Set(4294967297LL), u"", 1, 4294967297LL, 0.0f, 0.0,
       u"0.0000000000000000"},
      {"string 12", TDBString::Set(u"12"), u"12", 0, 0, 0.0f, 0.0, u"0.0000000000000000"},
      {"null string", TDBString::Set(u""), u"", 0, 0, 0.0f, 0.0, u"0.0000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ref<TQueryRecord> r = TQueryRecord::Create();
    r->Init(1);
    // The field has to be in the slot before setValue, and it takes its kind from the value so
    // that the two agree.
    r->setField(0, TQueryField::Create(u"c", c.value->kind()));
    r->setValue(0, c.value);
    EXPECT_EQ(r->getString(0), c.text);
    EXPECT_EQ(r->getStringByName(u"c"), c.text);
    // A long is cut to its low 32 bits here: 4294967297 is 2^32 + 1 and reads as 1. The string
    // "12" is not parsed and reads as 0.
    EXPECT_EQ(r->getInt(0), c.i);
    EXPECT_EQ(r->getIntByName(u"c"), c.i);
    // An int widens to long, so 42 reads as 42 here, yet the floating-point getters answer 0 for
    // it.
    EXPECT_EQ(r->getLong(0), c.l);
    EXPECT_EQ(r->getLongByName(u"c"), c.l);
    // 1e300 is beyond the range of float and is expected as infinity, which compares equal to
    // HUGE_VALF.
    EXPECT_EQ(r->getFloat(0), c.f);
    EXPECT_EQ(r->getFloatByName(u"c"), c.f);
    EXPECT_EQ(r->getDouble(0), c.d);
    EXPECT_EQ(r->getDoubleByName(u"c"), c.dtext) << narrow(r->getDoubleByName(u"c"));
  }
}

// The expected use fills every slot; one left unfilled reads as a field without value.
TEST(RecordNewTest, SlotsWithoutFieldOrValueAnswerDefaults) {
  const Ref<TQueryRecord> r = TQueryRecord::Create();
  r->Init(3);
  r->setField(1, TQueryField::Create(u"novalue", DBTYPE_DOUBLE));
  // Position 3 is one past the last slot, so this field must reach neither the slots nor the name
  // index.
  r->setField(3, TQueryField::Create(u"outside", DBTYPE_INT));
  EXPECT_EQ(r->count(), 3);
  EXPECT_EQ(r->getField(0), nullptr);
  EXPECT_EQ(r->getFieldByName(u"outside"), nullptr);
  EXPECT_EQ(r->indexOf(u"novalue"), 1);
  // The search has to step over slots 0 and 2, which hold no field, without touching a null
  // pointer.
  EXPECT_EQ(r->indexOf(u"x"), -1);
  // Slot 0 has no field to carry the value, so the value is dropped although the call returns 0.
  EXPECT_EQ(r->setValue(0, TDBInt::Set(1)), 0);
  for (int32_t i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->value(i), nullptr);
    EXPECT_EQ(r->getString(i), u"");
    EXPECT_EQ(r->getDouble(i), 0.0);
  }
  // Empty text means that there is no value object. A value object that is null gives the text of
  // zero instead, as the "null double" case shows.
  EXPECT_EQ(r->getDoubleByName(u"novalue"), u"");
  EXPECT_EQ(r->getIntByName(u"novalue"), 0);
}

// Init detaches the values from the old fields before laying out new slots. It leaves the value
// objects as they are, so id still reads 7 for its other holder.
TEST_F(RecordTest, InitOnALaidOutRecordDropsTheOldFieldsButNotTheirValues) {
  EXPECT_EQ(rec->Init(2), 0);
  EXPECT_EQ(rec->count(), 2);
  EXPECT_EQ(rec->isEmpty(), 0);
  EXPECT_EQ(rec->_isEmptySet, 0);
  // These fields are alive only through the fixture's references; each has been emptied, not just
  // released by the record.
  for (const Ref<TQueryField>& f : fields)
    EXPECT_EQ(f->value, nullptr);
  EXPECT_EQ(id->isNull(), 0);
  EXPECT_EQ(id->getInt(), 7);
  EXPECT_EQ(name->getString(), u"seven");
  EXPECT_EQ(rec->getField(0), nullptr);
  EXPECT_EQ(rec->getFieldByName(u"id"), nullptr);  // a new name index
  EXPECT_EQ(rec->indexOf(u"id"), -1);
}

TEST_F(RecordTest, ClearLeavesAnEmptySetWithoutFieldsOrIndex) {
  rec->setIsEmptySet();
  EXPECT_EQ(rec->clear(), 0);
  EXPECT_EQ(rec->count(), 0);
  EXPECT_EQ(rec->isEmpty(), 1);
  EXPECT_EQ(rec->_isEmptySet, 1);
  EXPECT_FALSE(rec->fieldsMap.has_value());
  for (const Ref<TQueryField>& f : fields)
    EXPECT_EQ(f->value, nullptr);
  EXPECT_EQ(ratio->getDouble(), 1.5);
  EXPECT_EQ(rec->getFieldByName(u"id"), nullptr);
  EXPECT_EQ(rec->getDoubleByName(u"ratio"), u"");
  EXPECT_EQ(rec->value(0), nullptr);

  // A new record has nothing to drop but still reads as an empty set afterwards.
  const Ref<TQueryRecord> fresh = TQueryRecord::Create();
  // The flag was already raised on rec before its clear(), so only this record, where nobody
  // raised it, shows that clear() raises it by itself.
  fresh->clear();
  EXPECT_EQ(fresh->isEmpty(), 1);
  EXPECT_EQ(fresh->_isEmptySet, 1);

  // A cleared record can be used again: Init lays it out and lowers the flag.
  rec->Init(1);
  EXPECT_EQ(rec->_isEmptySet, 0);
  EXPECT_EQ(rec->isEmpty(), 0);
}

// The flag is independent of the layout: slots, fields and values stay readable, and isEmpty()
// keeps answering 0.
TEST_F(RecordTest, SetIsEmptySetOnlySetsItsFlag) {
  EXPECT_EQ(rec->setIsEmptySet(), 0);
  EXPECT_EQ(rec->_isEmptySet, 1);
  EXPECT_EQ(rec->isEmpty(), 0);
  EXPECT_EQ(rec->count(), 3);
  EXPECT_EQ(rec->getInt(0), 7);
}

// A field's value is the very object another holder has: clearing it there shows here.
TEST_F(RecordTest, ValuesAreSharedNotCopied) {
  ratio->clear();
  EXPECT_EQ(rec->value(2), ratio);
  EXPECT_EQ(rec->value(2)->isNull(), 1);
  // The field still has its value object, now null, so the text is that of zero rather than empty.
  EXPECT_EQ(rec->getDoubleByName(u"ratio"), u"0.0000000000000000");
}

// A copy would share the fields, and destroying it would empty the original's.
TEST(RecordCopyTest, RecordsAndFieldsAreNotCopied) {
  // These facts are known at compile time but are checked as expectations, so making a class
  // copyable shows up as a failed test and not as a broken build.
  EXPECT_FALSE(std::is_copy_constructible_v<TQueryRecord>);
  EXPECT_FALSE(std::is_copy_assignable_v<TQueryRecord>);
  EXPECT_FALSE(std::is_copy_constructible_v<TQueryField>);
  EXPECT_FALSE(std::is_copy_assignable_v<TQueryField>);
}

TEST_F(RecordTest, SnapshotHasItsOwnFieldsAndValues) {
  // Moved off the default of -1 so that the check below proves the length was copied rather than
  // left at its default.
  rec->getField(1)->length = 30;
  const Ref<TQueryRecord> kept = rec->snapshot();
  // Each kind of change is made after the snapshot: a value overwritten, a value made null and the
  // whole record cleared. Any object still shared would show one of them in kept.
  id->setInt(8);
  name->clear();
  rec->clear();

  // Stops the test here on a wrong count, because the loop below dereferences the field at each of
  // the three positions.
  ASSERT_EQ(kept->count(), 3);
  EXPECT_EQ(kept->isEmpty(), 0);
  EXPECT_EQ(kept->_isEmptySet, 0);
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(kept->getField(i), fields[static_cast<std::size_t>(i)]);
    EXPECT_EQ(kept->getField(i)->name, names[i]);
    EXPECT_EQ(kept->getField(i)->fType, kinds[i]);
    EXPECT_EQ(kept->indexOf(names[i]), i);
  }
  EXPECT_EQ(kept->getField(1)->length, 30);
  EXPECT_EQ(kept->getInt(0), 7);
  EXPECT_EQ(kept->getStringByName(u"name"), u"seven");
  EXPECT_EQ(kept->getDoubleByName(u"ratio"), u"1.5000000000000000");

  // And the other way round: the original's values are not the snapshot's.
  const Ref<TQueryRecord> empty = rec->snapshot();
  // rec was cleared above, so its snapshot has no slots and takes over the raised empty-set flag.
  EXPECT_EQ(empty->count(), 0);
  EXPECT_EQ(empty->isEmpty(), 1);
  EXPECT_EQ(empty->_isEmptySet, 1);
}

TEST(RecordSnapshotTest, EveryValueKindIsCopiedWithItsNullMark) {
  // The first byte is zero, so a copy that treated the blob as C text would lose all of it.
  static const unsigned char bytes[] = {0x00, 0xff, 0x10};
  Ref<TDBInt> nullInt = TDBInt::Set(5);
  nullInt->clear();
  const std::vector<Ref<TDBType>> values = {
      TDBString::Set(u"text"),        TDBInt::Set(-3),
      TDBLong::Set(int64_t{1} << 40), TDBFloat::Set(0.5f),
      TDBDouble::Set(2.25),           TDBBlob::Set(bytes, 3, 0),
      TDBDate::Set(2015, 3, 4),       TDBDateTime::Set(2015, 3, 4, 10, 20, 30),
      TDBTime::Set(10, 20, 30),       nullInt,
      TDBString::Set(Text()),
  };
  for (const Ref<TDBType>& v : values) {
    SCOPED_TRACE(v->kind());
    const Ref<TQueryRecord> r = TQueryRecord::Create();
    r->Init(1);
    r->setField(0, TQueryField::Create(u"c", v->kind()));
    r->setValue(0, v);
    // The readings are taken before the original is cleared, since afterwards it can no longer
    // tell what the copy should hold.
    const Text text = v->getString();
    const int64_t number = v->getLong();
    const double real = v->getDouble();
    const int64_t date = v->getDate();
    const int32_t isNull = v->isNull();
    // The length 3 matches the bytes array; a blob of another size in the list would need it
    // changed here and in the comparison below. Values without a blob leave this empty, which
    // skips that comparison.
    const std::string blob = v->getBlob() != nullptr
                                 ? std::string(static_cast<const char*>(v->getBlob()), 3)
                                 : std::string();

    const Ref<TQueryRecord> kept = r->snapshot();
    // Clearing the original exposes a copy that still shares its object or its data.
    v->clear();
    const Ref<TDBType> copy = kept->value(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, v);
    EXPECT_EQ(copy->kind(), v->kind());
    EXPECT_EQ(copy->isNull(), isNull);
    EXPECT_EQ(copy->getString(), text);
    EXPECT_EQ(copy->getLong(), number);
    EXPECT_EQ(copy->getDouble(), real);
    EXPECT_EQ(copy->getDate(), date);
    if (!blob.empty()) {
      ASSERT_NE(copy->getBlob(), nullptr);
      EXPECT_EQ(std::string(static_cast<const char*>(copy->getBlob()), 3), blob);
    }
  }
}

// The reason to take a snapshot: rows kept during a walk still read as they were after
// the walk and after the query has gone (the record it walked with is emptied then).
TEST(RecordSnapshotTest, KeptRowsSurviveTheWalkAndTheQuery) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", u":memory:", Text(), 0, Text(), Text(), Text(), Text());
  // A failed load gives a closed connection rather than a null one, so openness is what has to be
  // checked.
  ASSERT_EQ(db->isOpen(), 1);
  std::vector<Ref<TQueryRecord>> kept;
  {
    // The query lives only in this inner scope, so it is gone before the connection closes and
    // before the kept rows are read.
    const Ref<TDatabaseQuery> q = db->executeQuery(
        u"SELECT 1 AS n, 'one' AS word UNION ALL SELECT 2, NULL UNION ALL SELECT 3, 'three'");
    ASSERT_EQ(db->hasError(), 0);
    for (const Ref<TQueryRecord>& row : q->rows())
      kept.push_back(row->snapshot());
  }
  db->close();
  ASSERT_EQ(kept.size(), 3u);
  // The second row's word is NULL, which reads as empty text.
  const char16_t* words[] = {u"one", u"", u"three"};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    // Had the rows shared one record, they could not read 1, 2 and 3 here.
    EXPECT_EQ(kept[i]->getLongByName(u"n"), static_cast<int64_t>(i + 1));
    EXPECT_EQ(kept[i]->getStringByName(u"word"), words[i]);
  }
}

// A snapshot tells NULL from empty text as the live record does: an empty text value
// and a NULL value read alike, only the driver's mark tells them apart.
TEST(RecordSnapshotTest, KeepsWhatTheDriverReadAsNull) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", u":memory:", Text(), 0, Text(), Text(), Text(), Text());
  ASSERT_EQ(db->isOpen(), 1);
  {
    const Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT '' AS e, NULL AS n, 'x' AS t");
    // The record is taken only after nextRow has moved onto the single row.
    ASSERT_EQ(q->nextRow(), 1);
    const Ref<TQueryRecord> live = q->rowRecord();
    const Ref<TQueryRecord> kept = live->snapshot();
    for (int32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Only column 1, selected as NULL, is null; the empty text in column 0 has to answer 0.
      EXPECT_EQ(live->isNull(i), i == 1 ? 1 : 0);
      EXPECT_EQ(kept->isNull(i), live->isNull(i));
    }
  }
  db->close();
}

}  // namespace
}  // namespace dbframe
