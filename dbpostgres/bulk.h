// Not part of the public API: the PostgreSQL bulk insert, rows streamed to the server
// through COPY ... FROM STDIN in bounded memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/bulk.h"
#include "database/detail/all_or_none.h"

namespace dbframe {

class TDBPostgreSQL;

namespace pg_copy {

// Bytes gathered for COPY, written through a cursor into memory that only grows: an append
// is a bounds check and a copy.
class Buffer {
 public:
  explicit Buffer(std::size_t capacity) : bytes_(capacity, '\0') {}
  // n bytes to write at the end, now counted in.
  char* room(std::size_t n) {
    if (used_ + n > bytes_.size()) bytes_.resize(std::max(used_ + n, 2 * bytes_.size()));
    char* at = &bytes_[used_];
    used_ += n;
    return at;
  }
  void append(const char* data, std::size_t n) {
    if (n > 0) std::memcpy(room(n), data, n);
  }
  void append(const std::string& s) { append(s.data(), s.size()); }
  void append(char c) { *room(1) = c; }
  // Integers in network order, as COPY's binary form writes them.
  void put16(uint16_t v) {
    char* at = room(2);
    at[0] = static_cast<char>(v >> 8);
    at[1] = static_cast<char>(v);
  }
  void put32(uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(room(4), &v, 4);
  }
  void put64(uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(room(8), &v, 8);
  }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  void clear() { used_ = 0; }

 private:
  std::string bytes_;
  std::size_t used_ = 0;
};

}  // namespace pg_copy

// Rows go in COPY's binary form while every value has one that the server reads exactly as
// it would read the value bound to an INSERT (integers in range, reals a float column
// holds exactly, text, bytes); from the first value that has not, in COPY's text form,
// where the server reads each value's text itself. Rows are gathered into a buffer and
// sent as it fills; a long value is sent in pieces. Everything runs inside a transaction
// or savepoint, so that a failure, or going without finish(), keeps nothing.
class TPostgreSQLBulkInsert final : public TBulkInsert {
 public:
  // Begins an insert into the columns of table, asking the server for the columns' types:
  // the insert, or null with the failure recorded.
  static std::unique_ptr<TBulkInsert> begin(TDBPostgreSQL& db, std::string_view table,
                                            const std::vector<std::string>& columns);
  TPostgreSQLBulkInsert(TDBPostgreSQL& db, std::string target, std::size_t columns);
  ~TPostgreSQLBulkInsert() override;

  // The connection's session ends under the insert (close(), open()): the COPY's exchange
  // with the server is over with it, and nothing of the insert touches the next session.
  void sessionEnded();

 protected:
  int32_t writeRow(const TNativeValue* values) override;
  int32_t writeEnd() override;
  void abandon() noexcept override;
  int32_t dateText(const TDBType& value, std::string& out) override;

 private:
  bool binaryFits(const TNativeValue* values) const;
  void appendBinary(const TNativeValue& value, uint32_t type);
  void appendText(const TNativeValue& value, uint32_t type);
  void appendEscaped(const char* bytes, std::size_t size);
  void appendBytes(const char* bytes, std::size_t size);
  // Sends what the buffer holds, starting the COPY first when none is open: 1, or 0 with
  // the failure recorded.
  int32_t flush();
  // Ends the open COPY and reads its answer: 1, or 0 with the failure recorded (a bad row
  // named by its position).
  int32_t endCopy();
  // Undoes everything after a failure (recorded before): answers 0.
  int32_t fail();
  // Whether the session is still the one this insert began on.
  bool ours() const;

  TDBPostgreSQL& pg_;
  detail::AllOrNone scope_;
  std::string target_;           // "s"."t" ("a", "b")
  std::vector<uint32_t> types_;  // the columns' type OIDs
  pg_copy::Buffer buffer_;       // rows not sent yet
  std::string number_;           // a number's text, written into the buffer from here
  bool binary_ = true;           // the rows go in the binary form
  bool copying_ = false;         // a COPY is open on the session
  int64_t copyFirst_ = 0;        // the position of the open COPY's first row
  bool failed_ = false;          // a send while appending failed (recorded)
};

}  // namespace dbframe
