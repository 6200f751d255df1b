// dbframe from several threads: one connection per thread on one WAL file, loaders
// registered while other threads open connections, and a connection (with its query)
// passed from thread to thread. Built and run under ThreadSanitizer too (the tsan preset),
// where any data race or lock-order inversion fails the test.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/connect.h"
#include "database/transaction.h"
#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"
#include "support/test_driver.h"
#ifdef DBFRAME_HAVE_POSTGRES
#include "support/pg_server.h"
#endif
#ifdef DBFRAME_HAVE_MARIADB
#include "support/mariadb_server.h"
#endif

namespace dbframe::testing {
namespace {

// Holds every thread at the line until all have arrived, so that they really overlap.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void arriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0)
      std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

// The connection's recorded error, for failure messages.
std::string why(const Ref<TDBConnection>& db) {
  return db->hasError() == 1 ? narrow(db->error()->toString()) : "";
}

// The payload a writer stores for one of its rows, long enough that each batch spans
// several pages.
std::string payloadOf(int writer, int seq) {
  return "w" + std::to_string(writer) + "-r" + std::to_string(seq) + std::string(300, 'x');
}

// Writers wait for one another instead of failing; readers never wait.
const Text kWalOptions = u"busy_timeout=20000;journal_mode=wal";

TEST(Threads, OwnConnectionPerThreadOnOneWalFileKeepsEveryRowOnce) {
  constexpr int kWriters = 4;
  constexpr int kBatches = 10;
  constexpr int kRowsPerBatch = 20;
  ASSERT_NE(sqlite3_threadsafe(), 0) << "this SQLite library is built without threads";
  TempDir dir;
  {
    Ref<TDBConnection> db = LoadDatabase(u"SQLITE", dir.text("shared.db"), Text(), 0, Text(),
                                         Text(), Text(), kWalOptions);
    ASSERT_EQ(db->isOpen(), 1) << narrow(db->openError());
    db->executeQuery(u"CREATE TABLE t(writer INTEGER, seq INTEGER, payload TEXT)");
    ASSERT_EQ(db->hasError(), 0) << why(db);
    db->close();
  }

  StartLine start(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Opened on the thread that uses it, all at about the same moment.
      start.arriveAndWait();
      Ref<TDBConnection> db = LoadDatabase(u"SQLITE", dir.text("shared.db"), Text(), 0, Text(),
                                           Text(), Text(), kWalOptions);
      ASSERT_EQ(db->isOpen(), 1) << narrow(db->openError());
      Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
      ASSERT_EQ(insert->prepare(u"INSERT INTO t(writer, seq, payload) VALUES (?, ?, ?)"), 1)
          << why(db);
      Ref<TDatabaseQuery> mine = TDatabaseQuery::Create(db);
      ASSERT_EQ(mine->prepare(u"SELECT count(*) FROM t WHERE writer = ?"), 1) << why(db);
      int64_t seenOfAll = 0;
      for (int b = 0; b < kBatches; ++b) {
        TDBTransaction tx(db);
        ASSERT_EQ(tx.isActive(), 1) << why(db);
        for (int r = 0; r < kRowsPerBatch; ++r) {
          const int seq = b * kRowsPerBatch + r;
          insert->setInt(0, w);
          insert->setInt(1, seq);
          insert->setUtf8(2, payloadOf(w, seq));
          ASSERT_EQ(insert->execute(Text()), 1) << why(db);
        }
        ASSERT_EQ(tx.commit(), 1) << why(db);

        // Its own rows are all visible at once; the others' only ever grow.
        mine->setInt(0, w);
        ASSERT_EQ(mine->execute(Text()), 1) << why(db);
        ASSERT_EQ(mine->nextRow(), 1);
        EXPECT_EQ(mine->value(0)->getLong(), (b + 1) * kRowsPerBatch);
        // Read to the end, so that the query lets go of its snapshot: one kept open would
        // make the next transaction's first write fail at once, busy_timeout or not.
        EXPECT_EQ(mine->nextRow(), 0);
        int64_t all = 0;
        for (const Ref<TQueryRecord>& row :
             db->executeQuery(u"SELECT writer, seq, payload FROM t")->rows()) {
          EXPECT_EQ(row->getUtf8(2), payloadOf(static_cast<int>(row->value(0)->getLong()),
                                               static_cast<int>(row->value(1)->getLong())));
          ++all;
        }
        EXPECT_EQ(db->hasError(), 0) << why(db);
        EXPECT_GE(all, seenOfAll);
        seenOfAll = all;
      }
      insert->free();
      mine->free();
      db->close();
      EXPECT_EQ(db->hasError(), 0) << why(db);
    });
  }
  for (std::thread& t : writers)
    t.join();

  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", dir.text("shared.db"));
  ASSERT_EQ(db->isOpen(), 1);
  std::map<std::pair<int64_t, int64_t>, int> count;
  for (const Ref<TQueryRecord>& row :
       db->executeQuery(u"SELECT writer, seq, payload FROM t")->rows()) {
    const int64_t w = row->value(0)->getLong();
    const int64_t s = row->value(1)->getLong();
    ++count[{w, s}];
    EXPECT_EQ(row->getUtf8(2), payloadOf(static_cast<int>(w), static_cast<int>(s)));
  }
  EXPECT_EQ(count.size(), static_cast<std::size_t>(kWriters * kBatches * kRowsPerBatch));
  for (const auto& [key, n] : count) {
    EXPECT_EQ(n, 1) << "writer " << key.first << " row " << key.second;
    EXPECT_LT(key.first, kWriters);
    EXPECT_LT(key.second, kBatches * kRowsPerBatch);
  }
  db->close();
}

