// The PostgreSQL result set's rows: stepping through a buffered result or a stream, and
// turning each value's text into the designed values or the typed interface's reads.
#include <charconv>
#include <cstring>
#include <string>

#include "database/blob.h"
#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/detail/value_slot.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbpostgres/bytea.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/numbers.h"
#include "dbpostgres/oids.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/resultset.h"

namespace dbframe {
namespace {

using pg_native::result;

using namespace pg_oid;

using detail::reusable;

// float4 and float8 text: from_chars reads "Infinity" and "NaN" as the server writes them.
template <class Real>
Real parsedReal(const char* text, int length) {
  Real v{};
  const char* begin = text;
  const char* end = text + length;
  bool negative = false;
  if (begin != end && *begin == '-') {
    negative = true;
    ++begin;
  }
  std::from_chars(begin, end, v);
  return negative ? -v : v;
}

}  // namespace

int32_t TPostgreSQLResultSet::firstRow() {
  if (index == SQL_BeforeFirstRow) return nextRow();
  return 0;
}

void TPostgreSQLResultSet::fillColumn(int32_t i) {
  if (binary_) {
    fillBinaryColumn(i);
    return;
  }
  const PGresult* r = result(stmtHandle);
  Ref<TDBType>& slot = values[static_cast<std::size_t>(i)];
  const char* text = PQgetvalue(r, row_, i);
  // libpq answers "" for NULL: only an empty value needs asking which it is.
  const bool null = text[0] == '\0' && PQgetisnull(r, row_, i) == 1;
  if (static_cast<std::size_t>(i) < columnNull.size()) {
    columnNull[static_cast<std::size_t>(i)] = null ? 1 : 0;
  }
  if (null) {
    if (slot) slot->clear();
    return;
  }
  switch (columnTypes_[static_cast<std::size_t>(i)]) {
    case kInt2:
    case kInt4: {
      TDBInt* v = reusable<TDBInt>(slot);
      v->value = static_cast<int32_t>(pg_numbers::integer(text));
      v->_isNull = 0;
      break;
    }
    case kBool: {
      TDBInt* v = reusable<TDBInt>(slot);
      v->value = text[0] == 't' ? 1 : 0;
      v->_isNull = 0;
      break;
    }
    case kInt8:
    case kOid: {
      TDBLong* v = reusable<TDBLong>(slot);
      v->value = pg_numbers::integer(text);
      v->_isNull = 0;
      break;
    }
    case kFloat4: {
      TDBFloat* v = reusable<TDBFloat>(slot);
      v->value = parsedReal<float>(text, PQgetlength(r, row_, i));
      v->_isNull = 0;
      break;
    }
    case kFloat8: {
      TDBDouble* v = reusable<TDBDouble>(slot);
      v->value = pg_numbers::real(text);
      v->_isNull = 0;
      break;
    }
    case kBytea: {
      pg_bytea::decode(text, PQgetlength(r, row_, i), bytes_);
      TDBBlob* v = reusable<TDBBlob>(slot);
      v->setBlob(bytes_.data(), static_cast<int32_t>(bytes_.size()), 1);
      break;
    }
    default: {
      TDBString* v = reusable<TDBString>(slot);
      detail::decodeUtf8(reinterpret_cast<const unsigned char*>(text),
                         static_cast<std::size_t>(PQgetlength(r, row_, i)), true, v->value);
      v->_isNull = v->value.empty() ? 1 : 0;
      break;
    }
  }
}

int32_t TPostgreSQLResultSet::nextRow() {
  if (exhausted_ || stmtHandle == nullptr) return 0;
  if (row_ + 1 >= rows_ && !(streaming_ && nextStreamedRow())) {
    exhausted_ = true;
    return 0;
  }
  ++row_;
  ++rowSerial_;
  const int32_t n = static_cast<int32_t>(values.size());
  if ((typedUse_ & kDeferValues) != 0) {
    // As a filled row would, the previous row's values read as cleared to their holders.
    if (!valuesPending_) {
      for (const Ref<TDBType>& v : values) {
        if (v) v->clear();
      }
    }
    valuesPending_ = true;
  } else {
    for (int32_t i = 0; i < n; ++i)
      fillColumn(i);
  }
  index = row_;
  return 1;
}

void TPostgreSQLResultSet::fillPendingValues() {
  valuesPending_ = false;
  if (!onRow()) return;
  const int32_t n = static_cast<int32_t>(values.size());
  for (int32_t i = 0; i < n; ++i)
    fillColumn(i);
}

bool TPostgreSQLResultSet::onRow() const {
  return _isActive == 1 && !exhausted_ && stmtHandle != nullptr && row_ >= 0 && row_ < rows_;
}

int32_t TPostgreSQLResultSet::readNative(int32_t column, TNativeValue& out) {
  if (!onRow() || column < 0 || static_cast<std::size_t>(column) >= columnTypes_.size()) return 0;
  // Each form's reading apart, so that this check costs a read little more than a jump.
  return binary_ ? readBinary(column, out) : readText(column, out);
}

int32_t TPostgreSQLResultSet::readText(int32_t column, TNativeValue& out) {
  const PGresult* r = result(stmtHandle);
  const char* text = PQgetvalue(r, row_, column);
  // libpq answers "" for NULL: only an empty value needs asking which it is.
  if (text[0] == '\0' && PQgetisnull(r, row_, column) == 1) {
    out.kind = TNativeValue::Null;
    return 1;
  }
  const auto slot = static_cast<std::size_t>(column);
  switch (columnTypes_[slot]) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      out.kind = TNativeValue::Integer;
      out.integer = pg_numbers::integer(text);
      return 1;
    case kBool:
      out.kind = TNativeValue::Boolean;
      out.integer = text[0] == 't' ? 1 : 0;
      return 1;
    case kFloat4:
    case kFloat8:
      out.kind = TNativeValue::Real;
      out.real = pg_numbers::real(text);
      return 1;
    case kBytea: {
      const int length = PQgetlength(r, row_, column);
      if (decoded_.size() <= slot) {
        decoded_.resize(slot + 1);
        decodedRow_.resize(slot + 1, 0);
      }
      // Decoded once per row: a view handed out earlier in the row stays valid.
      if (decodedRow_[slot] != rowSerial_) {
        pg_bytea::decode(text, length, decoded_[slot]);
        decodedRow_[slot] = rowSerial_;
      }
      out.kind = TNativeValue::Blob;
      out.data = decoded_[slot].data();
      out.size = decoded_[slot].size();
      return 1;
    }
    default: {
      const int length = PQgetlength(r, row_, column);
      out.kind = TNativeValue::Text;
      out.data = text;
      out.size = length > 0 ? static_cast<std::size_t>(length) : 0;
      return 1;
    }
  }
}

