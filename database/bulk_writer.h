// Rows written to a table in bulk from C++ values, all of them or none
// (Session::bulkInsert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "database/cell.h"
#include "database/conversion.h"

namespace dbframe {

class Session;

namespace detail {

// What a BulkWriter holds: the session, the driver's insert, and the values of the row
// being bound.
class BulkCore {
 public:
  virtual ~BulkCore();
  // Before a row of n values is bound; throws Error when n is not the number of columns or
  // the insert is over.
  virtual void beginRow(std::size_t n) = 0;
  // Where value column of the row is bound (Conversion<T>::bind): a value made from the
  // argument alone waits in the row's slot, any other is bound through the sink into it.
  Param param(int32_t column) { return Param(sink_, column, true, row_ + column); }
  // Hands the bound row to the driver; throws Error with the row's position when it fails.
  virtual void endRow() = 0;
  // Writes and keeps every row: the count; throws Error, nothing kept.
  virtual int64_t finish() = 0;

 protected:
  TQueryResultSet* sink_ = nullptr;  // takes the values that a row's conversions bind
  TNativeValue* row_ = nullptr;      // the row's values, one slot per column
};

}  // namespace detail

// A bulk insert under way (Session::bulkInsert): row() hands over one row, finish() writes
// and keeps them all. Going without finish(), or a failure, keeps none. Movable, not
// copyable; it keeps its session alive. On PostgreSQL the session runs nothing else
// while the writer is open (a statement is refused with an Error saying so).
class BulkWriter {
 public:
  BulkWriter(BulkWriter&&) noexcept;
  BulkWriter& operator=(BulkWriter&&) noexcept;
  BulkWriter(const BulkWriter&) = delete;
  BulkWriter& operator=(const BulkWriter&) = delete;
  // Without finish(): undoes every row, throwing nothing.
  ~BulkWriter();

  // Adds a row, one value per column in their order, converted as statement arguments are.
  // Throws Error: a count other than the columns' (nothing of the row is taken), a value
  // the engine refuses, a bad row ("Row 4 of the bulk insert: ...", counted from 0; a
  // driver that sends rows in groups may tell a bad row only at a later call or at
  // finish()). After a throw the insert is over and none of its rows stays.
  template <class... A>
  BulkWriter& row(const A&... values) {
    detail::BulkCore& c = *core_;
    c.beginRow(sizeof...(A));
    int32_t column = 0;
    (c.param(column++).set(values), ...);
    (void)column;
    c.endRow();
    return *this;
  }
  // Writes every row and keeps them: answers how many. Throws Error as row() does; nothing
  // is kept then. The writer is over afterwards either way.
  int64_t finish();

 private:
  friend class Session;
  explicit BulkWriter(std::unique_ptr<detail::BulkCore> core);

  std::unique_ptr<detail::BulkCore> core_;
};

}  // namespace dbframe
