// Failover against a real primary and synchronous standby (tests/pg/pg_pair.sh, one pair
// per test): target_session_attrs picks the server among the hosts; a writer whose primary
// is stopped at once and whose standby is promoted fails with ERROR_CONNECTION only around
// the switch, finds the new primary with open(), and loses no row whose commit answered
// success, nor writes any twice; so do writers that go on through a Pool by acquiring
// again, the pool within its size and lending only sessions on the new primary afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/connect.h"
#include "database/database.h"
#include "database/pool.h"
#include "dbpostgres/dbpostgres.h"
#include "support/pg_pair.h"
#include "support/pool_writers.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;

class PgPairTest : public ::testing::Test {
 protected:
  void SetUp() override { DBFRAME_REQUIRE_PG_PAIR(); }

  // The port of the server a connection landed on.
  static std::string portOf(const Ref<TDBConnection>& db) {
    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT current_setting('port')");
    return q->nextRow() == 1 ? toUtf8(q->value(0)->getString()) : "";
  }

  // The table the writers fill, w (n INTEGER PRIMARY KEY), on the primary.
  void createWrittenTable() {
    Ref<TDBPostgreSQL> primary = pair.primary();
    ASSERT_EQ(primary->isOpen(), 1) << toUtf8(primary->error()->toString());
    primary->executeQuery(u"CREATE TABLE w (n INTEGER PRIMARY KEY)");
    ASSERT_EQ(primary->hasError(), 0) << toUtf8(primary->error()->toString());
    primary->close();
  }

  PgPair pair;
};