// Connections opened at the same moment on a new file, each asking for WAL with a busy
// timeout: every one opens in WAL mode, whichever of them turned the file to it (as a
// pool's first acquires on a new file do).
TEST(Threads, ConnectionsOpenedAtOnceOnANewFileAllOpenInWal) {
  constexpr int kRounds = 10;
  constexpr int kOpeners = 8;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    const Text file = dir.text("fresh" + std::to_string(round) + ".db");
    StartLine start(kOpeners);
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&, i] {
        start.arriveAndWait();
        Ref<TDBConnection> db =
            LoadDatabase(u"SQLITE", file, Text(), 0, Text(), Text(), Text(), kWalOptions);
        if (db->isOpen() == 0) failures[i] = narrow(db->openError());
        db->close();
      });
    }
    for (std::thread& t : openers)
      t.join();
    for (int i = 0; i < kOpeners; ++i)
      EXPECT_EQ(failures[i], "") << "round " << round << ", opener " << i;
  }
}

// A loader for a type name of its own that hands the work to the "SQLITE" loader: a
// lookup made from inside a lookup, which must not wait for the chain's lock.
class ForwardingLoader : public TDatabaseLoader {
 public:
  explicit ForwardingLoader(Text type) { _type = std::move(type); }
  Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                  const Text& user, const Text& password, const Text& server,
                                  const Text& opts) override {
    return dbframe::LoadDatabase(u"SQLITE", dbname, host, port, user, password, server, opts);
  }
};

// How often loader stands in the chain.
int timesInChain(const Ref<TDatabaseLoader>& loader) {
  int n = 0;
  for (TDatabaseLoader* l = _loaders().get(); l != nullptr; l = l->_succ.get()) {
    if (l == loader.get()) ++n;
  }
  return n;
}

