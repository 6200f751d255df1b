// The driver's SQLITE_* constants may be included after sqlite3.h.
#include <sqlite3.h>
#include "dbsqlite/dbsqlite.h"

#include <gtest/gtest.h>

namespace {

TEST(CommonHeader, ConstantsAfterSqliteHeader) {
  EXPECT_EQ(SQLITE_DONE, 101);
  EXPECT_EQ(SQLITE_AUTH, 23);
  EXPECT_EQ(SQLITE_BLOB, 4);
}

}  // namespace
