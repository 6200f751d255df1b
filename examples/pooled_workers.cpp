// Eight threads serving requests through one pool of four connections: each request
// acquires a session, does its work in a transaction and lets the session go. Runs on
// SQLite (a file in WAL mode, by default pooled.db here) or on PostgreSQL, given a URL.
//   pooled_workers [url]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.h"
#include "dbsqlite/dbsqlite.h"
#ifdef POOLED_WITH_POSTGRES
#include "dbpostgres/dbpostgres.h"
#endif

using namespace dbframe;

namespace {

// [snippet:transfer]
// Moving money is not safe to repeat blindly: a connection lost at the commit leaves it
// unknown whether the commit happened. Locks and serialization failures are retried
// inside transaction(); a lost connection is told, and the caller decides. The rows are
// changed in the order of their ids, so that two transfers never wait for each other.
bool transfer(Pool& pool, int64_t from, int64_t to, int64_t cents) {
  try {
    Session s = pool.acquire();  // back to the pool when s goes
    s.transaction(
        [&] {
          for (const int64_t id : {std::min(from, to), std::max(from, to)}) {
            s.exec("UPDATE account SET cents = cents + ? WHERE id = ?", id == from ? -cents : cents,
                   id);
          }
        },
        3);
    return true;
  } catch (const Error& e) {
    std::fprintf(stderr, "transfer failed: %s\n", e.what());
    return false;
  }
}
// [end]

// [snippet:visit]
// Recording a visit under its own id is safe to repeat: when the connection is lost (a
// restart, a failover), acquire again and run the whole transaction once more.
void recordVisit(Pool& pool, const std::string& id, int64_t page) {
  for (int attempt = 1;; ++attempt) {
    try {
      Session s = pool.acquire();
      s.transaction(
          [&] {
            s.exec("INSERT INTO visit (id, page) VALUES (?, ?) ON CONFLICT (id) DO NOTHING", id,
                   page);
          },
          3);
      return;
    } catch (const Error& e) {
      if (e.kind() != TDatabaseError::ERROR_CONNECTION || attempt == 3) throw;
    }
  }
}
// [end]

}  // namespace

int main(int argc, char** argv) try {
  const std::string url =
      argc > 1 ? argv[1] : "sqlite:pooled.db?journal_mode=wal&busy_timeout=5000";
  // [snippet:pool]
  PoolOptions options;
  options.size = 4;
  options.acquireTimeout = std::chrono::seconds(5);
  options.leakAfter = std::chrono::seconds(10);  // a lease held longer is reported
  Pool pool(url, options);
  // [end]
  {
    Session s = pool.acquire();
    s.script(
        "DROP TABLE IF EXISTS account; DROP TABLE IF EXISTS visit;"
        "CREATE TABLE account (id INTEGER PRIMARY KEY, cents BIGINT NOT NULL);"
        "CREATE TABLE visit (id TEXT PRIMARY KEY, page BIGINT NOT NULL);"
        "INSERT INTO account VALUES (1, 50000), (2, 50000)");
  }
  constexpr int kThreads = 8;
  constexpr int kRequests = 50;
  std::atomic<int> transfers{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRequests; ++r) {
        if (transfer(pool, 1 + (r % 2), 2 - (r % 2), 10 + t)) ++transfers;
        recordVisit(pool, std::to_string(t) + "-" + std::to_string(r), r);
      }
    });
  }
  for (std::thread& w : workers)
    w.join();

  Session s = pool.acquire();
  const PoolStats st = pool.stats();
  std::printf("transfers: %d of %d\n", transfers.load(), kThreads * kRequests);
  std::printf("money: %lld cents\n",
              static_cast<long long>(s.queryValue<int64_t>("SELECT sum(cents) FROM account")));
  std::printf("visits: %lld\n",
              static_cast<long long>(s.queryValue<int64_t>("SELECT count(*) FROM visit")));
  std::printf("pool: %d of at most %d connections open\n", st.open, options.size);
  return transfers.load() == kThreads * kRequests ? 0 : 1;
} catch (const Error& e) {
  std::fprintf(stderr, "failed: %s\n", e.what());
  return 1;
}