TEST(Threads, LoadersRegisteredWhileOtherThreadsOpenConnections) {
  constexpr int kRegistrars = 3;
  constexpr int kLoadersEach = 20;
  constexpr int kOpeners = 3;
  constexpr int kOpensEach = 20;
  TempDir dir;
  ScopedLoaderChain chain;
  AddDatabaseLoader(std::make_shared<TSQLiteDatabaseLoader>());

  // Every registrar also adds this one loader: it must stand in the chain once.
  const Ref<TDatabaseLoader> common = std::make_shared<ForwardingLoader>(u"COMMON");
  std::vector<std::vector<Ref<TDatabaseLoader>>> added(kRegistrars);
  StartLine start(kRegistrars + kOpeners);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRegistrars; ++r) {
    threads.emplace_back([&, r] {
      start.arriveAndWait();
      for (int i = 0; i < kLoadersEach; ++i) {
        const Text type = T("TYPE_" + std::to_string(r) + "_" + std::to_string(i));
        added[r].push_back(std::make_shared<ForwardingLoader>(type));
        EXPECT_EQ(AddDatabaseLoader(added[r].back()), 0);
        if (i == kLoadersEach / 2) AddDatabaseLoader(common);
        // What this thread just registered is found at once, on this thread.
        Ref<TDBConnection> db = LoadDatabase(type, dir.text("r" + std::to_string(r) + ".db"));
        ASSERT_TRUE(db) << narrow(type);
        EXPECT_EQ(db->isOpen(), 1);
        db->close();
      }
    });
  }
  for (int o = 0; o < kOpeners; ++o) {
    threads.emplace_back([&, o] {
      start.arriveAndWait();
      for (int i = 0; i < kOpensEach; ++i) {
        // Half of the opens go through a URL, which ends in the same lookup.
        const std::string file = dir.file("o" + std::to_string(o) + ".db");
        std::string reason;
        Ref<TDBConnection> db =
            i % 2 == 0 ? LoadDatabase(u"SQLITE", T(file)) : Connect("sqlite://" + file, &reason);
        ASSERT_TRUE(db) << reason;
        ASSERT_EQ(db->isOpen(), 1);
        db->executeQuery(u"CREATE TABLE IF NOT EXISTS t(x INTEGER)");
        db->executeQuery(u"INSERT INTO t VALUES (1)");
        EXPECT_EQ(db->hasError(), 0) << why(db);
        db->close();
        // A type being registered right now answers a connection or none, nothing else.
        Ref<TDBConnection> maybe = LoadDatabase(T("TYPE_0_" + std::to_string(i)), Text());
        if (maybe) {
          EXPECT_EQ(maybe->isOpen(), 0);
        }
      }
    });
  }
  for (std::thread& t : threads)
    t.join();

  EXPECT_EQ(timesInChain(common), 1);
  int inChain = 0;
  for (TDatabaseLoader* l = _loaders().get(); l != nullptr; l = l->_succ.get())
    ++inChain;
  EXPECT_EQ(inChain, 1 + 1 + kRegistrars * kLoadersEach);
  for (const auto& mine : added) {
    for (const Ref<TDatabaseLoader>& loader : mine) {
      EXPECT_EQ(timesInChain(loader), 1) << narrow(loader->_type);
      EXPECT_TRUE(LoadDatabase(loader->_type, Text())) << narrow(loader->_type);
    }
  }
  for (int o = 0; o < kOpeners; ++o) {
    Ref<TDBConnection> db = LoadDatabase(u"SQLITE", dir.text("o" + std::to_string(o) + ".db"));
    Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM t");
    ASSERT_EQ(q->nextRow(), 1) << why(db);
    EXPECT_EQ(q->value(0)->getLong(), kOpensEach);
    q->free();
    db->close();
  }
}

