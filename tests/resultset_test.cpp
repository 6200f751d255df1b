// Tests of the result-set base: binding by position, clearing values that callers and
// records share, sizing the row, reading column values, the row index and freeing.
#include <gtest/gtest.h>

#include <vector>

#include "database/record.h"
#include "database/resultset.h"
#include "database/value.h"
#include "support/fake_resultset.h"

namespace dbframe {
namespace {

using testing::FakeResultSet;

class ResultSetBaseTest : public ::testing::Test {
 protected:
  Ref<FakeResultSet> rs = FakeResultSet::Create(nullptr, u"SELECT 1");

  // Lays out rs as a driver does for a row of n int columns holding 0..n-1.
  void layOutRow(int32_t n) {
    rs->resetValues(n);
    rs->rec->Init(n);
    for (int32_t i = 0; i < n; ++i) {
      rs->rec->setField(i, TQueryField::Create(u"c", DBTYPE_INT));
      rs->values[static_cast<std::size_t>(i)] = TDBInt::Set(i);
    }
  }
};

TEST_F(ResultSetBaseTest, CreateInitialisesTheBase) {
  EXPECT_EQ(rs->query, u"SELECT 1");
  EXPECT_EQ(rs->conn, nullptr);
  EXPECT_EQ(rs->stmtHandle, nullptr);
  EXPECT_EQ(rs->isActive(), 0);
  EXPECT_EQ(rs->rowIndex(), SQL_BeforeFirstRow);
  EXPECT_TRUE(rs->values.empty());
  EXPECT_TRUE(rs->boundValues.empty());
  EXPECT_EQ(rs->bindCount, 0);
  ASSERT_NE(rs->rec, nullptr);
  EXPECT_EQ(rs->rec->isEmpty(), 1);
}

TEST_F(ResultSetBaseTest, BindValueGrowsToExactlyThePositionPlusOne) {
  const Ref<TDBInt> v = TDBInt::Set(3);
  EXPECT_EQ(rs->bindValue(3, v), 0);
  ASSERT_EQ(rs->boundValues.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rs->boundValues[i], nullptr) << i;
  EXPECT_EQ(rs->boundValues[3], v);
  EXPECT_EQ(rs->bindCount, 4);

  rs->bindValue(6, TDBInt::Set(6));
  EXPECT_EQ(rs->boundValues.size(), 7u);
  EXPECT_EQ(rs->bindCount, 7);
  EXPECT_EQ(rs->boundValues[3], v);

  rs->bindValue(1, TDBInt::Set(1));  // inside: no growth, count stays
  EXPECT_EQ(rs->boundValues.size(), 7u);
  EXPECT_EQ(rs->bindCount, 7);
  EXPECT_EQ(v->getInt(), 3);
}

TEST_F(ResultSetBaseTest, BindValueOnAnOccupiedPositionClearsTheOldValue) {
  std::vector<Ref<TDBInt>> old;
  for (int32_t i = 0; i < 4; ++i) {
    old.push_back(TDBInt::Set(10 + i));
    rs->addBindValue(old.back());
  }
  const Ref<TDBString> w = TDBString::Set(u"w");
  EXPECT_EQ(rs->bindValue(1, w), 0);
  EXPECT_EQ(old[1]->isNull(), 1);  // the caller's object, emptied in place
  EXPECT_EQ(rs->boundValues[1], w);
  EXPECT_EQ(w->getString(), u"w");
  EXPECT_EQ(rs->bindCount, 4);
  EXPECT_EQ(rs->boundValues.size(), 4u);
  for (int i : {0, 2, 3})
    EXPECT_EQ(old[i]->getInt(), 10 + i) << i;
}

TEST_F(ResultSetBaseTest, AddBindValueAppendsAfterTheHighestPositionInUse) {
  const Ref<TDBInt> a = TDBInt::Set(1), b = TDBInt::Set(2), c = TDBInt::Set(3);
  rs->addBindValue(a);
  rs->addBindValue(b);
  EXPECT_EQ(rs->addBindValue(c), 0);
  EXPECT_EQ(rs->boundValues, (std::vector<Ref<TDBType>>{a, b, c}));
  EXPECT_EQ(rs->bindCount, 3);

  rs->bindValue(5, TDBInt::Set(5));
  const Ref<TDBInt> d = TDBInt::Set(6);
  rs->addBindValue(d);
  EXPECT_EQ(rs->boundValues.size(), 7u);
  EXPECT_EQ(rs->boundValues[6], d);
}

TEST_F(ResultSetBaseTest, ClearBindValuesEmptiesEveryValueButKeepsTheArrays) {
  const Ref<TDBInt> a = TDBInt::Set(1), b = TDBInt::Set(2);
  rs->addBindValue(a);
  rs->bindValue(2, b);
  layOutRow(2);
  const Ref<TDBType> row0 = rs->values[0];
  rs->rec->setValue(0, row0);  // a record field shows the same object
  rs->_isActive = 1;
  rs->setRowIndex(0);

  EXPECT_EQ(rs->clearBindValues(), 0);
  EXPECT_EQ(rs->bindCount, 0);
  EXPECT_EQ(rs->boundValues, (std::vector<Ref<TDBType>>{a, nullptr, b}));
  EXPECT_EQ(a->isNull(), 1);
  EXPECT_EQ(b->isNull(), 1);
  ASSERT_EQ(rs->values.size(), 2u);
  EXPECT_EQ(rs->values[0], row0);
  EXPECT_EQ(rs->values[1]->isNull(), 1);
  EXPECT_EQ(rs->rec->value(0)->isNull(), 1);
  // Nothing else moves.
  EXPECT_EQ(rs->isActive(), 1);
  EXPECT_EQ(rs->rowIndex(), 0);
  EXPECT_EQ(rs->rec->count(), 2);

  const Ref<TDBInt> v = TDBInt::Set(9);
  rs->addBindValue(v);
  EXPECT_EQ(rs->boundValues[0], v);
  EXPECT_EQ(rs->bindCount, 1);
  EXPECT_EQ(rs->boundValues[2], b);
  EXPECT_EQ(v->getInt(), 9);
}

TEST_F(ResultSetBaseTest, ClearDoesWhatClearBindValuesDoes) {
  const Ref<TDBInt> a = TDBInt::Set(1);
  rs->addBindValue(a);
  layOutRow(1);
  EXPECT_EQ(rs->clear(), 0);
  EXPECT_EQ(a->isNull(), 1);
  EXPECT_EQ(rs->values[0]->isNull(), 1);
  EXPECT_EQ(rs->bindCount, 0);
  EXPECT_EQ(rs->boundValues.size(), 1u);
}

TEST_F(ResultSetBaseTest, ResetBindCountClearsNothing) {
  const Ref<TDBInt> a = TDBInt::Set(1), b = TDBInt::Set(2);
  rs->addBindValue(a);
  rs->addBindValue(b);
  EXPECT_EQ(rs->resetBindCount(), 0);
  EXPECT_EQ(rs->bindCount, 0);
  EXPECT_EQ(rs->boundValues.size(), 2u);
  EXPECT_EQ(a->getInt(), 1);
  EXPECT_EQ(b->getInt(), 2);

  // Binding then restarts at 0, clearing what the old round left there.
  const Ref<TDBInt> c = TDBInt::Set(3);
  rs->addBindValue(c);
  EXPECT_EQ(a->isNull(), 1);
  EXPECT_EQ(rs->boundValues[0], c);
  EXPECT_EQ(rs->bindCount, 1);
  EXPECT_EQ(b->getInt(), 2);
}

TEST_F(ResultSetBaseTest, ResetValuesClearsTheOldRowAndSizesANewOne) {
  EXPECT_EQ(rs->resetValues(3), 0);
  EXPECT_EQ(rs->values, (std::vector<Ref<TDBType>>(3)));

  layOutRow(2);
  const Ref<TDBType> shown = rs->values[1];
  rs->resetValues(0);
  EXPECT_TRUE(rs->values.empty());
  EXPECT_EQ(shown->isNull(), 1);

  rs->resetValues(-1);  // no size is no slots
  EXPECT_TRUE(rs->values.empty());
}

TEST_F(ResultSetBaseTest, DataValueAnswersOnlyForAnActiveLaidOutRow) {
  layOutRow(2);
  rs->_isActive = 1;
  EXPECT_EQ(rs->dataValue(0), rs->values[0]);
  EXPECT_EQ(rs->dataValue(1), rs->values[1]);
  for (int32_t i : {-1, -2, 2, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs->dataValue(i), nullptr);
  }

  rs->_isActive = 0;
  EXPECT_EQ(rs->dataValue(0), nullptr);

  rs->_isActive = 1;
  const Ref<TQueryRecord> laidOut = rs->rec;
  rs->rec = TQueryRecord::Create();  // not laid out
  EXPECT_EQ(rs->dataValue(0), nullptr);
  rs->rec = nullptr;
  EXPECT_EQ(rs->dataValue(0), nullptr);

  // A record wider than the row is a driver's mistake, not a read past the values.
  rs->rec = laidOut;
  rs->resetValues(1);
  EXPECT_EQ(rs->dataValue(0), nullptr);  // the slot holds no object
  EXPECT_EQ(rs->dataValue(1), nullptr);
}

TEST_F(ResultSetBaseTest, RowRecordIsTheRecordOnlyWhileActive) {
  const Ref<TQueryRecord> r1 = rs->rowRecord();
  const Ref<TQueryRecord> r2 = rs->rowRecord();
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_NE(r1, r2);
  EXPECT_NE(r1, rs->rec);
  EXPECT_EQ(r1->isEmpty(), 1);
  EXPECT_EQ(r1->count(), 0);

  rs->_isActive = 1;
  EXPECT_EQ(rs->rowRecord(), rs->rec);
  EXPECT_EQ(rs->rowRecord(), rs->rec);
}

TEST_F(ResultSetBaseTest, IsValidIsZeroOnlyForTheTwoRowConstants) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {SQL_BeforeFirstRow, 0}, {SQL_AfterLastRow, 0}, {0, 1}, {5, 1}, {-3, 1}};
  for (const auto& [index, valid] : cases) {
    SCOPED_TRACE(index);
    EXPECT_EQ(rs->setRowIndex(index), 0);
    EXPECT_EQ(rs->rowIndex(), index);
    EXPECT_EQ(rs->isValid(), valid);
  }
}

