// dbframe's MariaDB benchmark: each workload through dbframe (designed and typed) and through
// raw libmariadb (every statement prepared, binary protocol; and with the one-shot statements
// as plain queries), side by side in one run against the server DBFRAME_MYSOCKET and DBFRAME_MYUSER
// name (bench/my_bench.sh starts one), with the checksums compared. Two medians per
// operation are printed (W5: the plain side loads by W2's prepared INSERT loop, the others
// in bulk): the wall time, and the client's own CPU time (user + system of this
// process, which runs the sides one at a time). --callgrind marks each measured section for
// bench/my_callgrind.sh.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/my_workloads.h"
#include "bench/server_rounds.h"

namespace {

using namespace mybench;

struct Options {
  int stmtN = 10000;
  int insertN = 20000;
  int rowsN = 100000;
  int lookupN = 10000;
  int bulkN = 10000;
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
  exec(server, "DROP TABLE IF EXISTS tbl, ins, bulk");
  exec(server, "CREATE TABLE tbl (id INT PRIMARY KEY, name TEXT)");
  exec(server, "INSERT INTO tbl VALUES (1, 'Initial name')");
  exec(server, "CREATE TABLE ins (a BIGINT PRIMARY KEY, b DOUBLE, c TEXT, d BLOB)");
  exec(server, "CREATE TABLE bulk (a BIGINT PRIMARY KEY, b DOUBLE, c TEXT, d BLOB)");
  const Rows rows = bench::makeServerRows(std::max({o.insertN, o.rowsN, o.bulkN}));
  fillRowTable(server, rows, o.rowsN);

  const std::vector<Workload> workloads = {
      {"W1 stmt", o.stmtN, nullptr, [&](Side& s) { return s.stmt(o.stmtN); }},
      {"W2 insert", o.insertN, [](const Server& sv) { exec(sv, "TRUNCATE ins"); },
       [&](Side& s) { return s.insert(rows, o.insertN); }},
      {"W3 scan", o.rowsN, nullptr, [&](Side& s) { return s.scan(); }},
      {"W4 lookup", o.lookupN, nullptr, [&](Side& s) { return s.lookup(o.rowsN, o.lookupN); }},
      {"W5 bulk", o.bulkN, [](const Server& sv) { exec(sv, "TRUNCATE bulk"); },
       [&](Side& s) { return s.bulk(rows, o.bulkN); }},
  };
  std::vector<std::unique_ptr<Side>> sides;
  sides.push_back(makeDbframeSide());
  sides.push_back(makeLibmariadbSide(false));
  sides.push_back(makeLibmariadbSide(true));
  sides.push_back(makeTypedSide());
  return bench::runRounds(server, workloads, sides, o.rounds, o.callgrind);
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
      } else if (a == "--bulk") {
        o.bulkN = next();
      } else {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--stmt N] [--insert N] [--rows N] [--lookup N] "
                     "[--bulk N] [--callgrind]\n",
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
