// Bulk inserts on MariaDB: rows sent in chunks through the server's bulk protocol, all or
// none across chunks, a row too long for one message refused before it is sent, and a
// session lost mid-load leaving nothing behind; names quoted as MariaDB quotes them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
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

// The executions the session has run (each array of rows counts once).
int64_t executions(Session& s) {
  for (const auto& [name, value] :
       s.query("SHOW SESSION STATUS LIKE 'Com_stmt_execute'").as<std::string, int64_t>()) {
    (void)name;
    return value;
  }
  return -1;
}

// A load of many chunks goes in whole, in a few executions; a bad row at either side of a
// chunk boundary, or inside a later chunk, keeps nothing of the earlier chunks and is
// named with the server's message.
TEST_F(MariaDBBulkTest, ChunksGoInWholeOrNotAtAll) {
  Session s(db);
  s.exec("CREATE TABLE c (id INTEGER PRIMARY KEY, n BIGINT NOT NULL, t VARCHAR(40))");
  const int rows = 10000;
  const int64_t before = executions(s);
  BulkWriter w = s.bulkInsert("c", {"id", "n", "t"});
  for (int k = 0; k < rows; ++k)
    w.row(k, int64_t{k} * 3, k % 7 == 0 ? std::optional<std::string>() : "t" + std::to_string(k));
  EXPECT_EQ(w.finish(), rows);
  EXPECT_LE(executions(s) - before, 10);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM c WHERE n = 3 * id"), rows);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM c WHERE t IS NULL"), (rows + 6) / 7);
  EXPECT_EQ(s.queryValue<std::string>("SELECT t FROM c WHERE id = 9999"), "t9999");
  s.exec("DELETE FROM c");
  struct Case {
    int bad;
    bool duplicate;  // else a NULL for n
  };
  for (const Case c : {Case{4095, true}, Case{4096, false}, Case{4097, true}, Case{8200, false},
                       Case{rows - 1, true}}) {
    SCOPED_TRACE(c.bad);
    try {
      BulkWriter bad = s.bulkInsert("c", {"id", "n", "t"});
      for (int k = 0; k < rows; ++k) {
        const bool here = k == c.bad;
        bad.row(here && c.duplicate ? 0 : k,
                here && !c.duplicate ? std::optional<int64_t>() : std::optional<int64_t>(k), "t");
      }
      bad.finish();
      ADD_FAILURE() << "the bad row went in";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Row " + std::to_string(c.bad) + " of the bulk insert: "),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.duplicate ? "Duplicate entry '0'" : "cannot be null"),
                std::string::npos)
          << what;
      EXPECT_EQ(e.code(), c.duplicate ? 1062 : 1048) << what;
      EXPECT_EQ(e.kind(), TDatabaseError::ERROR_STATEMENT) << what;
    }
    EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM c"), 0);
  }
}

// A row longer than one message to the server may be (max_allowed_packet, the server's or
// the client's) is refused before it is sent: named, nothing kept, the session whole.
// Rows longer than a chunk but within the limit go in.
TEST_F(MariaDBBulkTest, ARowLongerThanAMessageIsRefusedAndTheSessionStays) {
  Session s(db);
  s.exec("CREATE TABLE p (id INTEGER, b LONGBLOB)");
  const auto server = static_cast<std::size_t>(number("SELECT @@max_allowed_packet"));
  struct Case {
    const char* options;
    std::size_t fits;     // a blob that goes in
    std::size_t refused;  // and one that does not
  };
  for (const Case c :
       {Case{"", 2 * 1024 * 1024, server + 1}, Case{"max_allowed_packet=65536", 60000, 70000}}) {
    SCOPED_TRACE(c.options);
    Ref<TDBMariaDB> on = other(c.options);
    ASSERT_EQ(on->isOpen(), 1) << toUtf8(on->error()->toString());
    Session t(on);
    const std::string fits(c.fits, '\x01');
    const std::string refused(c.refused, '\x02');
    try {
      BulkWriter w = t.bulkInsert("p", {"id", "b"});
      w.row(0, Bytes("a", 1)).row(1, Bytes(fits.data(), fits.size())).row(2, Bytes("b", 1));
      w.row(3, Bytes(refused.data(), refused.size()));
      w.finish();
      ADD_FAILURE() << "a row longer than max_allowed_packet was taken";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Row 3 of the bulk insert: "), std::string::npos) << what;
      EXPECT_NE(what.find("max_allowed_packet"), std::string::npos) << what;
    }
    EXPECT_EQ(on->isOpen(), 1);
    EXPECT_EQ(t.queryValue<int64_t>("SELECT count(*) FROM p"), 0);
    EXPECT_EQ(t.bulkInsert("p", {"id", "b"}).row(1, Bytes(fits.data(), fits.size())).finish(), 1);
    EXPECT_EQ(t.queryValue<int64_t>("SELECT length(b) FROM p"), static_cast<int64_t>(c.fits));
    t.exec("DELETE FROM p");
  }
}

