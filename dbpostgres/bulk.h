// Not part of the public API: the PostgreSQL bulk insert, rows streamed to the server
// through COPY ... FROM STDIN in bounded memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/bulk.h"
#include "database/detail/all_or_none.h"

namespace dbframe {

class TDBPostgreSQL;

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
  std::string buffer_;           // rows not sent yet
  std::string number_;           // a number's text, written into the buffer from here
  bool binary_ = true;           // the rows go in the binary form
  bool copying_ = false;         // a COPY is open on the session
  int64_t copyFirst_ = 0;        // the position of the open COPY's first row
  bool failed_ = false;          // a send while appending failed (recorded)
};

}  // namespace dbframe
