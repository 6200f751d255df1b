// Several processes write through the framework to one SQLite file at once while another
// keeps taking exclusive locks: every statement that meets a lock is retried by its caller,
// and in the end every row is there exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dbframe::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRowsPerWriter = 500;
constexpr int kBatch = 20;
// Far beyond a normal run; it only keeps a broken run from hanging the suite.
constexpr auto kGiveUp = std::chrono::seconds(60);

// How a writer reaches the table: each path meets locks at other points (prepare, step,
// commit) and must leave nothing behind when it does.
enum class Style {
  Literal,      // executeQuery with the values in the text, one autocommit insert per row
  Prepared,     // one prepared query re-executed with new bindings, autocommit
  Transaction,  // the prepared query in transactions of kBatch rows
};

// Holds every child at the start until all are forked, so that they meet from their first
// statement on rather than in the order they were started.
class StartLine {
 public:
  StartLine() {
    if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
  }
  ~StartLine() {
    release();
    ::close(fds_[0]);
  }
  // In a child: blocks until the parent releases everyone.
  void wait() {
    ::close(fds_[1]);
    char c;
    while (::read(fds_[0], &c, 1) > 0) {
    }
  }
  // In the parent: every waiting child goes (its read sees the end of the pipe).
  void release() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

Text decimal(int v) {
  return T(std::to_string(v));
}

// About a millisecond, never the same twice: writers that met each other and all waited
// exactly as long would meet again at their next try.
void pauseBeforeRetry(std::minstd_rand& random) {
  std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 1000));
}

bool isBusy(const Ref<TDBConnection>& db) {
  return db->hasError() == 1 && db->error()->errorValue == SQLITE_BUSY;
}

// A failed commit records the statement's message as its detail, with code 0.
bool commitWasBusy(const Ref<TDBConnection>& db) {
  return db->hasError() == 1 && db->error()->error.find(u"database is locked") != Text::npos;
}

// One writing process: inserts (writer, 0..kRowsPerWriter-1). Writes "retries <n>" to out
// and answers 0, or writes what went wrong and answers 1.
int writeRows(const Text& path, int writer, Style style, int out) {
  const auto fail = [&](const std::string& what, const Ref<TDBConnection>& db) {
    std::string report = "writer " + std::to_string(writer) + ": " + what;
    if (db && db->hasError() == 1) report += ": " + toUtf8(db->error()->toString());
    writeAll(out, report.data(), report.size());
    return 1;
  };
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
  if (!db || db->isOpen() == 0) return fail("no connection", db);
  // Locking does not depend on it; without flushes to disk the writers meet more often in
  // less time.
  db->executeQuery(u"PRAGMA synchronous = OFF");
  const auto started = Clock::now();
  int retries = 0;
  std::minstd_rand random(static_cast<unsigned>(writer) + 1);
  const auto again = [&]() {
    ++retries;
    pauseBeforeRetry(random);
    return Clock::now() - started < kGiveUp;
  };

  Ref<TDatabaseQuery> insert;
  // Preparing reads the schema, so it may meet a lock as well.
  const auto prepareInsert = [&]() {
    insert = TDatabaseQuery::Create(db);
    while (insert->prepare(u"INSERT INTO t (writer, n) VALUES (?, ?)") == 0) {
      if (!isBusy(db) || !again()) return false;
    }
    return true;
  };
  if (style != Style::Literal && !prepareInsert()) return fail("prepare", db);

  int n = 0;
  while (n < kRowsPerWriter) {
    if (style == Style::Literal) {
      db->executeQuery(u"INSERT INTO t (writer, n) VALUES (" + decimal(writer) + u", " +
                       decimal(n) + u")");
      if (db->hasError() == 0) {
        ++n;
      } else if (!isBusy(db) || !again()) {
        return fail("insert", db);
      }
    } else if (style == Style::Prepared) {
      insert->setInt(0, writer);
      insert->setInt(1, n);
      if (insert->execute(Text()) == 1) {
        ++n;
      } else if (!isBusy(db) || !again()) {
        return fail("insert", db);
      }
    } else {
      // A transaction that meets a lock while writing holds a shared lock that may keep
      // another writer from committing: it must give way (roll back) and start over. A
      // commit that meets a lock keeps its transaction and is simply tried again.
      if (db->startTransaction() == 0) return fail("begin", db);
      int k = 0;
      for (; k < kBatch; ++k) {
        insert->setInt(0, writer);
        insert->setInt(1, n + k);
        if (insert->execute(Text()) == 0) break;
      }
      if (k < kBatch) {
        if (!isBusy(db)) return fail("insert in transaction", db);
        db->rollback();
        if (!again()) return fail("gave up", db);
        continue;
      }
      while (db->commit() == 0) {
        if (!commitWasBusy(db) || !again()) return fail("commit", db);
      }
      n += kBatch;
    }
  }
  insert.reset();
  db->close();
  const std::string report = "retries " + std::to_string(retries);
  writeAll(out, report.data(), report.size());
  return 0;
}