TEST_F(PgPairTest, TargetSessionAttrsChooseTheServerAmongTheHosts) {
  const struct {
    const char* attrs;
    bool standby;  // lands on the standby
  } cases[] = {
      {"read-write", false}, {"primary", false},       {"any", false},
      {"standby", true},     {"prefer-standby", true}, {"read-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attrs);
    std::string why;
    Ref<TDBConnection> db = Connect(pair.url(c.attrs), &why);
    ASSERT_TRUE(db) << why;
    ASSERT_EQ(db->isOpen(), 1) << why;
    EXPECT_EQ(portOf(db), c.standby ? pair.standbyPort : pair.primaryPort);
    db->close();
  }
  // Reads on the standby see what the primary committed.
  Ref<TDBPostgreSQL> primary = pair.primary();
  ASSERT_EQ(primary->isOpen(), 1) << toUtf8(primary->error()->toString());
  primary->executeQuery(u"CREATE TABLE seen (id INTEGER PRIMARY KEY)");
  primary->executeQuery(u"INSERT INTO seen VALUES (7)");
  ASSERT_EQ(primary->hasError(), 0) << toUtf8(primary->error()->toString());
  Ref<TDBConnection> reader = Connect(pair.url("standby"));
  ASSERT_EQ(reader->isOpen(), 1);
  int64_t found = 0;
  for (int i = 0; i < 500 && found == 0; ++i) {
    Ref<TDatabaseQuery> q = reader->executeQuery(u"SELECT count(*) FROM seen WHERE id = 7");
    if (q->nextRow() == 1) found = q->value(0)->getLong();
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, 1);
  // The standby refuses writes, as a standby: a program that must write asks for one.
  reader->executeQuery(u"INSERT INTO seen VALUES (8)");
  ASSERT_EQ(reader->hasError(), 1);
  EXPECT_EQ(toUtf8(reader->error()->sqlState()), "25006");
  reader->close();
  primary->close();
}

TEST_F(PgPairTest, AWriterFindsTheNewPrimaryWithOpenAndLosesNoCommittedRow) {
  ASSERT_NO_FATAL_FAILURE(createWrittenTable());
  constexpr int kBeforeSwitch = 300;  // rows committed before the primary is stopped
  constexpr int kAfterSwitch = 300;   // and after the new primary took the first one
  std::atomic<int> committed{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> switched{false};
  std::thread failover([&] {
    while (committed.load() < kBeforeSwitch)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stopping.store(true);
    EXPECT_TRUE(PgPair::stopPrimary());
    EXPECT_TRUE(PgPair::promoteStandby());
    switched.store(true);
  });

  // The writer: one connection to both hosts, asking for the one that takes writes.
  std::string why;
  Ref<TDBConnection> db = Connect(pair.url("read-write") + "&connect_timeout=2", &why);
  ASSERT_TRUE(db) << why;
  ASSERT_EQ(db->isOpen(), 1) << why;
  std::map<int, Outcome> outcomes;
  std::map<int32_t, int> failuresByKind;  // of statements, by error kind
  int failedOpens = 0;
  int committedAfterSwitch = 0;
  int firstAfterSwitch = 0;  // the first row committed on the new primary
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
  for (int n = 1; committedAfterSwitch < kAfterSwitch && Clock::now() < giveUp; ++n) {
    // A lost session is never retried by the driver: the writer opens again, and goes on
    // with the next row. It never tries the same row again, since a commit whose answer
    // was lost may have been done.
    if (db->isOpen() == 0) {
      if (db->open(Text(), Text()) == 0) {
        ++failedOpens;
        --n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
    }
    Outcome outcome = Outcome::FailedBeforeCommit;
    Ref<TDatabaseQuery> insert;
    if (db->startTransaction() == 1) {
      insert = TDatabaseQuery::Create(db);
      if (insert->prepare(u"INSERT INTO w VALUES (?)") == 1) {
        insert->setInt(0, n);
        if (insert->execute(Text()) == 1) {
          insert->free();
          outcome = db->commit() == 1 ? Outcome::Committed : Outcome::CommitInDoubt;
        }
      }
    }
    outcomes[n] = outcome;
    if (outcome == Outcome::Committed) {
      committed.fetch_add(1);
      if (switched.load()) {
        if (firstAfterSwitch == 0) firstAfterSwitch = n;
        ++committedAfterSwitch;
      }
    } else {
      ++failuresByKind[db->error()->errorType];
      EXPECT_TRUE(stopping.load())
          << "row " << n << " failed before the switch: " << toUtf8(db->error()->toString());
      EXPECT_EQ(firstAfterSwitch, 0)
          << "row " << n << " failed on the new primary: " << toUtf8(db->error()->toString());
      // What is left of a transaction on a session that is still open is undone.
      if (db->isOpen() == 1) db->rollback();
    }
  }
  failover.join();
  db->close();
  ASSERT_EQ(committedAfterSwitch, kAfterSwitch) << "the writer did not go on after the switch";

  // On the new primary: every row whose commit answered success, none twice, and none
  // whose transaction failed before its commit.
  Ref<TDBPostgreSQL> promoted = pair.standby();
  ASSERT_EQ(promoted->isOpen(), 1) << toUtf8(promoted->error()->toString());
  Ref<TDatabaseQuery> rows = promoted->executeQuery(u"SELECT n FROM w ORDER BY n");
  std::multiset<int> found;
  while (rows->nextRow() == 1)
    found.insert(rows->value(0)->getInt());
  rows->free();
  promoted->close();
  int committedRows = 0, inDoubt = 0, inDoubtFound = 0, failedBefore = 0;
  for (const auto& [n, outcome] : outcomes) {
    SCOPED_TRACE(n);
    EXPECT_LE(found.count(n), 1u);
    switch (outcome) {
      case Outcome::Committed:
        ++committedRows;
        EXPECT_EQ(found.count(n), 1u) << "a row whose commit answered success is lost";
        break;
      case Outcome::CommitInDoubt:
        ++inDoubt;
        inDoubtFound += static_cast<int>(found.count(n));
        break;
      case Outcome::FailedBeforeCommit:
        ++failedBefore;
        EXPECT_EQ(found.count(n), 0u) << "a row of a failed transaction is there";
        break;
    }
  }
  EXPECT_EQ(static_cast<int>(found.size()), committedRows + inDoubtFound);
  // The only failures are the lost session, around the switch.
  int failures = 0;
  for (const auto& [kind, count] : failuresByKind) {
    EXPECT_EQ(kind, TDatabaseError::ERROR_CONNECTION) << count << " failures of kind " << kind;
    failures += count;
  }
  EXPECT_GE(failures, 1);
  std::cout << "failover: " << committedRows << " rows committed, " << found.size()
            << " found on the new primary (" << inDoubtFound << " of " << inDoubt
            << " whose commit was in doubt), " << failedBefore
            << " transactions failed before their commit; " << failures
            << " statement failures, all ERROR_CONNECTION; " << failedOpens
            << " opens refused before the promotion; first row on the new primary: "
            << firstAfterSwitch << "\n";
}

// Writers through a Pool whose URL lists both hosts: the primary stopped at once under
// them and the standby promoted, they go on by acquiring again, and the pool replaces its
// dead connections by ones to the new primary without being told.
TEST_F(PgPairTest, WritersThroughAPoolFindTheNewPrimaryAndLoseNoCommittedRow) {
  ASSERT_NO_FATAL_FAILURE(createWrittenTable());
  constexpr int kBeforeSwitch = 300;  // rows committed before the primary is stopped
  constexpr int kAfterSwitch = 300;   // and after the standby took writes
  PoolOptions o;
  o.size = 3;
  Pool pool(pair.url("read-write") + "&connect_timeout=2", o);
  PooledWriters writers(pool, "INSERT INTO w VALUES (?)", 4);
  ASSERT_TRUE(PooledWriters::waitFor([&] { return writers.committed() >= kBeforeSwitch; }));
  writers.setPhase(Phase::Switching);
  EXPECT_TRUE(PgPair::stopPrimary());
  EXPECT_TRUE(PgPair::promoteStandby());
  writers.setPhase(Phase::After);
  EXPECT_TRUE(PooledWriters::waitFor([&] { return writers.committedAfter() >= kAfterSwitch; }))
      << "the writers did not go on after the switch";
  writers.stop();

  // Every lease now is a session on the new primary, out of recovery.
  {
    std::vector<Session> all;
    for (int i = 0; i < o.size; ++i) {
      all.push_back(pool.acquire());
      EXPECT_FALSE(all.back().queryValue<bool>("SELECT pg_is_in_recovery()"));
      EXPECT_EQ(all.back().queryValue<std::string>("SELECT current_setting('port')"),
                pair.standbyPort);
    }
  }
  EXPECT_LE(writers.mostOpen(), o.size);
  EXPECT_LE(pool.stats().open, o.size);

  Session promoted(pair.standby());
  const RowAudit a = expectNoRowLostOrWrittenTwice(writers, promoted, "w", o.size);
  std::cout << "failover through a pool: " << a.committed << " rows committed, " << a.found
            << " found on the new primary (" << a.inDoubtFound << " of " << a.inDoubt
            << " whose commit was in doubt), " << a.failedBefore
            << " transactions failed before their commit; failures: "
            << failureCounts(writers.failures()) << "; at most " << writers.mostOpen()
            << " connections open\n";
}

}  // namespace
}  // namespace dbframe::testing
