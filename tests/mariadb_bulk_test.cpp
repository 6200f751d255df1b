// Bulk inserts on MariaDB, through the drivers' default door: one prepared INSERT per row
// inside a transaction, with names quoted as MariaDB quotes identifiers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/session.h"
#include "dbmariadb/dbmariadb.h"
#include "support/mariadb_server.h"

namespace dbframe::testing {
namespace {

class MariaDBBulkTest : public MyTest {};

TEST_F(MariaDBBulkTest, RowsGoInWholeOrNotAtAll) {
  Session s(db);
  s.exec(
      "CREATE TABLE `Odd ``Name` (`select` INTEGER PRIMARY KEY, `Mixed Case` TEXT NOT NULL, "
      "b LONGBLOB)");
  BulkWriter w = s.bulkInsert("Odd `Name", {"select", "Mixed Case", "b"});
  for (int k = 0; k < 1000; ++k)
    w.row(k, "row\t" + std::to_string(k), Bytes("\0\x01", 2));
  EXPECT_EQ(w.finish(), 1000);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM `Odd ``Name`"), 1000);
  EXPECT_EQ(s.queryValue<std::string>("SELECT `Mixed Case` FROM `Odd ``Name` WHERE `select` = 7"),
            "row\t7");
  try {
    BulkWriter bad = s.bulkInsert("Odd `Name", {"select", "Mixed Case", "b"});
    bad.row(2000, "new", nullptr).row(2001, std::optional<std::string>(), nullptr);
    bad.finish();
    ADD_FAILURE() << "a NULL went into a NOT NULL column";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Row 1 of the bulk insert"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM `Odd ``Name`"), 1000);

  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM `Odd ``Name`"), 1000);
}

}  // namespace
}  // namespace dbframe::testing
