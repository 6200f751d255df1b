// Threads taking turns on one pool: each acquires, runs a query whose answer it checks,
// now and then writes a row, and lets go, round after round. What they saw comes back
// for the test to judge: every answer, every failure, and whether two leases ever shared
// a connection or the pool ever held more than its size.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.h"

namespace dbframe::testing {

struct PoolLoad {
  int64_t answered = 0;      // queries that answered what they were asked
  int64_t wrong = 0;         // queries that answered something else
  int64_t failed = 0;        // acquires or statements that threw
  std::string firstFailure;  // what the first of them said
  int64_t shared = 0;        // leases that found their connection out on another lease
  int32_t mostOpen = 0;      // the largest stats().open seen
  int64_t inconsistent = 0;  // stats() whose counts did not add up
};

// threads × rounds leases of pool; every writeEvery-th round of a thread also inserts a
// row into loaded(thread, round), which must exist.
inline PoolLoad loadPool(Pool& pool, int threads, int rounds, int writeEvery) {
  PoolLoad out;
  std::mutex m;
  std::set<const TDBConnection*> outOnLease;
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      PoolLoad mine;
      ready.fetch_add(1);
      while (ready.load() < threads)
        std::this_thread::yield();
      for (int r = 0; r < rounds; ++r) {
        try {
          Session s = pool.acquire();
          // Off the list before the session goes, however this round ends.
          struct OnLease {
            std::mutex& m;
            std::set<const TDBConnection*>& out;
            const TDBConnection* conn;
            ~OnLease() {
              std::lock_guard<std::mutex> lock(m);
              out.erase(conn);
            }
          } onLease{m, outOnLease, s.connection().get()};
          {
            std::lock_guard<std::mutex> lock(m);
            if (!outOnLease.insert(onLease.conn).second) ++mine.shared;
          }
          const int64_t asked = int64_t{t} * rounds + r;
          if (s.queryValue<int64_t>("SELECT ? + 0", asked) == asked) {
            ++mine.answered;
          } else {
            ++mine.wrong;
          }
          if (writeEvery > 0 && r % writeEvery == 0) {
            s.exec("INSERT INTO loaded (thread, round) VALUES (?, ?)", t, r);
          }
          const PoolStats st = pool.stats();
          mine.mostOpen = std::max(mine.mostOpen, st.open);
          if (st.idle + st.leased > st.open || st.leased < 1) ++mine.inconsistent;
        } catch (const std::exception& e) {
          if (mine.failed++ == 0) mine.firstFailure = e.what();
        }
      }
      std::lock_guard<std::mutex> lock(m);
      out.answered += mine.answered;
      out.wrong += mine.wrong;
      if (out.failed == 0 && mine.failed > 0) out.firstFailure = mine.firstFailure;
      out.failed += mine.failed;
      out.shared += mine.shared;
      out.mostOpen = std::max(out.mostOpen, mine.mostOpen);
      out.inconsistent += mine.inconsistent;
    });
  }
  for (std::thread& w : workers)
    w.join();
  return out;
}

}  // namespace dbframe::testing
