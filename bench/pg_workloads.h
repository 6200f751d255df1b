// The workloads against a PostgreSQL server, written through dbframe's two interfaces and
// through the raw libpq C API as fast as libpq allows; each answers a checksum, and the
// sides must agree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/rows.h"

namespace pgbench {

using bench::fold;
using bench::foldDouble;
using bench::Rows;

// n rows, row i's text "row " and i in 15 digits.
Rows makeRows(int n);

// Where the server listens: a Unix-socket folder (or a TCP host), a port, a user and a
// database.
struct Server {
  std::string host;
  int port = 0;
  std::string user;
  std::string dbname;
  std::string conninfo() const;  // as libpq reads it
};

// One way of reaching the server. open() and close() are outside the measured sections.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  virtual void open(const Server& server) = 0;
  virtual void close() = 0;
  // W1: n times UPDATE tbl SET name = 'Updated name' WHERE id = 1, a fresh statement each time.
  virtual uint64_t stmt(int n) = 0;
  // W2: one prepared INSERT into ins of the four columns, run n times in one transaction.
  virtual uint64_t insert(const Rows& rows, int n) = 0;
  // W3: every value of SELECT a, b, c, d FROM t.
  virtual uint64_t scan() = 0;
  // W4: one prepared point SELECT from t run n times with a new key, reading two columns.
  virtual uint64_t lookup(int rows, int n) = 0;
  // W5: n rows of the four columns into bulk as fast as the side can load them.
  virtual uint64_t bulk(const Rows& rows, int n) = 0;
  // W2's rows as one batch (the raw side: its W2 loop); answers the rows inserted.
  virtual uint64_t insertMany(const Rows& rows, int n) = 0;
};

std::unique_ptr<Side> makeDesignedSide();
std::unique_ptr<Side> makeTypedSide();
std::unique_ptr<Side> makeLibpqSide();

using bench::lookupKey;

// Set-up and clean-up through libpq; throws on failure.
void exec(const Server& server, const std::string& sql);
void fillRowTable(const Server& server, const Rows& rows, int n);  // t(a, b, c, d)

}  // namespace pgbench
