// The write loops of update_writer and insert_writer driven by a fake clock, sleep and log
// against real SQLite files, and the platform layer's clock difference and debug log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "programs/platform.h"
#include "programs/writers.h"
#include "support/temp_dir.h"

namespace dbframe::programs {
namespace {

using dbframe::testing::narrow;
using dbframe::testing::TempDir;

TEST(ElapsedMilliseconds, IsTheSignedDifferenceEvenAcrossTheWrap) {
  struct Case {
    uint32_t start, now;
    int32_t elapsed;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1000, 41000, 40000},
      {0xFFFFFFFFu, 0, 1},
      {0xFFFFFFF0u, 0x10u, 0x20},
      {0xFFFF0000u, 40000u - 0x10000u, 40000},
      {5, 4, -1},
      {0, 0x7FFFFFFFu, std::numeric_limits<int32_t>::max()},
      {0, 0x80000000u, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " -> " + std::to_string(c.now));
    EXPECT_EQ(elapsedMilliseconds(c.start, c.now), c.elapsed);
  }
}

TEST(DebugLog, WritesOneFlushedLinePerMessageOnlyWhenEnabled) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  DebugLog(true, out).write(u"(3) database is locked : ");
  DebugLog(false, out).write(u"Done");
  DebugLog(true, out).write(u"");
  std::rewind(out);
  std::string written;
  for (int c; (c = std::fgetc(out)) != EOF;)
    written += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(written, "DebugLog:(3) database is locked : \nDebugLog:\n");
}

// A clock that moves only by what the loop sleeps, a sleep that records its arguments and
// can act at a given sleep (to lock the file from a second connection), and a log that
// keeps every message.
struct FakePlatform {
  uint32_t now = 0;
  std::vector<int32_t> sleeps;
  std::vector<std::string> logged;
  // Called with the 1-based number of each sleep, after the clock has moved.
  std::function<void(size_t)> onSleep;

  Platform platform() {
    return {[this] { return now; },
            [this](int32_t ms) {
              sleeps.push_back(ms);
              now += static_cast<uint32_t>(ms);
              if (onSleep) onSleep(sleeps.size());
            },
            [this](const Text& message) { logged.push_back(narrow(message)); }};
  }
};

class WriterLoop : public ::testing::Test {
 protected:
  Ref<TDBConnection> open() {
    Ref<TDBConnection> db =
        LoadDatabase(u"SQLITE", dir_.text("test.db"), u"", 0, u"", u"", u"", u"");
    EXPECT_TRUE(db && db->isOpen() == 1);
    return db;
  }

  void requireNoError(const Ref<TDBConnection>& db) {
    ASSERT_EQ(db->hasError(), 0) << narrow(db->error()->toString());
  }

  void createTableWithRowOne() {
    const Ref<TDBConnection> db = open();
    db->executeQuery(u"CREATE TABLE tbl (id integer primary key, name varchar(30))");
    requireNoError(db);
    db->executeQuery(u"INSERT INTO tbl VALUES (1, 'Row 1')");
    requireNoError(db);
    db->close();
  }

  std::vector<std::pair<int64_t, std::string>> rows() {
    const Ref<TDBConnection> db = open();
    std::vector<std::pair<int64_t, std::string>> result;
    for (const Ref<TQueryRecord>& row :
         db->executeQuery(u"SELECT id, name FROM tbl ORDER BY id")->rows()) {
      result.emplace_back(row->getLong(0), narrow(row->getString(1)));
    }
    db->close();
    return result;
  }

  // A second connection that takes an exclusive lock on the file at sleep lockAt and
  // releases it at sleep releaseAt, so that the passes in between meet the lock.
  std::function<void(size_t)> lockBetween(size_t lockAt, size_t releaseAt,
                                          const Text& whileLocked = u"") {
    locker_ = open();
    return [this, lockAt, releaseAt, whileLocked](size_t sleep) {
      if (sleep == lockAt) {
        locker_->executeQuery(u"BEGIN EXCLUSIVE");
        EXPECT_EQ(locker_->hasError(), 0) << narrow(locker_->error()->toString());
        if (!whileLocked.empty()) locker_->executeQuery(whileLocked);
      } else if (sleep == releaseAt) {
        locker_->executeQuery(u"COMMIT");
        EXPECT_EQ(locker_->hasError(), 0) << narrow(locker_->error()->toString());
      }
    };
  }

  void TearDown() override {
    if (locker_) locker_->close();
  }

  static std::vector<std::pair<int64_t, std::string>> namesFrom(int64_t firstId) {
    std::vector<std::pair<int64_t, std::string>> expected;
    for (int i = 1; i <= 20; ++i)
      expected.emplace_back(firstId + i - 1, "Name " + std::to_string(i));
    return expected;
  }

  TempDir dir_;
  Ref<TDBConnection> locker_;
};