TEST_F(ResultSetBaseTest, NegativePositionBindsNothing) {
  const Ref<TDBInt> v = TDBInt::Set(1);
  for (int32_t i : {-1, INT32_MIN}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs->bindValue(i, v), 0);
    EXPECT_TRUE(rs->boundValues.empty());
    EXPECT_EQ(rs->bindCount, 0);
  }
  rs->addBindValue(TDBInt::Set(2));
  rs->bindValue(-1, v);
  EXPECT_EQ(rs->boundValues.size(), 1u);
  EXPECT_EQ(rs->bindCount, 1);
  EXPECT_EQ(rs->boundValues[0]->getInt(), 2);
  EXPECT_EQ(v->getInt(), 1);
}

// No engine takes more than 65,535 parameters: a position beyond the last of them binds
// nothing rather than growing the positions to its size.
TEST_F(ResultSetBaseTest, PositionBeyondTheLastParameterBindsNothing) {
  const Ref<TDBInt> v = TDBInt::Set(1);
  for (int32_t i : {65535, 100000000, 2000000000, INT32_MAX}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs->bindValue(i, v), 0);
    EXPECT_TRUE(rs->boundValues.empty());
    EXPECT_EQ(rs->bindCount, 0);
  }
  EXPECT_EQ(rs->bindValue(65534, v), 0);
  EXPECT_EQ(rs->boundValues.size(), 65535u);
  EXPECT_EQ(rs->bindCount, 65535);
  EXPECT_EQ(rs->boundValues[65534], v);
}

