// The pool's benchmark: what an uncontended acquire() and its release cost on a warm pool,
// beside one raw SELECT 1 (SQLite's C API, and a round trip through libpq), and the
// throughput of 8 threads sharing 4 pooled connections against 8 threads with a
// connection each, on a SQLite file in WAL mode and on PostgreSQL.
//   dbframe_pool_bench [--pg URL] [--dir DIR] [--ops N] [--seconds S] [--rounds R]
//                      [--callgrind] [--no-throughput] [--work read|request]
//                      [--sizes N,...]
// --callgrind marks each measured section for valgrind's instruction counts; --work runs
// one kind of work only, and --sizes the pools of those sizes only (0: a connection for
// each thread), for profiling one case.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/callgrind_marks.h"
#include "database/pool.h"
#include "dbsqlite/dbsqlite.h"
#ifdef POOL_BENCH_WITH_POSTGRES
#include <libpq-fe.h>

#include "dbpostgres/dbpostgres.h"
#endif

namespace {

using dbframe::Pool;
using dbframe::PoolOptions;
using dbframe::Session;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string pg;  // a PostgreSQL URL; empty: SQLite only
  std::string dir = "/tmp";
  int ops = 100000;
  double seconds = 2;
  int rounds = 3;
  bool callgrind = false;
  bool throughput = true;
  std::string work;                 // empty: every kind
  std::vector<int> sizes{4, 8, 0};  // pools to measure; 0: a connection for each thread
};

// Runs body(n) as one measured section: its wall time per operation, and under callgrind
// its instructions, dumped with label.
double section(const Options& o, const std::string& label, int n,
               const std::function<uint64_t(int)>& body) {
  (void)label;
#if BENCH_HAVE_CALLGRIND
  if (o.callgrind) CALLGRIND_TOGGLE_COLLECT;
#endif
  const Clock::time_point t0 = Clock::now();
  const uint64_t sum = body(n);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
#if BENCH_HAVE_CALLGRIND
  if (o.callgrind) {
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label.c_str());
  }
#endif
  if (sum == 0) std::printf("(%s answered nothing)\n", label.c_str());
  return ns;
}

// acquire() and the release of what it lent, n times, on a pool already warm.
uint64_t acquireRelease(Pool& pool, int n) {
  uint64_t seen = 0;
  for (int i = 0; i < n; ++i) {
    Session s = pool.acquire();
    seen += s.connection() ? 1 : 0;
  }
  return seen;
}

uint64_t rawSqliteSelect1(sqlite3* db, int n) {
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) sum += static_cast<uint64_t>(sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
  }
  return sum;
}

void costs(const Options& o, const std::string& sqliteUrl, const std::string& file) {
  std::printf("%-36s %12s\n", "uncontended, warm", "ns/op");
  {
    PoolOptions po;
    po.size = 1;
    Pool pool(sqliteUrl, po);
    acquireRelease(pool, 100);
    const double ns =
        section(o, "acquire+release/sqlite", o.ops, [&](int n) { return acquireRelease(pool, n); });
    std::printf("%-36s %12.1f\n", "acquire+release, SQLite pool", ns);
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    rawSqliteSelect1(db, 100);
    const double raw =
        section(o, "select1/raw-sqlite", o.ops, [&](int n) { return rawSqliteSelect1(db, n); });
    std::printf("%-36s %12.1f\n", "SELECT 1, raw SQLite C API", raw);
    sqlite3_close(db);
  }
#ifdef POOL_BENCH_WITH_POSTGRES
  if (!o.pg.empty()) {
    PoolOptions po;
    po.size = 1;
    Pool pool(o.pg, po);
    acquireRelease(pool, 100);
    const double ns = section(o, "acquire+release/postgresql", o.ops,
                              [&](int n) { return acquireRelease(pool, n); });
    std::printf("%-36s %12.1f\n", "acquire+release, PostgreSQL pool", ns);
    PGconn* c = PQconnectdb(o.pg.c_str());
    const int trips = std::max(1, o.ops / 20);
    const auto select1 = [c](int n) {
      uint64_t sum = 0;
      for (int i = 0; i < n; ++i) {
        PGresult* r = PQexec(c, "SELECT 1");
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
          sum += std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
        PQclear(r);
      }
      return sum;
    };
    select1(100);
    const double raw = section(o, "select1/raw-libpq", trips, select1);
    std::printf("%-36s %12.1f\n", "SELECT 1, raw libpq round trip", raw);
    PQfinish(c);
  }
#endif
}

// One operation of a request on s: a point read, or an update in a transaction.
using Work = std::function<void(Session&, int64_t key)>;

// Operations per second of 8 threads for o.seconds, each taking a session from pool for
// every operation when pool is given, else working on a session of its own.
double run(const Options& o, const std::string& url, Pool* pool, const Work& work) {
  constexpr int kThreads = 8;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::optional<Session> own;
      if (pool == nullptr) own.emplace(Session::open(url));
      while (!go.load())
        std::this_thread::yield();
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int64_t key = t * 100 + (mine % 100) + 1;
        try {
          if (pool != nullptr) {
            Session s = pool->acquire();
            work(s, key);
          } else {
            work(*own, key);
          }
          ++mine;
        } catch (const dbframe::Error& e) {
          if (failures.fetch_add(1) == 0) std::fprintf(stderr, "failed: %s\n", e.what());
        }
      }
      done.fetch_add(mine);
    });
  }
  const Clock::time_point t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (std::thread& t : threads)
    t.join();
  if (failures.load() > 0)
    std::fprintf(stderr, "%lld operations failed\n", static_cast<long long>(failures.load()));
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - t0).count();
}

