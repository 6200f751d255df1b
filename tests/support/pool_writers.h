// Writers that insert numbered rows, one transaction a row, through a pool while the test
// takes their server away (a restart, a failover), and the judgement of what is found
// afterwards against what each commit answered. A writer that fails goes on with the next
// number: it never writes the same number twice, since a commit whose answer was lost may
// have been done.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/pool.h"

namespace dbframe::testing {

// What became of one numbered row's transaction, as its writer saw it.
enum class Outcome { Committed, FailedBeforeCommit, CommitInDoubt };

// Where the test is with taking the server away; the writers note it with each failure.
enum class Phase { Before, Switching, After };

// One failure a writer saw.
struct WriteFailure {
  Phase phase;
  int32_t kind;
  std::string where;  // "acquire", "statement" or "commit"
  std::string what;
};

class PooledWriters {
 public:
  // threads writers on pool, each running insert (one parameter: the row's number).
  PooledWriters(Pool& pool, std::string insert, int threads)
      : pool_(pool), insert_(std::move(insert)) {
    for (int t = 0; t < threads; ++t)
      workers_.emplace_back([this] { write(); });
  }
  ~PooledWriters() { stop(); }
  PooledWriters(const PooledWriters&) = delete;
  PooledWriters& operator=(const PooledWriters&) = delete;

  void setPhase(Phase p) { phase_.store(p); }
  int committed() const { return committed_.load(); }
  // Commits answered since the phase became After.
  int committedAfter() const { return committedAfter_.load(); }
  // Waits until done() holds or the time is up; answers done().
  template <class Done>
  static bool waitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  }
  void stop() {
    stop_.store(true);
    for (std::thread& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  // Read once stop() has returned.
  const std::map<int, Outcome>& outcomes() const { return outcomes_; }
  const std::vector<WriteFailure>& failures() const { return failures_; }
  int32_t mostOpen() const { return mostOpen_.load(); }

 private:
  void write() {
    while (!stop_.load()) {
      const int n = next_.fetch_add(1) + 1;
      const char* where = "acquire";
      Outcome outcome = Outcome::Committed;
      try {
        Session s = pool_.acquire();
        where = "statement";
        s.transaction([&] {
          s.exec(insert_, n);
          where = kCommit;
        });
        ++committed_;
        if (phase_.load() == Phase::After) ++committedAfter_;
      } catch (const Error& e) {
        // Past the body, only the commit can have failed: done or not, nobody knows.
        outcome = where == kCommit ? Outcome::CommitInDoubt : Outcome::FailedBeforeCommit;
        std::lock_guard<std::mutex> lock(m_);
        failures_.push_back({phase_.load(), e.kind(), where, e.what()});
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        outcomes_[n] = outcome;
      }
      const int32_t open = pool_.stats().open;
      int32_t seen = mostOpen_.load();
      while (open > seen && !mostOpen_.compare_exchange_weak(seen, open)) {
      }
      // Not a busy loop against a server that is away.
      if (outcome != Outcome::Committed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static constexpr const char* kCommit = "commit";

  Pool& pool_;
  const std::string insert_;
  std::atomic<int> next_{0};
  std::atomic<int> committed_{0};
  std::atomic<int> committedAfter_{0};
  std::atomic<int32_t> mostOpen_{0};
  std::atomic<Phase> phase_{Phase::Before};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<int, Outcome> outcomes_;
  std::vector<WriteFailure> failures_;
  std::vector<std::thread> workers_;
};

// The rows found against what the writers saw.
struct RowAudit {
  int committed = 0;     // commits that answered success
  int found = 0;         // rows found
  int inDoubt = 0;       // commits that failed: done or not
  int inDoubtFound = 0;  // of those, found
  int failedBefore = 0;  // transactions that failed before their commit
  int lost = 0;          // committed, not found
  int twice = 0;         // found more than once
  int strays = 0;        // found, of a transaction that failed before its commit or of none
};

inline RowAudit auditRows(const std::map<int, Outcome>& outcomes, const std::multiset<int>& found) {
  RowAudit a;
  a.found = static_cast<int>(found.size());
  for (const auto& [n, outcome] : outcomes) {
    const int times = static_cast<int>(found.count(n));
    switch (outcome) {
      case Outcome::Committed:
        ++a.committed;
        if (times == 0) ++a.lost;
        break;
      case Outcome::CommitInDoubt:
        ++a.inDoubt;
        a.inDoubtFound += std::min(times, 1);
        break;
      case Outcome::FailedBeforeCommit:
        ++a.failedBefore;
        if (times > 0) ++a.strays;
        break;
    }
  }
  for (auto it = found.begin(); it != found.end(); it = found.upper_bound(*it)) {
    if (found.count(*it) > 1) ++a.twice;
    if (outcomes.count(*it) == 0) ++a.strays;
  }
  return a;
}

// The writers' failures are connection failures around the switch only: none before it,
// and after it at most one for each connection the pool may still have held to the server
// that went (each is met once, then not put back).
inline void expectFailuresOnlyAroundTheSwitch(const PooledWriters& writers, int32_t poolSize) {
  int after = 0;
  for (const WriteFailure& f : writers.failures()) {
    EXPECT_EQ(f.kind, TDatabaseError::ERROR_CONNECTION) << f.where << ": " << f.what;
    EXPECT_NE(f.phase, Phase::Before) << f.where << ": " << f.what;
    if (f.phase == Phase::After) ++after;
  }
  EXPECT_LE(after, poolSize) << "failures after the switch";
  EXPECT_GE(writers.failures().size(), 1u) << "the switch went unnoticed";
}

// The rows of table (column n) read through on, judged against what the writers saw: no
// row whose commit answered success is gone, none is there twice, none of a transaction
// that failed before its commit; the failures are connection failures around the switch
// only (poolSize: the writers' pool's). Answers the counts.
inline RowAudit expectNoRowLostOrWrittenTwice(const PooledWriters& writers, Session& on,
                                              const std::string& table, int32_t poolSize) {
  std::multiset<int> found;
  for (auto [n] : on.query("SELECT n FROM " + table).as<int>())
    found.insert(n);
  const RowAudit a = auditRows(writers.outcomes(), found);
  EXPECT_EQ(a.lost, 0) << "rows whose commit answered success are gone";
  EXPECT_EQ(a.twice, 0);
  EXPECT_EQ(a.strays, 0) << "rows of transactions that failed before their commit";
  expectFailuresOnlyAroundTheSwitch(writers, poolSize);
  return a;
}

// The failures by kind and where they were met, for a test's closing line: "kind 2 at
// acquire: 3, ...".
inline std::string failureCounts(const std::vector<WriteFailure>& failures) {
  std::map<std::pair<int32_t, std::string>, int> counts;
  for (const WriteFailure& f : failures)
    ++counts[{f.kind, f.where}];
  std::string out;
  for (const auto& [key, count] : counts) {
    out += (out.empty() ? "" : ", ") + std::string("kind ") + std::to_string(key.first) + " at " +
           key.second + ": " + std::to_string(count);
  }
  return out.empty() ? "none" : out;
}

}  // namespace dbframe::testing