// A session killed while rows are being sent: the load fails as a lost connection, and a
// second connection sees none of the chunks that had gone in.
TEST_F(MariaDBBulkTest, ASessionLostMidLoadLeavesNothing) {
  Session s(db);
  s.exec("CREATE TABLE l (id INTEGER, t VARCHAR(20))");
  const int64_t id = number("SELECT CONNECTION_ID()");
  Ref<TDBMariaDB> killer = other();
  ASSERT_EQ(killer->isOpen(), 1);
  BulkWriter w = s.bulkInsert("l", {"id", "t"});
  for (int k = 0; k < 10000; ++k)
    w.row(k, "row");
  // The first chunks have gone in, inside the load's transaction.
  run(killer, "KILL " + std::to_string(id));
  try {
    for (int k = 0; k < 10000; ++k)
      w.row(k, "row");
    w.finish();
    ADD_FAILURE() << "the load went on in a killed session";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), TDatabaseError::ERROR_CONNECTION) << e.what();
  }
  EXPECT_EQ(db->isOpen(), 0);
  Ref<TDatabaseQuery> count = run(killer, "SELECT count(*) FROM l");
  ASSERT_EQ(count->nextRow(), 1);
  EXPECT_EQ(count->value(0)->getLong(), 0);
}

// A batch of a statement that changes rows goes in arrays of executions, its parameters
// (a name written twice included) as the loop binds them; a failure in a later array is
// named and keeps nothing; the statement runs one by one afterwards.
TEST_F(MariaDBBulkTest, ExecManySendsArraysOfExecutions) {
  Session s(db);
  s.exec("CREATE TABLE e (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, t TEXT)");
  Statement insert = s.prepare("INSERT INTO e (id, n, t) VALUES (:id, :id + 1, :t)");
  std::vector<std::tuple<int, std::optional<std::string>>> rows;
  for (int k = 0; k < 10000; ++k)
    rows.emplace_back(k, k % 5 == 0 ? std::nullopt : std::optional<std::string>("t"));
  const int64_t before = executions(s);
  EXPECT_EQ(insert.execMany(rows), 10000);
  EXPECT_LE(executions(s) - before, 10);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM e WHERE n = id + 1"), 10000);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM e WHERE t IS NULL"), 2000);
  s.exec("DELETE FROM e");
  std::get<0>(rows[6000]) = 0;
  try {
    insert.execMany(rows);
    ADD_FAILURE() << "a duplicate key went in";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("row 6000 of the batch: Duplicate entry"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(e.code(), 1062);
  }
  EXPECT_EQ(s.queryValue<int64_t>("SELECT count(*) FROM e"), 0);
  EXPECT_EQ(insert.exec(20000, "x"), 1);
  EXPECT_EQ(insert.exec(20001, std::optional<std::string>()), 1);
  EXPECT_EQ(s.queryValue<int64_t>("SELECT n FROM e WHERE id = 20001"), 20002);
}

}  // namespace
}  // namespace dbframe::testing