TEST_F(WriterLoop, UpdateRunsWhileAtMost40000MillisecondsHavePassed) {
  createTableWithRowOne();
  struct Case {
    uint32_t start;
    int32_t clockStepPerSleep;  // how far the clock moves during each 20 ms sleep
    size_t passes;
  };
  const Case cases[] = {
      {0, 20, 2001},  // 20 * 2000 = 40000 still runs one more pass
      {123456, 20, 2001},
      {0x7FFFFFFFu - 20000, 20, 2001},
      {0xFFFFFFFFu - 20000, 20, 2001},  // the clock wraps half way
      {0xFFFFFFFFu, 20, 2001},
      {0xFFFFFFFFu - 10, 40000, 2},  // exactly 40000 after one pass: one more
      {0xFFFFFFFFu - 10, 40001, 1},  // the first pass always runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", step " +
                 std::to_string(c.clockStepPerSleep));
    FakePlatform fake;
    fake.now = c.start;
    fake.onSleep = [&fake, &c](size_t) {
      fake.now += static_cast<uint32_t>(c.clockStepPerSleep - 20);
    };
    const Ref<TDBConnection> db = open();
    runUpdateWriter(db, fake.platform());
    EXPECT_EQ(fake.sleeps, std::vector<int32_t>(c.passes, 20));
    EXPECT_TRUE(fake.logged.empty());
    EXPECT_EQ(db->isOpen(), 0);
  }
  EXPECT_EQ(rows(), (std::vector<std::pair<int64_t, std::string>>{{1, "Updated name"}}));
}

TEST_F(WriterLoop, UpdateLogsEveryPassWithoutTable) {
  FakePlatform fake;
  runUpdateWriter(open(), fake.platform());
  ASSERT_EQ(fake.logged.size(), 2001u);
  // The first failure makes the connection's error object, linked and with the code.
  EXPECT_EQ(fake.logged[0],
            "(3) Error preparing statement : no such table: tbl (1)  : SQL error Or missing "
            "database");
  for (size_t i = 1; i < fake.logged.size(); ++i) {
    ASSERT_EQ(fake.logged[i],
              "(3) Error preparing statement : no such table: tbl : SQL error Or missing database")
        << "pass " << i + 1;
  }
}

TEST_F(WriterLoop, UpdateReportsTheLockAndCarriesOn) {
  createTableWithRowOne();
  FakePlatform fake;
  fake.onSleep = lockBetween(3, 6, u"UPDATE tbl SET name = 'Locked' WHERE id = 1");
  runUpdateWriter(open(), fake.platform());
  EXPECT_EQ(fake.sleeps.size(), 2001u);
  // Passes 4, 5 and 6 meet the lock; the error object was made unlinked by pass 1.
  EXPECT_EQ(fake.logged, std::vector<std::string>(3, "(3) database is locked : "));
  EXPECT_EQ(rows(), (std::vector<std::pair<int64_t, std::string>>{{1, "Updated name"}}));
}

TEST_F(WriterLoop, InsertCreatesTheTableAndInsertsTwentyRowsTwoSecondsApart) {
  FakePlatform fake;
  const Ref<TDBConnection> db = open();
  runInsertWriter(db, fake.platform());
  EXPECT_EQ(fake.sleeps, std::vector<int32_t>(20, 2000));
  EXPECT_EQ(fake.logged, std::vector<std::string>{"Done"});
  EXPECT_EQ(db->isOpen(), 0);
  EXPECT_EQ(rows(), namesFrom(1));
}

TEST_F(WriterLoop, InsertRunTwiceAppendsTheRowsAgainWithNewIds) {
  FakePlatform first;
  runInsertWriter(open(), first.platform());
  FakePlatform second;
  runInsertWriter(open(), second.platform());
  // The second CREATE fails, unreported.
  EXPECT_EQ(second.logged, std::vector<std::string>{"Done"});
  std::vector<std::pair<int64_t, std::string>> expected = namesFrom(1);
  const auto again = namesFrom(21);
  expected.insert(expected.end(), again.begin(), again.end());
  EXPECT_EQ(rows(), expected);
}

// A create that meets a lock on a fresh file is retried like an insert; without that
// every insert would fail on the missing table for ever.
TEST_F(WriterLoop, InsertRetriesTheCreateEveryTwoSecondsUntilItSucceeds) {
  FakePlatform fake;
  const Ref<TDBConnection> db = open();
  locker_ = open();
  locker_->executeQuery(u"BEGIN EXCLUSIVE");
  requireNoError(locker_);
  fake.onSleep = [this, &fake](size_t sleep) {
    if (sleep == 3) {
      locker_->executeQuery(u"COMMIT");
      EXPECT_EQ(locker_->hasError(), 0) << narrow(locker_->error()->toString());
    }
    // A create that never took would leave the loop retrying its first insert for ever.
    if (sleep > 100) throw std::runtime_error("the insert loop runs away");
  };
  ASSERT_NO_THROW(runInsertWriter(db, fake.platform()));
  EXPECT_EQ(fake.sleeps, std::vector<int32_t>(23, 2000));
  ASSERT_EQ(fake.logged.size(), 4u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_NE(fake.logged[i].find("database is locked"), std::string::npos) << fake.logged[i];
  EXPECT_EQ(fake.logged.back(), "Done");
  EXPECT_EQ(rows(), namesFrom(1));
}

TEST_F(WriterLoop, InsertRetriesTheSameRowEveryTwoSecondsUntilTheLockGoes) {
  FakePlatform fake;
  const Ref<TDBConnection> db = open();
  // Rows 1 to 3 go in; then row 4 meets the lock three times before it succeeds.
  fake.onSleep = lockBetween(3, 6);
  runInsertWriter(db, fake.platform());
  EXPECT_EQ(fake.sleeps, std::vector<int32_t>(23, 2000));
  std::vector<std::string> expectedLog(3, "(3) database is locked : ");
  expectedLog.push_back("Done");
  EXPECT_EQ(fake.logged, expectedLog);
  EXPECT_EQ(rows(), namesFrom(1));
}

}  // namespace
}  // namespace dbframe::programs