int32_t TPostgreSQLResultSet::readNativeText(int32_t column, TNativeValue& out) {
  const int32_t got = readNative(column, out);
  if (got != 1 || (out.kind != TNativeValue::Integer && out.kind != TNativeValue::Real &&
                   out.kind != TNativeValue::Boolean)) {
    return got;
  }
  if (binary_) return binaryText(column, out);
  // The server's own text: a number as it wrote it, a boolean as t or f.
  const PGresult* r = result(stmtHandle);
  out.kind = TNativeValue::Text;
  out.data = PQgetvalue(r, row_, column);
  out.size = static_cast<std::size_t>(PQgetlength(r, row_, column));
  return 1;
}

int64_t TPostgreSQLResultSet::changedRows() {
  if (isActive() == 0 || stmtHandle == nullptr) return 0;
  return changedBy(stmtHandle);
}

int64_t TPostgreSQLResultSet::changedBy(void* answer) {
  PGresult* r = result(answer);
  // The tag's count is the rows fetched for a SELECT: only a changing command's counts.
  const char* tag = PQcmdStatus(r);
  const char* verb = nullptr;
  switch (tag[0]) {
    case 'I':
      verb = "INSERT ";
      break;
    case 'U':
      verb = "UPDATE ";
      break;
    case 'D':
      verb = "DELETE ";
      break;
    case 'M':
      verb = "MERGE ";
      break;
    case 'C':
      verb = "COPY ";
      break;
    default:
      return 0;
  }
  if (std::strncmp(tag, verb, std::strlen(verb)) != 0) return 0;
  return pg_numbers::integer(PQcmdTuples(r));
}

bool TPostgreSQLResultSet::nextStreamedRow() {
  PGresult* r = pg_->canceller().next(pg_native::conn(pg_->databaseHandle()));
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
    // The row held so far is done with; the end holds no row, but the command's count.
    PQclear(result(stmtHandle));
    stmtHandle = r;
    rows_ = status == PGRES_SINGLE_TUPLE ? 1 : 0;
    row_ = -1;
    if (rows_ == 1) return true;
    if (finishStream()) _isActive = 0;
    return false;
  }
  // Failed after some rows (or the server went away): the rows read stay read, and the
  // failure is told now rather than passed off as the end.
  finishStream();
  pg_->recordFailure(r, Text());
  PQclear(r);
  _isActive = 0;
  return false;
}

bool TPostgreSQLResultSet::drainStream() {
  streaming_ = false;
  // The session runs nothing else before the stream's end, so what is left is read and
  // dropped; a cancel would be quicker but would also abort an open transaction. The rows
  // go, but a failure among them undid the whole statement (and aborted an open
  // transaction): that is kept, and told.
  TPostgreSQLCanceller& canceller = pg_->canceller();
  PGresult* failure = nullptr;
  if (!pg_->closing()) {
    PGconn* c = pg_native::conn(pg_->databaseHandle());
    while (PGresult* r = canceller.next(c)) {
      if (failure == nullptr && PQresultStatus(r) == PGRES_FATAL_ERROR) {
        failure = r;
      } else {
        PQclear(r);
      }
    }
    finishPinned(0);
    pg_->noticeLoss();
  }
  pipelined_ = false;
  canceller.end();
  pg_->streamEnded();
  if (failure == nullptr) return false;
  pg_->recordFailure(failure, Text());
  PQclear(failure);
  return true;
}

}  // namespace dbframe