// Passes one baton between threads: each waits for its turn under the mutex, so every
// step of one thread happens before the next thread's.
class Baton {
 public:
  void waitFor(int turn) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return turn_ == turn; });
  }
  void passTo(int turn) {
    {
      std::lock_guard<std::mutex> lock(m_);
      turn_ = turn;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // No turn yet: the threads start only when the first turn is passed. A baton starting at
  // turn 0 let the first thread run before that pass, which then took the baton back
  // from a later thread and left every thread waiting.
  int turn_ = -1;
};

TEST(Threads, ConnectionAndQueryHandedBetweenThreadsBetweenOperations) {
  constexpr int kThreads = 3;
  constexpr int kRounds = 12;
  TempDir dir;
  // The connection, a prepared query, an open transaction and a walk in progress: all
  // are made on one thread and carried on by the next.
  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", dir.text("handed.db"));
  ASSERT_EQ(db->isOpen(), 1);
  db->executeQuery(u"CREATE TABLE t(round INTEGER, by INTEGER)");
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  ASSERT_EQ(insert->prepare(u"INSERT INTO t(round, by) VALUES (?, ?)"), 1) << why(db);
  Ref<TDatabaseQuery> walk = TDatabaseQuery::Create(db);
  std::unique_ptr<TDBTransaction> tx;
  std::vector<int64_t> walked;

  Baton baton;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = t; round < kRounds; round += kThreads) {
        baton.waitFor(round);
        // Every other round opens a transaction that the next thread commits.
        if (tx) {
          EXPECT_EQ(tx->commit(), 1) << why(db);
          tx.reset();
        } else {
          tx = std::make_unique<TDBTransaction>(db);
          EXPECT_EQ(tx->isActive(), 1) << why(db);
        }
        insert->setInt(0, round);
        insert->setInt(1, t);
        EXPECT_EQ(insert->execute(Text()), 1) << why(db);
        // The walk started by the previous thread goes on here by one row, and starts
        // afresh once it has run out.
        if (walk->isActive() == 0) {
          EXPECT_EQ(walk->execute(u"SELECT round FROM t ORDER BY round"), 1) << why(db);
        }
        if (walk->nextRow() == 1) walked.push_back(walk->value(0)->getLong());
        baton.passTo(round + 1);
      }
    });
  }
  baton.passTo(0);
  for (std::thread& t : threads)
    t.join();

  if (tx) {
    EXPECT_EQ(tx->commit(), 1) << why(db);
  }
  walk->free();
  insert->free();
  // Every round's row is there once, written by the thread whose turn it was.
  std::set<int64_t> rounds;
  for (const Ref<TQueryRecord>& row : db->executeQuery(u"SELECT round, by FROM t")->rows()) {
    EXPECT_TRUE(rounds.insert(row->value(0)->getLong()).second);
    EXPECT_EQ(row->value(1)->getLong(), row->value(0)->getLong() % kThreads);
  }
  EXPECT_EQ(rounds.size(), static_cast<std::size_t>(kRounds));
  EXPECT_FALSE(walked.empty());
  db->close();
  EXPECT_EQ(db->hasError(), 0) << why(db);
}

// A connection to cancel on, with a statement that runs for many seconds unless stopped.
struct CancelTarget {
  std::string name;
  Ref<TDBConnection> db;
  Text runaway;
};

// Whether db's last failure is a statement stopped by a cancel (SQLite's code 9,
// PostgreSQL's SQLSTATE 57014, MariaDB's 70100).
bool stoppedByCancel(const Ref<TDBConnection>& db) {
  const std::string state = narrow(db->error()->sqlState());
  return db->hasError() == 1 && db->error()->errorType == TDatabaseError::ERROR_STATEMENT &&
         (db->error()->errorValue == 9 || state == "57014" || state == "70100");
}

// SQLite, PostgreSQL (directly and through pgbouncer) and MariaDB when the tests' servers
// are there.
class ThreadsCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    targets_.push_back({"SQLite", LoadDatabase(u"SQLITE", dir_.text("cancel.db")),
                        u"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                        u"x < 10000000000) SELECT count(*) FROM c"});
#ifdef DBFRAME_HAVE_MARIADB
    if (myConfigured()) {
      myDatabase_.create();
      ASSERT_FALSE(myDatabase_.name().empty()) << myDatabase_.error();
      // A scan, not SLEEP(), which the server stops late while other sessions sleep too.
      targets_.push_back({"MariaDB", myConnect(myDatabase_.name()),
                          u"SELECT count(*) FROM seq_1_to_300000000 WHERE seq % 7 = 8"});
    } else if (myRequiredInCi()) {
      FAIL() << kNoMariaDBServer;
    }
#endif
#ifdef DBFRAME_HAVE_POSTGRES
    if (!pgConfigured()) {
      if (pgRequiredInCi()) FAIL() << kNoPgServer;
      return;
    }
    database_.create();
    ASSERT_FALSE(database_.name().empty()) << database_.error();
    targets_.push_back({"PostgreSQL", pgConnect(database_.name()), u"SELECT pg_sleep(10)"});
    if (!pgEnv("DBFRAME_PGBOUNCER_PORT").empty()) {
      targets_.push_back({"PostgreSQL through pgbouncer",
                          pgbouncerConnect(database_.name(), "pooler=transaction"),
                          u"SELECT pg_sleep(10)"});
    }
#endif
  }
  void TearDown() override {
    for (CancelTarget& t : targets_)
      t.db->close();
    targets_.clear();
#ifdef DBFRAME_HAVE_POSTGRES
    database_.drop();
#endif
#ifdef DBFRAME_HAVE_MARIADB
    myDatabase_.drop();
#endif
  }

  TempDir dir_;
  std::vector<CancelTarget> targets_;
