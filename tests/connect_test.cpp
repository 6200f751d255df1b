// Tests of Connect: a URL opening a real SQLite file through the loader chain, its options
// applied, and the reasons given when no connection or no open database comes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "database/connect.h"
#include "database/error.h"
#include "database/query.h"
#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

TEST(ConnectTest, AUrlOpensTheFileWithItsOptions) {
  TempDir dir;
  const std::string path = dir.file("my notes.db");
  for (const std::string& url :
       {"sqlite:" + dir.file("my%20notes.db") + "?busy_timeout=250&foreign_keys=on",
        "sqlite://" + dir.file("my notes.db") + "?busy_timeout=250&foreign_keys=on"}) {
    SCOPED_TRACE(url);
    std::string why = "untouched";
    Ref<TDBConnection> db = Connect(url, &why);
    ASSERT_NE(db, nullptr) << why;
    ASSERT_EQ(db->isOpen(), 1) << why;
    EXPECT_EQ(why, "untouched");
    EXPECT_EQ(db->getDatabaseName(), T(path));
    auto sqlite = std::dynamic_pointer_cast<TDBSQLite>(db);
    ASSERT_NE(sqlite, nullptr);
    EXPECT_EQ(sqlite->appliedOptions().busyTimeout, 250);
    EXPECT_EQ(sqlite->appliedOptions().foreignKeys, 1);
  }
  EXPECT_TRUE(std::filesystem::exists(path));

  Ref<TDBConnection> memory = Connect(u"sqlite::memory:");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->isOpen(), 1);
  Ref<TDatabaseQuery> q = memory->executeQuery(u"SELECT 1");
  EXPECT_EQ(q->nextRow(), 1);
}

TEST(ConnectTest, ReasonsForNoConnectionOrNoOpenDatabase) {
  TempDir dir;
  const struct {
    std::string url;
    bool answered;
    std::string why;
  } cases[] = {
      {"sqlite:x.db#a", false, "a connection URL has no fragment: write '#' as %23"},
      {"odbc:dsn", false, "unknown scheme: use sqlite:, postgresql: or mariadb:"},
      // This program links no PostgreSQL driver.
      {"postgresql://u:secret@localhost/notes", false,
       "no POSTGRESQL driver is linked in: link its library and include its header"},
      {"sqlite:" + dir.file("x.db") + "?cache=shared", true, "unknown option cache"},
      {"sqlite:" + dir.file("none/x.db"), true,
       "unable to open database file: No such file or directory"},
      {"sqlite:" + dir.file("x.db") + "?mode=ro", true,
       "unable to open database file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string why;
    Ref<TDBConnection> db = Connect(c.url, &why);
    EXPECT_EQ(db != nullptr, c.answered);
    if (db) {
      EXPECT_EQ(db->isOpen(), 0);
    }
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(Connect(c.url) != nullptr, c.answered);  // no reason wanted
  }
}

}  // namespace
}  // namespace dbframe::testing
