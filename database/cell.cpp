// Cells and parameters: reading a column's designed value, binding NULL and designed
// values, and the errors that name the column and what it held.
#include "database/cell.h"

#include <cstdio>
#include <string>

#include "database/connection.h"
#include "database/exception.h"
#include "database/query.h"
#include "database/record.h"
#include "database/textconv.h"

namespace dbframe {
namespace {

// What a column held, for a message: "the integer 3000000000", "NULL", "a blob of 3 bytes".
std::string described(const TNativeValue& v) {
  switch (v.kind) {
    case TNativeValue::Null:
      return "NULL";
    case TNativeValue::Integer:
      return "the integer " + std::to_string(v.integer);
    case TNativeValue::Boolean:
      return v.integer != 0 ? "the boolean true" : "the boolean false";
    case TNativeValue::Real: {
      char buffer[40];
      // Seventeen significant digits tell any two doubles apart, so 0.1 shows as
      // 0.10000000000000001. The longest result, with sign and exponent, is 24 characters and fits
      // the buffer.
      std::snprintf(buffer, sizeof buffer, "%.17g", v.real);
      return std::string("the real ") + buffer;
    }
    case TNativeValue::Text: {
      constexpr std::size_t kShown = 40;
      // The limit counts bytes: a text of 40 is shown whole, one of 41 loses its last byte and
      // gets the dots.
      std::string text(v.data, v.size < kShown ? v.size : kShown);
      return "the text \"" + text + (v.size > kShown ? "...\"" : "\"");
    }
    case TNativeValue::Blob:
      return "a blob of " + std::to_string(v.size) + " bytes";
  }
  return "a value";
}

// "column 2 ("price")".
std::string columnOf(const Cell& c) {
  std::string out = "column " + std::to_string(c.column());
  const std::string name = c.name();
  if (!name.empty()) out += " (\"" + name + "\")";
  return out;
}

}  // namespace

bool Cell::isNull() const {
  // A column that does not exist makes native() throw, so it is never reported as NULL.
  return detail::CellAccess::native(*this).kind == TNativeValue::Null;
}

std::string Cell::name() const {
  const TQueryRecord* rec = rs_->rec.get();
  // Answers an empty name instead of throwing, which lets columnOf call this while another error
  // is being put together.
  if (rec == nullptr || column_ < 0 || column_ >= rec->count()) return std::string();
  const TQueryField* field = rec->fields[static_cast<std::size_t>(column_)].get();
  return field != nullptr ? toUtf8(field->name) : std::string();
}

void Param::setNull() {
  // A default TNativeValue stands for NULL. Going through bind puts it in the staged slot when
  // there is one, and otherwise binds it at once.
  detail::CellAccess::bind(*this, TNativeValue());
}

namespace detail {

TNativeValue CellAccess::nativeText(const Cell& c) {
  TNativeValue v;
  const int32_t got = c.rs_->readNativeText(c.column_, v);
  // missing() never returns, so v is handed back only after a read that answered 1.
  if (got != 1) missing(c, got);
  return v;
}

void CellAccess::bindValue(Param& p, const Ref<TDBType>& v) {
  p.rs_->bindValue(p.position_, v);
}

const Ref<TDBType>& CellAccess::value(const Cell& c) {
  return c.rs_->dataValue(c.column_);
}

void CellAccess::missing(const Cell& c, int32_t got) {
  TDBConnection* db = c.rs_->conn.get();
  // The engine could not deliver the value, and recorded why.
  if (got < 0 && db != nullptr) throw Error::recordedOn(*db);
  const TQueryRecord* rec = c.rs_->rec.get();
  // Without a record, or with an empty one, n is 0, and reading column 0 then reports "no column
  // 0: the row has 0".
  const int32_t n = rec != nullptr && rec->isEmpty() == 0 ? rec->count() : 0;
  if (c.column_ < 0 || c.column_ >= n) {
    throw Error("no column " + std::to_string(c.column_) + ": the row has " + std::to_string(n));
  }
  // Reached when the record does have the column but the read still delivered nothing.
  throw Error("no current row to read column " + std::to_string(c.column_) + " from");
}

void CellAccess::refused(const Param& p) {
  TDBConnection* db = p.rs_->conn.get();
  // The engine's own reason is preferred; the parameter's position is reported only when there is
  // no connection to ask.
  if (db != nullptr) throw Error::recordedOn(*db);
  throw Error("cannot bind parameter " + std::to_string(p.position_));
}

void cannotRead(const Cell& c, const TNativeValue& found, const char* want, const char* why) {
  // With want "a 32-bit integer" this gives: cannot read column 2 ("price") as a 32-bit integer:
  // it holds the integer 3000000000. Positions count from 0, so that is the third column.
  std::string message =
      "cannot read " + columnOf(c) + " as " + want + ": it holds " + described(found);
  if (why != nullptr) message += std::string(", ") + why;
  throw Error(message);
}

}  // namespace detail
}  // namespace dbframe
