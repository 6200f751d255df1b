// The four benchmark workloads, written once through dbframe and once through the raw
// SQLite C API over the same data; each answers a checksum, and the two must agree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bench/rows.h"

namespace bench {

// n rows, row i's text "name-" and i in 15 digits (20 characters).
Rows makeRows(int n);

// One way of reaching SQLite. open() and close() are outside the measured sections.
class Side {
 public:
  virtual ~Side() = default;
  virtual const char* name() const = 0;
  // Opens file with PRAGMA synchronous=OFF and journal_mode=MEMORY.
  virtual void open(const std::string& file) = 0;
  virtual void close() = 0;
  // W1: n times the update_writer statement, a fresh statement each time.
  virtual uint64_t stmt(int n) = 0;
  // W2: one prepared INSERT of the four columns, run n times in one transaction.
  virtual uint64_t insert(const Rows& rows, int n) = 0;
  // W3: every value of SELECT a, b, c, d over the table.
  virtual uint64_t scan() = 0;
  // W4: one prepared point SELECT run n times with a new key, reading two columns.
  virtual uint64_t lookup(const Rows& rows, int n) = 0;
};

// dbframe with the given options setting, binding shared values set anew for each row.
std::unique_ptr<Side> makeDbframeSide(const std::string& options = std::string());
// dbframe used plainly: set... and a new blob per row, values read by their kind.
std::unique_ptr<Side> makeNaturalSide(const std::string& name, const std::string& options);
// dbframe's typed interface (database/session.h), written plainly.
std::unique_ptr<Side> makeTypedSide();
// W5: W2's rows through the typed interface's bulkInsert (its insert; nothing else).
std::unique_ptr<Side> makeBulkSide();
// The SQLite C API as a program plainly writes it (sqlite3_open): the baseline.
std::unique_ptr<Side> makeRawSide();
// The same, its connection opened with SQLITE_OPEN_NOMUTEX as dbframe opens its own: for
// reference, measured as one more side against the baseline.
std::unique_ptr<Side> makeRawNoMutexSide();

// Set-up through the raw API.
void createUpdateTable(const std::string& file);  // tbl with row 1
void createRowTable(const std::string& file);     // t(a INTEGER PRIMARY KEY, b, c, d)
void fillRowTable(const std::string& file, const Rows& rows, int n);

}  // namespace bench