#ifdef DBFRAME_HAVE_POSTGRES
  PgDatabase database_;
#endif
#ifdef DBFRAME_HAVE_MARIADB
  MyDatabase myDatabase_;
#endif
};

// In turns: a cancel while the running thread is between statements answers 0 and stops
// nothing; one while the long statement runs stops it; the statement after it runs.
TEST_F(ThreadsCancel, ACancelStopsTheRunningStatementAndNoOther) {
  constexpr int kRounds = 3;
  for (const CancelTarget& target : targets_) {
    SCOPED_TRACE(target.name);
    const Ref<TDBConnection>& db = target.db;
    ASSERT_EQ(db->isOpen(), 1) << why(db);
    Baton baton;
    std::atomic<int32_t> answered{0};
    // Four turns a round: the canceller finds nothing running; the statement after that
    // runs; the canceller stops the long one; the next round.
    std::thread canceller([&] {
      for (int round = 0; round < kRounds; ++round) {
        baton.waitFor(4 * round + 1);
        EXPECT_EQ(db->cancel(), 0);
        baton.passTo(4 * round + 2);
        baton.waitFor(4 * round + 3);
        answered.store(0);
        while (answered.load() == 0) {
          answered.store(db->cancel());
          if (answered.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        baton.passTo(4 * round + 4);
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      baton.passTo(4 * round + 1);
      baton.waitFor(4 * round + 2);
      EXPECT_EQ(db->executeQuery(u"SELECT 1")->nextRow(), 1) << why(db);
      baton.passTo(4 * round + 3);
      db->executeQuery(target.runaway);
      EXPECT_TRUE(stoppedByCancel(db)) << why(db);
      baton.waitFor(4 * round + 4);
      EXPECT_EQ(answered.load(), 1);
      Ref<TDatabaseQuery> after = db->executeQuery(u"SELECT 2");
      EXPECT_EQ(db->hasError(), 0) << why(db);
      EXPECT_EQ(after->nextRow(), 1);
    }
    canceller.join();
  }
}

// Cancels without pause while short statements run: each either runs or is stopped by a
// cancel, nothing else; once the cancels end, every statement runs.
TEST_F(ThreadsCancel, CancelsWithoutPauseStopOnlyStatements) {
  for (const CancelTarget& target : targets_) {
    SCOPED_TRACE(target.name);
    const Ref<TDBConnection>& db = target.db;
    ASSERT_EQ(db->isOpen(), 1) << why(db);
    const int statements = target.name == "SQLite" ? 2000 : 200;
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread canceller([&] {
      while (!done.load())
        sent.fetch_add(db->cancel());
    });
    int ran = 0, stopped = 0;
    for (int i = 0; i < statements; ++i) {
      Ref<TDatabaseQuery> q = db->executeQuery(u"SELECT count(*) FROM (SELECT 1 UNION SELECT 2) s");
      if (db->hasError() == 0) {
        EXPECT_EQ(q->nextRow(), 1);
        EXPECT_EQ(q->value(0)->getLong(), 2);
        ++ran;
      } else {
        EXPECT_TRUE(stoppedByCancel(db)) << why(db);
        ++stopped;
      }
    }
    done.store(true);
    canceller.join();
    EXPECT_EQ(ran + stopped, statements);
    EXPECT_LE(stopped, sent.load());
    for (int i = 0; i < 20; ++i) {
      db->executeQuery(u"SELECT 3");
      EXPECT_EQ(db->hasError(), 0) << why(db);
    }
  }
}

}  // namespace
}  // namespace dbframe::testing