// The process that locks the file now and then: an exclusive transaction held for a few
// milliseconds, then a pause, until it sees every row written.
int lockNowAndThen(const Text& path, int expectedRows, int out) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
  if (!db || db->isOpen() == 0) return 1;
  const auto started = Clock::now();
  int locks = 0;
  while (Clock::now() - started < kGiveUp) {
    // The writers come and go between steps; the lock is taken as soon as they let it.
    db->executeQuery(u"BEGIN EXCLUSIVE TRANSACTION");
    if (db->hasError() == 1) {
      if (!isBusy(db)) return 1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    ++locks;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (db->commit() == 0) return 1;  // it holds the only lock there is: nothing can refuse
    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM t");
    const bool done = q->nextRow() == 1 && q->value(0) && q->value(0)->getLong() == expectedRows;
    q.reset();
    if (done) {
      db->close();
      const std::string report = "locks " + std::to_string(locks);
      writeAll(out, report.data(), report.size());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}

int64_t scalar(const Ref<TDBConnection>& db, const Text& sql) {
  Ref<TDatabaseQuery> q = db->executeQuery(sql);
  EXPECT_EQ(db->hasError(), 0) << narrow(sql) << ": " << narrow(db->error()->toString());
  if (q->nextRow() == 0 || !q->value(0)) return -1;
  return q->value(0)->getLong();
}

class ContentionTest : public ::testing::TestWithParam<const char*> {};

// Four writer processes, each retrying what met a lock, and a fifth that keeps taking the
// file for itself; afterwards each (writer, n) is in the table exactly once.

TEST_P(ContentionTest, EveryRowOfEveryWriterIsStoredExactlyOnce) {
  TempDir dir;
  const Text path = dir.text("shared.db");
  {
    const Ref<TDBConnection> db =
        LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
    ASSERT_EQ(db->isOpen(), 1);
    // No UNIQUE constraint: a statement that ran twice must show up as a second row.
    db->executeQuery(u"CREATE TABLE t (writer INTEGER, n INTEGER)");
    ASSERT_EQ(db->hasError(), 0);
    Ref<TDatabaseQuery> mode =
        db->executeQuery(T(std::string("PRAGMA journal_mode = ") + GetParam()));
    ASSERT_EQ(db->hasError(), 0);
    mode.reset();
    db->close();
  }

  const Style styles[] = {Style::Literal, Style::Prepared, Style::Transaction, Style::Literal};
  const int writers = static_cast<int>(std::size(styles));
  StartLine start;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int w = 0; w < writers; ++w) {
    children.push_back(std::make_unique<ChildProcess>([&, w](int out) {
      start.wait();
      return writeRows(path, w, styles[w], out);
    }));
  }
  ChildProcess locker([&](int out) {
    start.wait();
    return lockNowAndThen(path, writers * kRowsPerWriter, out);
  });
  start.release();

  int retries = 0;
  for (int w = 0; w < writers; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    const std::string report = children[w]->readAll();
    ASSERT_EQ(children[w]->exitCode(), 0) << report;
    retries += std::stoi(report.substr(report.find(' ') + 1));
    RecordProperty("w" + std::to_string(w), report);
  }
  const std::string lockerReport = locker.readAll();
  ASSERT_EQ(locker.exitCode(), 0) << lockerReport;
  // Without meeting locks the run would prove nothing about them.
  EXPECT_GT(retries, 0);
  RecordProperty("writer_retries", retries);
  RecordProperty("exclusive_locks", lockerReport);

  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", path, Text(), 0, Text(), Text(), Text(), Text());
  ASSERT_EQ(db->isOpen(), 1);
  EXPECT_EQ(scalar(db, u"SELECT count(*) FROM t"), writers * kRowsPerWriter);
  EXPECT_EQ(scalar(db,
                   u"SELECT count(*) FROM (SELECT writer, n FROM t GROUP BY writer, n "
                   u"HAVING count(*) > 1)"),
            0)
      << "a statement that met a lock ran all the same";
  // With no duplicates, kRowsPerWriter rows from 0 to kRowsPerWriter - 1 are each number
  // once.
  EXPECT_EQ(scalar(db,
                   u"SELECT count(*) FROM (SELECT writer FROM t GROUP BY writer HAVING "
                   u"count(*) = " +
                       decimal(kRowsPerWriter) + u" AND min(n) = 0 AND max(n) = " +
                       decimal(kRowsPerWriter - 1) + u")"),
            writers);
  Ref<TDatabaseQuery> check = db->executeQuery(u"PRAGMA integrity_check");
  ASSERT_EQ(check->nextRow(), 1);
  EXPECT_EQ(check->value(0)->getString(), u"ok");
  check.reset();
  db->close();
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ContentionTest, ::testing::Values("DELETE", "WAL"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "WAL" ? "Wal" : "RollbackJournal";
                         });

}  // namespace
}  // namespace dbframe::testing
