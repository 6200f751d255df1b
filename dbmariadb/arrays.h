// Not part of the public API: rows of values gathered column by column, as the client
// library's array binding reads them, so that one execution of a prepared statement
// carries many rows (the server's bulk protocol), and what the bulk insert and batches
// share around it: the server's limit for one message, and finding the row a failed
// array execution was refused for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "database/resultset.h"
#include "dbmariadb/my_native.h"

namespace dbframe {

class TDBMariaDB;
class TMariaDBCanceller;

namespace my_arrays {

// The type a value is bound as, by its kind (TNativeValue::Kind).
inline enum_field_types typeOf(const TNativeValue& v) {
  // In the order of the kinds: Null, Integer, Real, Boolean, Text, Blob.
  constexpr enum_field_types kTypes[] = {MYSQL_TYPE_NULL,   MYSQL_TYPE_LONGLONG,
                                         MYSQL_TYPE_DOUBLE, MYSQL_TYPE_LONGLONG,
                                         MYSQL_TYPE_STRING, MYSQL_TYPE_BLOB};
  return kTypes[v.kind];
}
// The bytes a value takes in the bulk message: its indicator, then a fixed-size number or
// a length-prefixed string.
inline std::size_t messageBytes(const TNativeValue& v) {
  switch (v.kind) {
    case TNativeValue::Null:
      return 1;
    case TNativeValue::Text:
    case TNativeValue::Blob:
      return 10 + v.size;
    default:
      return 9;
  }
}
// The most rows and bytes of values an array holds (or one row, when a row is longer):
// past them the server's time per row no longer falls, and the memory a load or a batch
// holds stays bounded whatever its length.
constexpr std::size_t kMaxRows = 4096;
constexpr std::size_t kMaxBytes = 1024 * 1024;
// What one message carries besides the values of count columns.
constexpr std::size_t overhead(std::size_t count) {
  return 64 + 2 * count;
}

// Rows of count values each. Every value not NULL of a column has the column's type (an
// integer, a real, text or bytes), so that one binding describes them all: a row whose
// types differ goes in the next execution (sameTypes).
class Arrays {
 public:
  explicit Arrays(std::size_t count);

  // Whether row can join the rows gathered.
  bool sameTypes(const TNativeValue* row) const {
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const enum_field_types t = typeOf(row[c]);
      const enum_field_types was = columns_[c].type;
      if (t != was && t != MYSQL_TYPE_NULL && was != MYSQL_TYPE_NULL) return false;
    }
    return true;
  }
  // Copies row in, size its messageBytes in all.
  void add(const TNativeValue* row, std::size_t size);
  std::size_t rows() const { return rows_; }
  std::size_t size() const { return size_; }
  void clear();
  // Runs rows [first, first + count) as one execution of s: true, or false with the
  // failure on s. Leaves s bound to the arrays, until the next add() or clear().
  bool execute(MYSQL_STMT* s, TMariaDBCanceller& canceller, std::size_t first, std::size_t count);
  // After the whole array failed (code and state its failure, recorded on my): when the
  // failure may be a row's own (aboutTheData) and the transaction the failed execution
  // left as it was before it is still open, runs the rows one by one. Answers the position
  // of the first that fails, its own failure recorded in place of the array's; -1 when none
  // does or they were not run, the array's failure recorded as it was.
  int64_t firstFailing(TDBMariaDB& my, MYSQL_STMT* s, uint32_t code, const char* state);

 private:
  struct Column {
    enum_field_types type = MYSQL_TYPE_NULL;  // of every value that is not NULL
    std::vector<int64_t> integers;
    std::vector<double> reals;
    std::vector<std::size_t> at;  // where each value's bytes begin in bytes_
    std::vector<char*> pointers;  // made from at just before an execution
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
  };
  void bind(std::size_t first);

  std::vector<Column> columns_;
  std::vector<MYSQL_BIND> binds_;
  std::string bytes_ = std::string(1, '\0');  // bytes_[0] is where empty values point
  std::size_t rows_ = 0;
  std::size_t size_ = 0;  // the bytes the rows take in a message
};

// Whether the session's server takes arrays of rows for one execution: a MariaDB server
// does, a MySQL server does not.
bool bulkProtocol(MYSQL* m);
// The most bytes one message to the server may take: the server's max_allowed_packet, or
// the client's own where lower; 0 when it cannot be asked (the failure on m).
std::size_t packetLimit(MYSQL* m);
// Whether a failure of an array execution may be a row's own (not a lost session, a
// deadlock, a lock wait, a statement stopped or timed out), so that running its rows one
// by one finds the row.
bool aboutTheData(uint32_t code, const char* state);

}  // namespace my_arrays
}  // namespace dbframe