TEST_F(ResultSetBaseTest, RebindingTheSameObjectKeepsIt) {
  const Ref<TDBInt> v = TDBInt::Set(42);
  rs->bindValue(1, v);
  EXPECT_EQ(rs->bindValue(1, v), 0);
  EXPECT_EQ(rs->boundValues[1], v);
  EXPECT_EQ(v->isNull(), 0);
  EXPECT_EQ(v->getInt(), 42);
  EXPECT_EQ(rs->bindCount, 2);
  EXPECT_EQ(rs->boundValues.size(), 2u);

  rs->resetBindCount();
  rs->bindValue(0, nullptr);  // an empty slot bound with no object stays empty
  EXPECT_EQ(rs->boundValues[0], nullptr);
  EXPECT_EQ(rs->bindCount, 1);
}

TEST_F(ResultSetBaseTest, FreeClearsAndDropsTheArraysAndRecord) {
  const Ref<TDBInt> bound = TDBInt::Set(1);
  rs->addBindValue(bound);
  layOutRow(2);
  const Ref<TDBType> row0 = rs->values[0];
  int marker = 0;
  rs->stmtHandle = &marker;

  EXPECT_EQ(rs->free(), 0);
  EXPECT_TRUE(rs->values.empty());
  EXPECT_TRUE(rs->boundValues.empty());
  EXPECT_EQ(rs->rec, nullptr);
  EXPECT_EQ(rs->bindCount, 0);
  EXPECT_EQ(bound->isNull(), 1);
  EXPECT_EQ(row0->isNull(), 1);
  EXPECT_EQ(rs->stmtHandle, &marker);  // the driver's to release
  EXPECT_EQ(rs->query, u"SELECT 1");

  // A freed result set still answers without touching what it dropped.
  EXPECT_EQ(rs->dataValue(0), nullptr);
  rs->_isActive = 1;
  EXPECT_EQ(rs->rowRecord(), nullptr);
  rs->addBindValue(bound);
  EXPECT_EQ(rs->bindCount, 1);
  rs->stmtHandle = nullptr;
}

// When the last reference goes the base frees its state, so a value the caller still
// holds is emptied like every other holder's.
TEST(ResultSetBaseLifetimeTest, DestroyingTheResultSetClearsTheValuesItHeld) {
  const Ref<TDBInt> bound = TDBInt::Set(5);
  {
    const Ref<FakeResultSet> rs = FakeResultSet::Create(nullptr, u"");
    rs->addBindValue(bound);
  }
  EXPECT_EQ(bound.use_count(), 1);
  EXPECT_EQ(bound->isNull(), 1);
}

}  // namespace
}  // namespace dbframe
