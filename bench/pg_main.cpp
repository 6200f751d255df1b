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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/callgrind_marks.h"
#include "bench/pg_workloads.h"
#include "bench/server_rounds.h"
#include "database/database.h"
#include "dbpostgres/dbpostgres.h"

namespace {

using namespace pgbench;

struct Options {
  int stmtN = 10000;
  int insertN = 20000;
  int rowsN = 100000;
  int lookupN = 10000;
  int rounds = 15;
  bool callgrind = false;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

using Workload = bench::ServerWorkload<Server, Side>;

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
  return bench::runRounds(server, workloads, sides, o.rounds, o.callgrind);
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