void throughput(const Options& o, const char* engine, const std::string& url) {
  {
    Session s = Session::open(url);
    s.script(
        "DROP TABLE IF EXISTS kv; DROP TABLE IF EXISTS log;"
        "CREATE TABLE kv (k INTEGER PRIMARY KEY, v BIGINT);"
        "CREATE TABLE log (k BIGINT, v BIGINT)");
    s.transaction([&] {
      for (int k = 1; k <= 1000; ++k)
        s.exec("INSERT INTO kv VALUES (?, 0)", k);
    });
  }
  const Work read = [](Session& s, int64_t key) {
    if (s.queryValue<int64_t>("SELECT v FROM kv WHERE k = ?", key) < 0) std::abort();
  };
  // A request's worth: two reads and two writes in one transaction.
  const Work request = [](Session& s, int64_t key) {
    s.transaction(
        [&] {
          const int64_t v = s.queryValue<int64_t>("SELECT v FROM kv WHERE k = ?", key);
          s.queryValue<int64_t>("SELECT count(*) FROM kv WHERE k BETWEEN ? AND ?", key, key + 9);
          s.exec("UPDATE kv SET v = ? WHERE k = ?", v + 1, key);
          s.exec("INSERT INTO log VALUES (?, ?)", key, v);
        },
        10, dbframe::TDBTransaction::Immediate);
  };
  const std::pair<const char*, const Work*> works[] = {{"read", &read}, {"request", &request}};
  for (const auto& [name, work] : works) {
    if (!o.work.empty() && o.work != name) continue;
    // By size, in the order given: a round of each, o.rounds times over.
    std::vector<std::vector<double>> measured(o.sizes.size());
    for (int r = 0; r < o.rounds; ++r) {
      for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        std::optional<Pool> pool;
        if (o.sizes[i] > 0) {
          PoolOptions po;
          po.size = o.sizes[i];
          pool.emplace(url, po);
        }
        measured[i].push_back(run(o, url, pool ? &*pool : nullptr, *work));
      }
    }
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double own = 0;
    for (std::size_t i = 0; i < o.sizes.size(); ++i) {
      if (o.sizes[i] == 0) own = median(measured[i]);
    }
    std::printf("%-11s %-8s", engine, name);
    for (const std::vector<double>& m : measured)
      std::printf(" %14.0f", median(m));
    if (own > 0) {
      for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        if (o.sizes[i] > 0) std::printf(" %8.3f", median(measured[i]) / own);
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) try {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--pg") {
      o.pg = next();
    } else if (a == "--dir") {
      o.dir = next();
    } else if (a == "--ops") {
      o.ops = std::atoi(next().c_str());
    } else if (a == "--seconds") {
      o.seconds = std::atof(next().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(next().c_str());
    } else if (a == "--callgrind") {
      o.callgrind = true;
    } else if (a == "--no-throughput") {
      o.throughput = false;
    } else if (a == "--work") {
      o.work = next();
    } else if (a == "--sizes") {
      o.sizes.clear();
      const std::string list = next();
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        o.sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: dbframe_pool_bench [--pg URL] [--dir DIR] [--ops N] [--seconds S] "
                   "[--rounds R] [--callgrind] [--no-throughput] [--work read|request] "
                   "[--sizes N,...]\n");
      return 2;
    }
  }
#ifndef POOL_BENCH_WITH_POSTGRES
  if (!o.pg.empty()) std::fprintf(stderr, "built without the PostgreSQL driver: --pg ignored\n");
#endif
  const std::string file = o.dir + "/dbframe-pool-bench.db";
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(file + suffix);
  const std::string sqliteUrl =
      "sqlite:" + file + "?journal_mode=wal&busy_timeout=10000&synchronous=normal";
  Session::open(sqliteUrl).exec("CREATE TABLE IF NOT EXISTS warm (a INTEGER)");
  costs(o, sqliteUrl, file);
  if (o.throughput) {
    std::printf("\n8 threads, ops/s (median of %d rounds of %.1f s)\n", o.rounds, o.seconds);
    std::printf("%-11s %-8s", "engine", "work");
    for (const int size : o.sizes) {
      std::printf(" %14s", size > 0 ? ("pool of " + std::to_string(size)).c_str() : "own conn. x8");
    }
    for (const int size : o.sizes) {
      if (size > 0) std::printf(" %8s", (std::to_string(size) + "/own").c_str());
    }
    std::printf("\n");
    throughput(o, "SQLite WAL", sqliteUrl);
    if (!o.pg.empty()) throughput(o, "PostgreSQL", o.pg);
  }
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(file + suffix);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "failed: %s\n", e.what());
  return 1;
}
