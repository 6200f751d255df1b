// The MariaDB result set's rows: fetched by either protocol into the client library's
// buffers, then read from there as designed values or, for the typed interface, in place.
#include <string>

#include "database/connection.h"
#include "database/value.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/resultset_native.h"

namespace dbframe {
namespace {

// Room for a short text or blob column before its first row; a longer value grows it.
constexpr std::size_t kInitialColumnBytes = 64;

}  // namespace

bool TMariaDBResultSet::bindResults() {
  Native& n = *native_;
  const std::size_t count = n.fieldCount;
  // The same columns as the statement's last execution: the buffers bound then serve.
  bool same = resultsBound_ && n.columns.size() == count;
  for (std::size_t i = 0; same && i < count; ++i) {
    const my_values::Column how = my_values::columnOf(n.fields[i]);
    same = how.read == n.hows[i].read && how.decimals == n.hows[i].decimals &&
           n.columns[i].type == n.fields[i].type;
  }
  if (same) return true;
  resultsBound_ = false;
  if (n.columns.size() != count) {
    n.columns.resize(count);
    n.hows.resize(count);
    n.results.assign(count, MYSQL_BIND());
  }
  for (std::size_t i = 0; i < count; ++i) {
    Native::Column& c = n.columns[i];
    const my_values::Column how = my_values::columnOf(n.fields[i]);
    n.hows[i] = how;
    c.type = n.fields[i].type;
    MYSQL_BIND& b = n.results[i];
    b = MYSQL_BIND();
    b.is_null = &c.isNull;
    b.length = &c.length;
    b.error = &c.error;
    switch (how.read) {
      case my_values::Read::Int:
      case my_values::Read::Long:
      case my_values::Read::UnsignedLong:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = how.read == my_values::Read::UnsignedLong;
        b.buffer = &c.fixed.integer;
        break;
      case my_values::Read::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.fixed.single;
        break;
      case my_values::Read::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.fixed.real;
        break;
      case my_values::Read::Date:
      case my_values::Read::DateTime:
      case my_values::Read::Time:
        b.buffer_type = n.fields[i].type;
        b.buffer = &c.fixed.time;
        break;
      default:
        if (c.bytes.size() < kInitialColumnBytes) c.bytes.resize(kInitialColumnBytes);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
  resultsBound_ = mysql_stmt_bind_result(my_native::stmt(stmtHandle), n.results.data()) == 0;
  return resultsBound_;
}

// The next row into the client library's buffers (and, unless the typed interface reads
// them in place, into values): 1, 0 at the end, -1 on a failure (recorded).
int32_t TMariaDBResultSet::fetch() {
  return plain_ ? fetchPlain() : fetchPrepared();
}

// Inline in step, so that a plain query's row costs no call between the step and the
// filling of its values.
[[gnu::always_inline]] inline int32_t TMariaDBResultSet::fetchPlain() {
  Native& n = *native_;
  n.row = mysql_fetch_row(n.result);
  if (n.row == nullptr) return endPlainRows();
  n.lengths = mysql_fetch_lengths(n.result);
  ++rows_;
  if ((typedUse_ & kDeferValues) == 0) fillPlainValues();
  return 1;
}

int32_t TMariaDBResultSet::endPlainRows() {
  native_->lengths = nullptr;
  if (mysql_errno(my_native::conn(my_->databaseHandle())) != 0) {
    // Failed after some rows (or the server went away): the rows read stay read, and
    // the failure is told now rather than passed off as the end.
    my_->recordFailure(nullptr, Text());
    finishStream();
    return -1;
  }
  finishStream();
  return 0;
}

int32_t TMariaDBResultSet::fetchPrepared() {
  Native& n = *native_;
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  const int rc = mysql_stmt_fetch(s);
  if (rc == MYSQL_NO_DATA) {
    finishStream();
    return 0;
  }
  if (rc == 1) {
    failMidResult();
    return -1;
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    // A value longer than its column's buffer: the buffer grows to it, the value is
    // fetched again, and later rows are bound into the larger buffer.
    for (std::size_t i = 0; i < n.fieldCount; ++i) {
      Native::Column& c = n.columns[i];
      if (c.error == 0 || c.isNull != 0) continue;
      c.bytes.resize(c.length);
      MYSQL_BIND& b = n.results[i];
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      if (mysql_stmt_fetch_column(s, &b, static_cast<unsigned int>(i), 0) != 0) {
        failMidResult();
        return -1;
      }
    }
    mysql_stmt_bind_result(s, n.results.data());
  }
  ++rows_;
  if ((typedUse_ & kDeferValues) == 0) fillValues();
  return 1;
}

int32_t TMariaDBResultSet::firstRow() {
  if (index == SQL_BeforeFirstRow) return nextRow();
  return 0;
}

int32_t TMariaDBResultSet::nextRow() {
  return step() == 1 ? 1 : 0;
}

int32_t TMariaDBResultSet::stepNative() {
  // A query's nextRow over this result set, which reads its row index without a call: the
  // first row through firstRow, without the rewind at the end.
  if (_isActive == 0) return 0;
  const int32_t at = index;
  if (at == SQL_AfterLastRow) return 0;
  const int32_t stepped = step();
  if (stepped == 1 || at == SQL_BeforeFirstRow) return stepped < 0 ? kNativeFailed : stepped;
  index = SQL_AfterLastRow;
  reset();
  return stepped < 0 ? kNativeFailed : 0;
}

// Kept inside nextRow and stepNative, its callers per row: a call of its own would save and
// restore the same registers a second time for every row.
[[gnu::always_inline]] inline int32_t TMariaDBResultSet::step() {
  quickColumns_ = 0;
  if (exhausted_ || native_->fieldCount == 0) return 0;
  if (held_) {
    held_ = false;
  } else {
    const int32_t got = plain_ ? fetchPlain() : fetchPrepared();
    if (got <= 0) {
      exhausted_ = true;
      if (got < 0) _isActive = 0;
      return got;
    }
  }
  // A plain query's row is read in place by the quick reads; a prepared statement's
  // through readNative.
  if (plain_) quickColumns_ = native_->fieldCount;
  if ((typedUse_ & kDeferValues) != 0 && !valuesPending_) {
    // As a filled row would, the previous row's values read as cleared to their holders.
    for (const Ref<TDBType>& v : values) {
      if (v) v->clear();
    }
    valuesPending_ = true;
  }
  index = ++row_;
  return 1;
}

[[gnu::always_inline]] inline void TMariaDBResultSet::fillPlainValues() {
  Native& n = *native_;
  // accept() laid the values out for these columns; their NULL flags go beside them.
  if (columnNull.size() != values.size()) columnNull.assign(values.size(), -1);
  my_values::fromTextRow(n.hows.data(), n.fieldCount, n.row, n.lengths, values.data(),
                         columnNull.data());
}

void TMariaDBResultSet::fillValues() {
  if (plain_) {
    fillPlainValues();
    return;
  }
  Native& n = *native_;
  const std::size_t count = n.fieldCount;
  if (columnNull.size() != values.size()) columnNull.assign(values.size(), -1);
  for (std::size_t i = 0; i < count; ++i) {
    Native::Column& c = n.columns[i];
    Ref<TDBType>& slot = values[i];
    const bool null = c.isNull != 0;
    columnNull[i] = null ? 1 : 0;
    if (null) {
      if (slot) slot->clear();
    } else {
      my_values::fromBinary(n.hows[i], &c.fixed, c.bytes.data(), c.length, slot);
    }
  }
}

bool TMariaDBResultSet::onRow() const {
  const Native& n = *native_;
  return _isActive == 1 && index >= 0 && !exhausted_ && n.fieldCount > 0 &&
         (!plain_ || n.row != nullptr);
}

void TMariaDBResultSet::fillPendingValues() {
  valuesPending_ = false;
  if (onRow()) fillValues();
}

int32_t TMariaDBResultSet::readNative(int32_t column, TNativeValue& out) {
  Native& n = *native_;
  if (!onRow() || column < 0 || static_cast<unsigned int>(column) >= n.fieldCount) return 0;
  Native::Column& c = n.columns[static_cast<std::size_t>(column)];
  if (plain_) {
    const char* data = n.row[column];
    if (data == nullptr) {
      out.kind = TNativeValue::Null;
      return 1;
    }
    my_values::nativeFromText(n.hows[static_cast<std::size_t>(column)], data, n.lengths[column],
                              c.scratch, out);
    return 1;
  }
  if (c.isNull != 0) {
    out.kind = TNativeValue::Null;
    return 1;
  }
  my_values::nativeFromBinary(n.hows[static_cast<std::size_t>(column)], &c.fixed, c.bytes.data(),
                              c.length, c.scratch, out);
  return 1;
}

int32_t TMariaDBResultSet::readNativeText(int32_t column, TNativeValue& out) {
  const int32_t got = readNative(column, out);
  if (got != 1 || (out.kind != TNativeValue::Integer && out.kind != TNativeValue::Real)) {
    return got;
  }
  Native& n = *native_;
  Native::Column& c = n.columns[static_cast<std::size_t>(column)];
  const my_values::Column& how = n.hows[static_cast<std::size_t>(column)];
  // A plain query's number is the server's own text; a BIT's bytes and the binary
  // protocol's numbers are written here.
  if (plain_ && how.read != my_values::Read::Bit) {
    out.kind = TNativeValue::Text;
    out.data = n.row[column];
    out.size = n.lengths[column];
    return 1;
  }
  my_values::numberText(how, c.scratch, out);
  return 1;
}

}  // namespace dbframe
