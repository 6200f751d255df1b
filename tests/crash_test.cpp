// A process writing through the framework is killed with SIGKILL in mid-transaction; the
// next open finds an intact database holding every committed row and no uncommitted one.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "dbsqlite/dbsqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kBatchRows = 40;
constexpr int32_t kUncommitted = -1;  // said by the child when it holds uncommitted rows

struct Mode {
  const char* pragma;   // the journal mode the file is set to
  const char* journal;  // the file beside the database that a killed writer leaves
};

void PrintTo(const Mode& mode, std::ostream* os) {
  *os << mode.pragma;
}

Text decimal(int64_t v) {
  return T(std::to_string(v));
}

// The child: commits batches of kBatchRows rows (batch, n, filler) and says the number of
// each batch once its commit has returned 1. With stopAfter >= 0 it then, in one more
// transaction, rewrites every committed row and adds half a batch, says kUncommitted and
// waits to be killed; otherwise it goes on until killed. Rows of one page each and a small
// page cache make SQLite spill those uncommitted pages, committed ones overwritten among
// them, into the database file (or the write-ahead log) before any commit, so the kill
// leaves real work for recovery.
int writeBatches(const Text& path, int stopAfter, int out) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
  if (!db || db->isOpen() == 0) return 1;
  db->executeQuery(u"PRAGMA cache_size = 10");
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  if (insert->prepare(u"INSERT INTO t (batch, n, filler) VALUES (?, ?, randomblob(3000))") == 0)
    return 2;
  for (int32_t batch = 0;; ++batch) {
    if (db->startTransaction() == 0) return 3;
    const bool last = batch == stopAfter;
    if (last) {
      db->executeQuery(u"UPDATE t SET n = -1 - n, filler = zeroblob(3000)");
      if (db->hasError() == 1) return 7;
    }
    const int rows = last ? kBatchRows / 2 : kBatchRows;
    for (int n = 0; n < rows; ++n) {
      insert->setInt(0, batch);
      insert->setInt(1, n);
      if (insert->execute(Text()) == 0) return 4;
    }
    if (last) {
      writeAll(out, &kUncommitted, sizeof kUncommitted);
      for (;;)
        pause();
    }
    if (db->commit() == 0) return 5;
    if (!writeAll(out, &batch, sizeof batch)) return 6;
  }
}

class CrashTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    path = dir.text("crash.db");
    const Ref<TDBConnection> db = open();
    ASSERT_EQ(db->isOpen(), 1);
    db->executeQuery(u"CREATE TABLE t (batch INTEGER, n INTEGER, filler BLOB)");
    ASSERT_EQ(db->hasError(), 0);
    db->executeQuery(T(std::string("PRAGMA journal_mode = ") + GetParam().pragma));
    ASSERT_EQ(db->hasError(), 0);
    db->close();
  }

  Ref<TDBConnection> open() const {
    return LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
  }

  int64_t scalar(const Ref<TDBConnection>& db, const Text& sql) {
    Ref<TDatabaseQuery> q = db->executeQuery(sql);
    EXPECT_EQ(db->hasError(), 0) << narrow(sql) << ": " << narrow(db->error()->toString());
    if (q->nextRow() == 0 || !q->value(0)) return -1;
    return q->value(0)->getLong();
  }

  // Opens the file after the crash: it must be intact and hold exactly the batches
  // 0..batches-1, each complete.
  void expectExactlyBatches(int batches) {
    const Ref<TDBConnection> db = open();
    ASSERT_EQ(db->isOpen(), 1);
    Ref<TDatabaseQuery> check = db->executeQuery(u"PRAGMA integrity_check");
    ASSERT_EQ(db->hasError(), 0) << narrow(db->error()->toString());
    ASSERT_EQ(check->nextRow(), 1);
    EXPECT_EQ(check->value(0)->getString(), u"ok");
    check.reset();
    EXPECT_EQ(scalar(db, u"SELECT count(*) FROM t"), int64_t{batches} * kBatchRows);
    EXPECT_EQ(scalar(db, u"SELECT count(*) FROM t WHERE batch < 0 OR batch >= " + decimal(batches) +
                             u" OR n < 0 OR filler = zeroblob(3000)"),
              0)
        << "changes of an uncommitted transaction survived";
    EXPECT_EQ(scalar(db,
                     u"SELECT count(*) FROM (SELECT batch FROM t GROUP BY batch HAVING "
                     u"count(DISTINCT n) = " +
                         decimal(kBatchRows) + u" AND count(*) = " + decimal(kBatchRows) + u")"),
              batches);
    db->close();
  }

  TempDir dir;
  Text path;
};

TEST_P(CrashTest, KilledInsideATransactionLosesOnlyItsUncommittedRows) {
  constexpr int kCommitted = 3;
  {
    ChildProcess child([&](int out) { return writeBatches(path, kCommitted, out); });
    for (int32_t expected = 0; expected <= kCommitted; ++expected) {
      int32_t said = 0;
      ASSERT_TRUE(child.read(&said, sizeof said)) << "child ended with " << child.exitCode();
      ASSERT_EQ(said, expected < kCommitted ? expected : kUncommitted);
    }
    child.kill();
    EXPECT_EQ(child.exitCode(), -1);
  }
  // The killed writer left a journal that the next open has to roll back (or a log whose
  // uncommitted frames it has to ignore).
  const fs::path journal = narrow(path) + GetParam().journal;
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_GT(fs::file_size(journal), 0u);
  expectExactlyBatches(kCommitted);
  EXPECT_FALSE(fs::exists(journal)) << "recovered, and closed cleanly";
}

// Killed at a moment it does not choose, perhaps in the middle of a commit: whatever it
// said was committed is there, and at most the one batch it was committing besides.
TEST_P(CrashTest, KilledAtAnyMomentKeepsWholeBatchesOnly) {
  constexpr int kSaid = 5;
  int batches = 0;
  int reported = 0;
  {
    ChildProcess child([&](int out) { return writeBatches(path, -1, out); });
    int32_t said = -2;
    for (int32_t expected = 0; expected < kSaid; ++expected) {
      ASSERT_TRUE(child.read(&said, sizeof said)) << "child ended with " << child.exitCode();
      ASSERT_EQ(said, expected);
    }
    child.kill();
    EXPECT_EQ(child.exitCode(), -1);
    // It may have said more before it died.
    while (child.read(&said, sizeof said))
      ++reported;
    reported += kSaid;
  }
  {
    const Ref<TDBConnection> db = open();
    batches = static_cast<int>(scalar(db, u"SELECT count(DISTINCT batch) FROM t"));
    db->close();
  }
  EXPECT_GE(batches, reported);
  EXPECT_LE(batches, reported + 1);
  expectExactlyBatches(batches);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashTest,
                         ::testing::Values(Mode{"DELETE", "-journal"}, Mode{"WAL", "-wal"}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.pragma) == "WAL" ? "Wal"
                                                                          : "RollbackJournal";
                         });

}  // namespace
}  // namespace dbframe::testing
