// The driver's SQLITE_* constants may be included before sqlite3.h.
#include "dbsqlite/common.h"
#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

TEST(CommonHeader, ConstantsBeforeSqliteHeader) {
  EXPECT_EQ(SQLITE_BUSY, 5);
  EXPECT_EQ(SQLITE_ROW, 100);
  EXPECT_EQ(SQLITE_NULL, 5);
}

}  // namespace
