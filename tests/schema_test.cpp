// Tests of the table and column descriptions: a new table's state, laying out places
// with SetCountColumns and filling them with SetColumn.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "database/database.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::T;

// Makes a fresh string column, not nullable and without a default. The tests compare columns by
// pointer, so two calls with the same name would still count as different columns.
Ref<TDBColumn> column(const char* name) {
  return TDBColumn::Create(T(name), DBTYPE_STRING, 0, nullptr);
}

TEST(TDBTableTest, NewTableHasNoNameNoColumnsAndNoDdl) {
  TDBTable table;
  EXPECT_TRUE(table.name.empty());
  EXPECT_EQ(table.columns.size(), 0u);
  EXPECT_TRUE(table.ddl.empty());

  TDBColumn col;
  EXPECT_TRUE(col.name.empty());
  EXPECT_EQ(col.dbType, 0);
  EXPECT_EQ(col.nullable, 0);
  EXPECT_EQ(col.defaultValue, nullptr);
}

TEST(TDBColumnTest, CreateSetsTheFourFieldsAndSharesTheDefault) {
  const Ref<TDBType> dflt = TDBLong::Set(42);
  const Ref<TDBColumn> col = TDBColumn::Create(u"id", DBTYPE_LONG, 1, dflt);
  EXPECT_EQ(col->name, u"id");
  EXPECT_EQ(col->dbType, DBTYPE_LONG);
  EXPECT_EQ(col->nullable, 1);
  EXPECT_EQ(col->defaultValue, dflt);  // the same object, not a copy

  // No default stays a null pointer and is not turned into a value object.
  EXPECT_EQ(TDBColumn::Create(u"n", DBTYPE_STRING, 0, nullptr)->defaultValue, nullptr);
}

TEST(TDBTableTest, SetCountColumnsLaysOutEmptyPlacesThatSetColumnFills) {
  auto table = std::make_shared<TDBTable>();
  // Both setters return 0 in all the cases tested here, even for an index out of range. What a
  // call did can be read from columns alone.
  EXPECT_EQ(table->SetCountColumns(0), 0);
  EXPECT_EQ(table->columns.size(), 0u);

  EXPECT_EQ(table->SetCountColumns(3), 0);
  ASSERT_EQ(table->columns.size(), 3u);
  for (const auto& c : table->columns)
    EXPECT_EQ(c, nullptr);

  const Ref<TDBColumn> cols[] = {column("a"), column("b"), column("c")};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(table->SetColumn(i, cols[i]), 0);
    // All places are checked after each step, so a write that lands in a neighbour shows at once.
    // After i = 1 they must hold a, b and null.
    for (int32_t j = 0; j < 3; ++j) {
      EXPECT_EQ(table->columns[static_cast<std::size_t>(j)], j <= i ? cols[j] : nullptr)
          << "after SetColumn(" << i << "), place " << j;
    }
  }

  const Ref<TDBColumn> other = column("b2");
  // A place already filled takes the new column, and its neighbours stay as they were.
  table->SetColumn(1, other);
  EXPECT_EQ(table->columns[1], other);
  EXPECT_EQ(table->columns[0], cols[0]);
  EXPECT_EQ(table->columns[2], cols[2]);
}

TEST(TDBTableTest, SetCountColumnsAgainDropsTheColumnsHeldBefore) {
  TDBTable table;
  table.SetCountColumns(2);
  // Watches the column without owning it.
  std::weak_ptr<TDBColumn> dropped;
  {
    // The inner scope ends this reference, which leaves the table as the last owner. Otherwise
    // dropped could not expire below.
    const Ref<TDBColumn> a = column("a");
    dropped = a;
    table.SetColumn(0, a);
    table.SetColumn(1, column("b"));
  }
  // The count is the same as before, 2, so a plain resize would keep both columns. The call has to
  // empty the places as well.
  table.SetCountColumns(2);
  ASSERT_EQ(table.columns.size(), 2u);
  EXPECT_EQ(table.columns[0], nullptr);
  EXPECT_EQ(table.columns[1], nullptr);
  EXPECT_TRUE(dropped.expired()) << "the table must not keep a dropped column alive";

  table.SetCountColumns(1);
  EXPECT_EQ(table.columns.size(), 1u);
  EXPECT_EQ(table.columns[0], nullptr);
}

TEST(TDBTableTest, SetColumnOutsideThePlacesChangesNothing) {
  TDBTable table;
  table.SetCountColumns(3);
  // Sits in the middle place, so that an overwrite or a shift to either side would be seen.
  const Ref<TDBColumn> kept = column("kept");
  table.SetColumn(1, kept);

  // The valid places are 0 to 2: -1 and 3 lie just outside, and INT_MIN would become a huge index
  // if it were converted to an unsigned type unchecked.
  for (const int32_t index : {-1, 3, 4, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(table.SetColumn(index, column("x")), 0);
    ASSERT_EQ(table.columns.size(), 3u);
    EXPECT_EQ(table.columns[0], nullptr);
    EXPECT_EQ(table.columns[1], kept);
    EXPECT_EQ(table.columns[2], nullptr);
  }

  // A table whose places were never laid out has none, and SetColumn must not add one.
  TDBTable empty;
  EXPECT_EQ(empty.SetColumn(0, column("x")), 0);
  EXPECT_EQ(empty.columns.size(), 0u);
}

TEST(TDBTableTest, NegativeCountGivesNoPlaces) {
  TDBTable table;
  // Starts with two places, so that a size of 0 afterwards proves that -1 cleared them and was not
  // just ignored.
  table.SetCountColumns(2);
  EXPECT_EQ(table.SetCountColumns(-1), 0);
  EXPECT_EQ(table.columns.size(), 0u);
}

}  // namespace
}  // namespace dbframe
