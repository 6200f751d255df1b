// dbframe's MariaDB benchmark: each workload through dbframe and through raw libmariadb
// (every statement prepared, binary protocol; and with the one-shot statements as plain
// queries), side by side in one run against the server DBFRAME_MYSOCKET and DBFRAME_MYUSER
// name (bench/my_bench.sh starts one), with the checksums compared. Two medians per
// operation are printed: the wall time, and the client's own CPU time (user + system of this
// process, which runs the sides one at a time). --callgrind marks each measured section for
// bench/my_callgrind.sh.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/my_workloads.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

namespace {

using namespace mybench;
using Clock = std::chrono::steady_clock;

struct Options {
  int stmtN = 10000;
  int insertN = 20000;
  int rowsN = 100000;
  int lookupN = 10000;
  int rounds = 15;
  bool callgrind = false;
};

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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Workload {
  const char* name;
  int ops;
  std::function<void(const Server&)> setup;
  std::function<uint64_t(Side&)> run;
};

int runBench(const Server& server, const Options& o) {
  exec(server, "DROP TABLE IF EXISTS tbl, ins");
  exec(server, "CREATE TABLE tbl (id INT PRIMARY KEY, name TEXT)");
  exec(server, "INSERT INTO tbl VALUES (1, 'Initial name')");
  exec(server, "CREATE TABLE ins (a BIGINT PRIMARY KEY, b DOUBLE, c TEXT, d BLOB)");
  const Rows rows = bench::makeServerRows(std::max(o.insertN, o.rowsN));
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
  sides.push_back(makeLibmariadbSide(false));
  sides.push_back(makeLibmariadbSide(true));
  const std::size_t n = sides.size();

  int status = 0;
  struct Figures {
    const char* name;
    int ops;
    std::vector<double> wall, cpu;
  };
  std::vector<Figures> figures;
  for (const Workload& w : workloads) {
    std::vector<std::vector<double>> wall(n), cpu(n);
    std::vector<uint64_t> sums(n, 0);
    for (int r = 0; r < o.rounds; ++r) {
      // Each round starts with another side, so that none always runs on a warmer server.
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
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
    for (std::size_t i = 0; i < n; ++i) {
      f.wall.push_back(median(wall[i]));
      f.cpu.push_back(median(cpu[i]));
    }
    figures.push_back(f);
    for (std::size_t i = 1; i < n; ++i) {
      if (sums[i] == sums[0]) continue;
      std::fprintf(stderr, "%s: checksums differ (%s %llu, %s %llu)\n", w.name, sides[0]->name(),
                   static_cast<unsigned long long>(sums[0]), sides[i]->name(),
                   static_cast<unsigned long long>(sums[i]));
      status = 1;
    }
  }
  const auto table = [&figures](const char* title, bool useCpu) {
    std::printf(
        "\n%s\n\n| Workload | ops | dbframe ns/op | libmariadb ns/op | libmariadb-plain ns/op | "
        "dbframe/libmariadb | dbframe/libmariadb-plain |\n|---|---:|---:|---:|---:|---:|---:|\n",
        title);
    for (const Figures& f : figures) {
      const std::vector<double>& v = useCpu ? f.cpu : f.wall;
      std::printf("| %s | %d | %.0f | %.0f | %.0f | %.3f | %.3f |\n", f.name, f.ops, v[0], v[1],
                  v[2], v[0] / v[1], v[0] / v[2]);
    }
  };
  std::printf("%d rounds, medians\n", o.rounds);
  table("Wall time per operation:", false);
  table("Client CPU time (user + system) per operation:", true);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const auto next = [&] { return i + 1 < argc ? std::max(1, std::atoi(argv[++i])) : 1; };
      if (a == "--rounds") {
        o.rounds = next();
      } else if (a == "--callgrind") {
        o.callgrind = true;
        o.rounds = 1;
      } else if (a == "--insert") {
        o.insertN = next();
      } else if (a == "--rows") {
        o.rowsN = next();
      } else if (a == "--stmt") {
        o.stmtN = next();
      } else if (a == "--lookup") {
        o.lookupN = next();
      } else {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--stmt N] [--insert N] [--rows N] [--lookup N] "
                     "[--callgrind]\n",
                     argv[0]);
        return 2;
      }
    }
    Server server{env("DBFRAME_MYSOCKET"), env("DBFRAME_MYUSER"), ""};
    exec(server, "DROP DATABASE IF EXISTS dbframe_bench");
    exec(server, "CREATE DATABASE dbframe_bench CHARACTER SET utf8mb4");
    server.dbname = "dbframe_bench";
    return runBench(server, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mariadb bench: %s\n", e.what());
    return 1;
  }
}
