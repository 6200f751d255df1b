// dbframe's PostgreSQL benchmark: each workload through dbframe's typed and designed
// interfaces and through the raw libpq C API written as fast as libpq allows, side by side in
// one run against the server DBFRAME_PGHOST, DBFRAME_PGPORT and DBFRAME_PGUSER name
// (bench/pg_bench.sh starts one), with the checksums compared. Two medians per operation are
// printed: the wall time, and the client's own CPU time (user + system of this process,
// which runs the sides one at a time). Then W2's rows as one batch (execMany) against the
// raw one-at-a-time loop, over the Unix socket and through a relay that delays each
// direction by 1 ms. --stream-rss N walks N rows in a child process and prints its peak
// resident memory, streamed and buffered; --bulk-rss N loads N rows likewise.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/callgrind_marks.h"
#include "bench/pg_relay.h"
#include "bench/pg_workloads.h"
#include "bench/server_rounds.h"
#include "database/database.h"
#include "database/session.h"
#include "dbpostgres/dbpostgres.h"

namespace {

using namespace pgbench;

struct Options {
  int stmtN = 10000;
  int insertN = 20000;
  int rowsN = 100000;
  int lookupN = 10000;
  int bulkN = 100000;
  int relayN = 2000;
  int rounds = 15;
  bool callgrind = false;
  bool relay = true;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

using Workload = bench::ServerWorkload<Server, Side>;

void truncate(const Server& server, const char* table) {
  exec(server, std::string("TRUNCATE ") + table);
}

int runBench(const Server& server, const Options& o) {
  exec(server, "DROP TABLE IF EXISTS tbl, ins, bulk");
  exec(server, "CREATE TABLE tbl (id int PRIMARY KEY, name text)");
  exec(server, "INSERT INTO tbl VALUES (1, 'Initial name')");
  exec(server, "CREATE TABLE ins (a bigint PRIMARY KEY, b float8, c text, d bytea)");
  exec(server, "CREATE TABLE bulk (a bigint PRIMARY KEY, b float8, c text, d bytea)");
  const Rows rows = makeRows(std::max({o.insertN, o.rowsN, o.bulkN}));
  fillRowTable(server, rows, o.rowsN);

  const auto sides = [] {
    std::vector<std::unique_ptr<Side>> out;
    out.push_back(makeTypedSide());
    out.push_back(makeDesignedSide());
    out.push_back(makeLibpqSide());
    return out;
  };
  const std::vector<Workload> workloads = {
      {"W1 stmt", o.stmtN, nullptr, [&](Side& s) { return s.stmt(o.stmtN); }},
      {"W2 insert", o.insertN, [](const Server& sv) { truncate(sv, "ins"); },
       [&](Side& s) { return s.insert(rows, o.insertN); }},
      {"W3 scan", o.rowsN, nullptr, [&](Side& s) { return s.scan(); }},
      {"W4 lookup", o.lookupN, nullptr, [&](Side& s) { return s.lookup(o.rowsN, o.lookupN); }},
      {"W5 bulk", o.bulkN, [](const Server& sv) { truncate(sv, "bulk"); },
       [&](Side& s) { return s.bulk(rows, o.bulkN); }},
  };
  int status = bench::runRounds(server, workloads, sides(), o.rounds, o.callgrind, true);

  // W2's rows as one batch through the typed interface, against the raw loop.
  const auto batchSides = [] {
    std::vector<std::unique_ptr<Side>> out;
    out.push_back(makeTypedSide());
    out.push_back(makeLibpqSide());
    return out;
  };
  const std::vector<Workload> batch = {
      {"W2 many", o.insertN, [](const Server& sv) { truncate(sv, "ins"); },
       [&](Side& s) { return s.insertMany(rows, o.insertN); }},
  };
  std::printf("\nW2's rows: typed execMany against the raw loop, Unix socket\n");
  status |= bench::runRounds(server, batch, batchSides(), o.rounds, o.callgrind, true);
  if (o.relay && !o.callgrind) {
    bench::DelayRelay relay(server.host + "/.s.PGSQL." + std::to_string(server.port),
                            std::chrono::milliseconds(1));
    Server through = server;
    through.host = "127.0.0.1";
    through.port = relay.port();
    const std::vector<Workload> far = {
        {"W2 many (1 ms)", o.relayN, [](const Server& sv) { truncate(sv, "ins"); },
         [&](Side& s) { return s.insertMany(rows, o.relayN); }},
    };
    std::printf(
        "\nW2's rows: typed execMany against the raw loop, through a relay delaying "
        "each direction by 1 ms\n");
    status |= bench::runRounds(through, far, batchSides(), std::min(o.rounds, 3), false, true);
  }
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

// Loads rows rows through the typed bulkInsert in a child process, each row made as it is
// written; answers the child's peak resident KiB.
long loadPeakKiB(const Server& server, int rows) {
  exec(server, "DROP TABLE IF EXISTS bulk_rss");
  exec(server, "CREATE TABLE bulk_rss (a bigint, b float8, c text, d bytea)");
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    using namespace dbframe;
    try {
      Session s(TDBPostgreSQL::Create(fromUtf8(server.dbname), fromUtf8(server.host), server.port,
                                      fromUtf8(server.user), Text(), Text(), Text()));
      BulkWriter w = s.bulkInsert("bulk_rss", {"a", "b", "c", "d"});
      char text[32];
      char blob[16];
      for (int i = 0; i < rows; ++i) {
        std::snprintf(text, sizeof text, "row %015d", i);
        for (int k = 0; k < 16; ++k)
          blob[k] = static_cast<char>((i * 31 + k * 7) & 0xff);
        w.row(int64_t{i}, i * 0.5, std::string_view(text), Bytes(blob, sizeof blob));
      }
      _exit(w.finish() == rows ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bulk load: %s\n", e.what());
      _exit(1);
    }
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the load did not write every row");
  }
  exec(server, "DROP TABLE bulk_rss");
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options o;
    int streamRows = 0;
    int bulkRows = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
      if (a == "--stream-rss") {
        streamRows = next();
      } else if (a == "--bulk-rss") {
        bulkRows = next();
      } else if (a == "--bulk") {
        o.bulkN = std::max(1, next());
      } else if (a == "--relay-rows") {
        o.relayN = std::max(1, next());
      } else if (a == "--no-relay") {
        o.relay = false;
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
                     "[--bulk N] [--relay-rows N] [--no-relay] [--callgrind] | --stream-rss N | "
                     "--bulk-rss N\n",
                     argv[0]);
        return 2;
      }
    }
    Server server{env("DBFRAME_PGHOST"), std::atoi(env("DBFRAME_PGPORT").c_str()),
                  env("DBFRAME_PGUSER"), "postgres"};
    exec(server, "DROP DATABASE IF EXISTS dbframe_bench");
    exec(server, "CREATE DATABASE dbframe_bench");
    server.dbname = "dbframe_bench";
    if (bulkRows > 0) {
      std::printf("%d rows loaded through bulkInsert: peak %ld KiB\n", bulkRows,
                  loadPeakKiB(server, bulkRows));
      return 0;
    }
    return streamRows > 0 ? runStreamRss(server, streamRows) : runBench(server, o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pg bench: %s\n", e.what());
    return 1;
  }
}
