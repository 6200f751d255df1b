// dbframe's PostgreSQL benchmark: each workload through dbframe, through the raw libpq C API
// doing the same round trips and through libpqxx, side by side in one run against the server
// DBFRAME_PGHOST, DBFRAME_PGPORT and DBFRAME_PGUSER name (bench/pg_bench.sh starts one), with
// the checksums compared. Two medians per operation are printed: the wall time, and the
// client's own CPU time (user + system of this process, which runs the sides one at a
// time), which the server's share and the other programs on the machine do not move. --stream-rss N
// walks N rows in a child process and prints its peak resident memory, streamed and buffered.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/callgrind_marks.h"
#include "bench/pg_workloads.h"
#include "database/database.h"
#include "dbpostgres/dbpostgres.h"

namespace {

using namespace pgbench;
using Clock = std::chrono::steady_clock;

struct Options {
  int stmtN = 10000;
  int insertN = 20000;
  int rowsN = 100000;
  int lookupN = 10000;
  int rounds = 15;
  bool callgrind = false;
};

// User + system CPU time this process has used, in seconds.
double cpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

struct Workload {
  const char* name;
  int ops;
  std::function<void(const Server&)> setup;
  std::function<uint64_t(Side&)> run;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int runBench(const Server& server, const Options& o) {
  exec(server, "DROP TABLE IF EXISTS tbl, ins");
  exec(server, "CREATE TABLE tbl (id int PRIMARY KEY, name text)");
  exec(server, "INSERT INTO tbl VALUES (1, 'Initial name')");
  exec(server, "CREATE TABLE ins (a bigint PRIMARY KEY, b float8, c text, d bytea)");
  const Rows rows = makeRows(std::max(o.insertN, o.rowsN));
  fillRowTable(server, rows, o.rowsN);

  const std::vector<Workload> workloads = {
      {"W1 stmt", o.stmtN, nullptr, [&](Side& s) { return s.stmt(o.stmtN); }},
      {"W2 insert", o.insertN, [](const Server& sv) { exec(sv, "TRUNCATE ins"); },
       [&](Side& s) { return s.insert(rows, o.insertN); }},
      {"W3 scan", o.rowsN, nullptr, [&](Side& s) { return s.scan(); }},
      {"W4 lookup", o.lookupN, nullptr, [&](Side& s) { return s.lookup(o.rowsN, o.lookupN); }},
  };
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(makeDbframeSide());
  sides.push_back(makeLibpqSide());
  sides.push_back(makeLibpqxxSide());

  int status = 0;
  struct Figures {
    const char* name;
    int ops;
    double wall[3];
    double cpu[3];
  };
  std::vector<Figures> figures;
  for (const Workload& w : workloads) {
    std::vector<std::vector<double>> wall(sides.size());
    std::vector<std::vector<double>> cpu(sides.size());
    std::vector<uint64_t> sums(sides.size(), 0);
    for (int r = 0; r < o.rounds; ++r) {
      // Each round starts with another side, so that none always runs on a warmer server
      // or in the same stretch of the machine's load.
      for (std::size_t k = 0; k < sides.size(); ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % sides.size();
        if (w.setup) w.setup(server);
        sides[i]->open(server);
        const double c0 = cpuSeconds();
#if BENCH_HAVE_CALLGRIND
        if (o.callgrind) CALLGRIND_TOGGLE_COLLECT;
#endif
        const auto t0 = Clock::now();
        sums[i] = w.run(*sides[i]);
        const std::chrono::duration<double> took = Clock::now() - t0;
#if BENCH_HAVE_CALLGRIND
        if (o.callgrind) {
          CALLGRIND_TOGGLE_COLLECT;
          const std::string label = std::string(w.name) + "/" + sides[i]->name();
          CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
#endif
        const double c1 = cpuSeconds();
        sides[i]->close();
        wall[i].push_back(took.count() * 1e9 / w.ops);
        cpu[i].push_back((c1 - c0) * 1e9 / w.ops);
      }
    }
    Figures f{w.name, w.ops, {}, {}};
    for (std::size_t i = 0; i < 3; ++i) {
      f.wall[i] = median(wall[i]);
      f.cpu[i] = median(cpu[i]);
    }
    figures.push_back(f);
    if (sums[0] != sums[1] || sums[0] != sums[2]) {
      std::fprintf(stderr, "%s: checksums differ (%llu, %llu, %llu)\n", w.name,
                   static_cast<unsigned long long>(sums[0]),
                   static_cast<unsigned long long>(sums[1]),
                   static_cast<unsigned long long>(sums[2]));
      status = 1;
    }
  }
  const auto table = [&figures](const char* title, bool useCpu) {
    std::printf(
        "\n%s\n\n| Workload | ops | dbframe ns/op | libpq ns/op | libpqxx ns/op | "
        "dbframe/libpq | dbframe/libpqxx |\n|---|---:|---:|---:|---:|---:|---:|\n",
        title);
    for (const Figures& f : figures) {
      const double* v = useCpu ? f.cpu : f.wall;
      std::printf("| %s | %d | %.0f | %.0f | %.0f | %.3f | %.3f |\n", f.name, f.ops, v[0], v[1],
                  v[2], v[0] / v[1], v[0] / v[2]);
    }
  };
  std::printf("%d rounds, medians\n", o.rounds);
  table("Wall time per operation:", false);
  table("Client CPU time (user + system) per operation:", true);
  return status;
}

// Walks rows rows through dbframe in a child process; answers its peak resident KiB.
long walkPeakKiB(const Server& server, int rows, const char* options) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    using namespace dbframe;
    Ref<TDBPostgreSQL> db =
        TDBPostgreSQL::Create(fromUtf8(server.dbname), fromUtf8(server.host), server.port,
                              fromUtf8(server.user), Text(), Text(), fromUtf8(options));
    Ref<TDatabaseQuery> q = db->executeQuery(fromUtf8(
        "SELECT g, 'row ' || g, 0.5 * g FROM generate_series(1, " + std::to_string(rows) + ") g"));
    long seen = 0;
    while (q->nextRow() == 1)
      ++seen;
    q.reset();
    db->close();
    _exit(seen == rows ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the walk did not read every row");
  }
  return usage.ru_maxrss;
}

int runStreamRss(const Server& server, int rows) {
  for (const char* options : {"fetch=stream", ""}) {
    std::printf("%d rows, %s: peak %ld KiB\n", rows, *options != 0 ? options : "buffered",
                walkPeakKiB(server, rows, options));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o;
    int streamRows = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
      if (a == "--stream-rss") {
        streamRows = next();
      } else if (a == "--rounds") {
        o.rounds = std::max(1, next());
      } else if (a == "--callgrind") {
        o.callgrind = true;
        o.rounds = 1;
      } else if (a == "--insert") {
        o.insertN = std::max(1, next());
      } else if (a == "--rows") {
        o.rowsN = std::max(1, next());
      } else if (a == "--stmt") {
        o.stmtN = std::max(1, next());
      } else if (a == "--lookup") {
        o.lookupN = std::max(1, next());
      } else {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--stmt N] [--insert N] [--rows N] [--lookup N] "
                     "[--callgrind] | --stream-rss N\n",
                     argv[0]);
        return 2;
      }
    }
    Server server{env("DBFRAME_PGHOST"), std::atoi(env("DBFRAME_PGPORT").c_str()),
                  env("DBFRAME_PGUSER"), "postgres"};
    exec(server, "DROP DATABASE IF EXISTS dbframe_bench");
    exec(server, "CREATE DATABASE dbframe_bench");
    server.dbname = "dbframe_bench";
    return streamRows > 0 ? runStreamRss(server, streamRows) : runBench(server, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pg bench: %s\n", e.what());
    return 1;
  }
}
