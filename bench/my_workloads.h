// The five workloads against a MariaDB server, written through dbframe (its designed
// interface and its typed one) and through the raw libmariadb C API (prepared statements over the
// binary protocol, and a variant that sends each one-shot statement as a plain query); each answers
// a checksum, and the sides must agree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/rows.h"

namespace mybench {

using bench::fold;
using bench::foldDouble;
using bench::Rows;

// Where the server listens: a Unix socket, a user and a database.
struct Server {
  std::string socket;
  std::string user;
  std::string dbname;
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
  // W5: n rows of W2's four columns into bulk as fast as the side loads them: bulkInsert,
  // the client library's array binding, or (the plain side) W2's prepared INSERT loop.
  // Answers the rows loaded.
  virtual uint64_t bulk(const Rows& rows, int n) = 0;
};

std::unique_ptr<Side> makeDbframeSide();
// The same through the typed interface (Session, Statement, Row::get).
std::unique_ptr<Side> makeTypedSide();
// plainOneShots: W1 and W3 as plain queries (the text protocol), as dbframe sends them;
// otherwise every statement is prepared and run over the binary protocol.
std::unique_ptr<Side> makeLibmariadbSide(bool plainOneShots);

using bench::lookupKey;

// Set-up and clean-up through libmariadb; throws on failure.
void exec(const Server& server, const std::string& sql);
void fillRowTable(const Server& server, const Rows& rows, int n);  // t(a, b, c, d)

}  // namespace mybench
