// The PostgreSQL bulk insert: the columns' types asked of the server once, rows written in
// COPY's binary or text form into a bounded buffer, and a failing row found by its line.
#include "dbpostgres/bulk.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "database/error.h"
#include "database/value.h"
#include "dbpostgres/bindtext.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/oids.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

constexpr const char16_t* kFailed = u"Error in bulk insert";
// A buffer this full is sent; a value longer than a piece goes in pieces, so that neither
// this side nor libpq holds more than about that much of it at a time.
constexpr std::size_t kSendAt = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

using namespace pg_oid;

bool knownBinary(uint32_t type) {
  switch (type) {
    case kBool:
    case kBytea:
    case kInt8:
    case kInt2:
    case kInt4:
    case kText:
    case kFloat4:
    case kFloat8:
    case kBpchar:
    case kVarchar:
      return true;
    default:
      return false;
  }
}

bool isText(uint32_t type) {
  return type == kText || type == kVarchar || type == kBpchar;
}

// The signature, flags and header extension that open a binary COPY's data.
constexpr char kHeader[] = {'P',  'G', 'C', 'O', 'P', 'Y', '\n', '\xff', '\r', '\n',
                            '\0', 0,   0,   0,   0,   0,   0,    0,      0};

bool whole(const TNativeValue& v) {
  return v.kind == TNativeValue::Integer || v.kind == TNativeValue::Boolean;
}
bool within(const TNativeValue& v, int64_t lo, int64_t hi) {
  return whole(v) && v.integer >= lo && v.integer <= hi;
}

// The line of the COPY that a failure names in its context ("COPY t, line 3, column b:
// ..."): the row's place in that COPY, from 1; 0 when it names none.
int64_t lineOf(const PGresult* r) {
  const char* context = PQresultErrorField(r, PG_DIAG_CONTEXT);
  if (context == nullptr || std::strncmp(context, "COPY ", 5) != 0) return 0;
  const char* at = std::strstr(context, ", line ");
  if (at == nullptr) return 0;
  return std::strtoll(at + 7, nullptr, 10);
}

}  // namespace

std::unique_ptr<TBulkInsert> TPostgreSQLBulkInsert::begin(TDBPostgreSQL& db, std::string_view table,
                                                          const std::vector<std::string>& columns) {
  std::string target;
  if (!detail::mayBeginBulkInsert(db, table, columns, target)) return nullptr;
  auto insert = std::make_unique<TPostgreSQLBulkInsert>(db, target, columns.size());
  if (insert->scope_.begin() == 0) return nullptr;
  // The types the server gives the values of an INSERT into these columns: what COPY reads
  // each value as. Asked inside the scope, so that a table that is not there leaves the
  // caller's transaction as it was.
  std::string sql = "INSERT INTO " + target + " VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i)
    sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
  sql += ")";
  PGconn* c = pg_native::conn(db.databaseHandle());
  TPostgreSQLCanceller& canceller = db.canceller();
  TPostgreSQLCanceller::Exchange exchange(canceller);
  PGresult* r = canceller.last(c, PQsendPrepare(c, "", sql.c_str(), 0, nullptr));
  if (PQresultStatus(r) == PGRES_COMMAND_OK) {
    PQclear(r);
    r = canceller.last(c, PQsendDescribePrepared(c, ""));
  }
  if (PQresultStatus(r) != PGRES_COMMAND_OK || PQnparams(r) != static_cast<int>(columns.size())) {
    db.recordFailure(r, kFailed);
    PQclear(r);
    insert->scope_.rollback();
    return nullptr;
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const uint32_t type = PQparamtype(r, static_cast<int>(i));
    insert->types_.push_back(type);
    if (!knownBinary(type)) insert->binary_ = false;
  }
  PQclear(r);
  db.bulkInsertStarted(insert.get());
  return insert;
}

TPostgreSQLBulkInsert::TPostgreSQLBulkInsert(TDBPostgreSQL& db, std::string target,
                                             std::size_t columns)
    : TBulkInsert(db, columns),
      pg_(db),
      scope_(db),
      target_(std::move(target)),
      buffer_(kSendAt + kPiece) {
  types_.reserve(columns);
}

TPostgreSQLBulkInsert::~TPostgreSQLBulkInsert() {
  abandonUnlessOver();
}

void TPostgreSQLBulkInsert::sessionEnded() {
  if (!copying_) return;
  copying_ = false;
  pg_.canceller().end();
}

bool TPostgreSQLBulkInsert::ours() const {
  return pg_.bulkInsertUnderWay() == this && pg_.isOpen() == 1;
}

int32_t TPostgreSQLBulkInsert::writeRow(const TNativeValue* values) {
  if (!ours()) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return fail();
  }
  if (binary_ && !binaryFits(values)) {
    // The binary COPY under way ends here with the rows it has; the rest go as text, which
    // the server reads value by value as it reads an INSERT's.
    if (copying_ || !buffer_.empty()) {
      buffer_.put16(0xFFFF);
      if (flush() == 0 || endCopy() == 0) return fail();
    }
    binary_ = false;
    copyFirst_ = rows();
  }
  const std::size_t n = types_.size();
  if (binary_) {
    buffer_.put16(static_cast<uint16_t>(n));
    for (std::size_t i = 0; i < n && !failed_; ++i)
      appendBinary(values[i], types_[i]);
  } else {
    for (std::size_t i = 0; i < n && !failed_; ++i) {
      if (i > 0) buffer_.append('\t');
      appendText(values[i], types_[i]);
    }
    buffer_.append('\n');
  }
  if (failed_) return fail();
  if (buffer_.size() >= kSendAt && flush() == 0) return fail();
  return 1;
}

bool TPostgreSQLBulkInsert::binaryFits(const TNativeValue* values) const {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    const TNativeValue& v = values[i];
    if (v.kind == TNativeValue::Null) continue;
    bool fits = false;
    switch (types_[i]) {
      case kBool:
        fits = v.kind == TNativeValue::Boolean || within(v, 0, 1);
        break;
      case kInt2:
        fits = within(v, -32768, 32767);
        break;
      case kInt4:
        fits = within(v, INT32_MIN, INT32_MAX);
        break;
      case kInt8:
        fits = whole(v);
        break;
      case kFloat4:
        // Only a value the column holds exactly: then rounding to float cannot differ
        // from the server's reading of its text.
        fits = v.kind == TNativeValue::Real
                   ? !std::isfinite(v.real) ||
                         (std::fabs(v.real) <= FLT_MAX &&
                          static_cast<double>(static_cast<float>(v.real)) == v.real)
                   : within(v, -(int64_t{1} << 24), int64_t{1} << 24);
        break;
      case kFloat8:
        fits = v.kind == TNativeValue::Real || within(v, -(int64_t{1} << 53), int64_t{1} << 53);
        break;
      case kBytea:
        fits = v.kind == TNativeValue::Blob;
        break;
      default:
        fits = isText(types_[i]);
        break;
    }
    if (!fits) return false;
  }
  return true;
}

void TPostgreSQLBulkInsert::appendBinary(const TNativeValue& v, uint32_t type) {
  if (v.kind == TNativeValue::Null) {
    buffer_.put32(0xFFFFFFFF);
    return;
  }
  switch (type) {
    case kBool:
      buffer_.put32(1);
      buffer_.append(static_cast<char>(v.integer != 0 ? 1 : 0));
      return;
    case kInt2:
      buffer_.put32(2);
      buffer_.put16(static_cast<uint16_t>(v.integer));
      return;
    case kInt4:
      buffer_.put32(4);
      buffer_.put32(static_cast<uint32_t>(v.integer));
      return;
    case kInt8:
      buffer_.put32(8);
      buffer_.put64(static_cast<uint64_t>(v.integer));
      return;
    case kFloat4: {
      const float f =
          v.kind == TNativeValue::Real ? static_cast<float>(v.real) : static_cast<float>(v.integer);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      buffer_.put32(4);
      buffer_.put32(bits);
      return;
    }
    case kFloat8: {
      const double d = v.kind == TNativeValue::Real ? v.real : static_cast<double>(v.integer);
      uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      buffer_.put32(8);
      buffer_.put64(bits);
      return;
    }
    default:
      break;
  }
  // Text and bytes: text columns take a number as the text it binds as, which the server
  // reads back as that text.
  if (v.kind == TNativeValue::Integer || v.kind == TNativeValue::Boolean ||
      v.kind == TNativeValue::Real) {
    if (v.kind == TNativeValue::Real) {
      pg_text::realText(v.real, number_);
    } else {
      pg_text::integerText(v.integer, number_);
    }
    buffer_.put32(static_cast<uint32_t>(number_.size()));
    buffer_.append(number_);
    return;
  }
  buffer_.put32(static_cast<uint32_t>(v.size));
  appendBytes(v.data, v.size);
}

void TPostgreSQLBulkInsert::appendText(const TNativeValue& v, uint32_t type) {
  switch (v.kind) {
    case TNativeValue::Null:
      buffer_.append("\\N", 2);
      return;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      pg_text::integerText(v.integer, number_);
      buffer_.append(number_);
      return;
    case TNativeValue::Real:
      pg_text::realText(v.real, number_);
      buffer_.append(number_);
      return;
    case TNativeValue::Blob:
      if (type == kBytea) {
        // bytea's hex input, its backslash escaped for COPY.
        static const char kHex[] = "0123456789abcdef";
        buffer_.append("\\\\x", 3);
        for (std::size_t done = 0; done < v.size && !failed_;) {
          const std::size_t piece = std::min(kPiece / 2, v.size - done);
          for (std::size_t k = 0; k < piece; ++k) {
            const auto byte = static_cast<unsigned char>(v.data[done + k]);
            char* at = buffer_.room(2);
            at[0] = kHex[byte >> 4];
            at[1] = kHex[byte & 15];
          }
          done += piece;
          if (buffer_.size() >= kSendAt && flush() == 0) failed_ = true;
        }
        return;
      }
      appendEscaped(v.data, v.size);
      return;
    case TNativeValue::Text:
      appendEscaped(v.data, v.size);
      return;
  }
}

void TPostgreSQLBulkInsert::appendEscaped(const char* bytes, std::size_t size) {
  // COPY's text form gives a backslash, a tab, a newline and a carriage return meaning of
  // their own: each is written as its escape, every other byte as it is.
  std::size_t run = 0;
  for (std::size_t k = 0; k < size && !failed_; ++k) {
    const char c = bytes[k];
    if (c != '\\' && c != '\t' && c != '\n' && c != '\r') continue;
    buffer_.append(bytes + run, k - run);
    char* at = buffer_.room(2);
    at[0] = '\\';
    at[1] = c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
    run = k + 1;
    if (buffer_.size() >= kSendAt && flush() == 0) failed_ = true;
  }
  if (failed_) return;
  // The unescaped rest, in pieces when long.
  while (run < size) {
    const std::size_t piece = std::min(kPiece, size - run);
    buffer_.append(bytes + run, piece);
    run += piece;
    if (buffer_.size() >= kSendAt && flush() == 0) {
      failed_ = true;
      return;
    }
  }
}

void TPostgreSQLBulkInsert::appendBytes(const char* bytes, std::size_t size) {
  if (size < kPiece) {
    buffer_.append(bytes, size);
    return;
  }
  // Straight from the caller's memory, piece by piece, behind what the buffer holds.
  if (flush() == 0) {
    failed_ = true;
    return;
  }
  PGconn* c = pg_native::conn(pg_.databaseHandle());
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kPiece, size - done);
    if (PQputCopyData(c, bytes + done, static_cast<int>(piece)) != 1) {
      pg_.recordFailure(nullptr, kFailed);
      failed_ = true;
      return;
    }
    done += piece;
  }
}

int32_t TPostgreSQLBulkInsert::flush() {
  PGconn* c = pg_native::conn(pg_.databaseHandle());
  if (!copying_) {
    TPostgreSQLCanceller& canceller = pg_.canceller();
    const std::string sql = "COPY " + target_ + " FROM STDIN" + (binary_ ? " (FORMAT binary)" : "");
    // The exchange lasts until the COPY's end (endCopy).
    canceller.begin();
    PGresult* r = canceller.last(c, PQsendQuery(c, sql.c_str()));
    if (PQresultStatus(r) != PGRES_COPY_IN) {
      pg_.recordFailure(r, kFailed);
      PQclear(r);
      canceller.end();
      return 0;
    }
    PQclear(r);
    copying_ = true;
    if (binary_ && PQputCopyData(c, kHeader, sizeof kHeader) != 1) {
      pg_.recordFailure(nullptr, kFailed);
      return 0;
    }
  }
  if (!buffer_.empty() && PQputCopyData(c, buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
    pg_.recordFailure(nullptr, kFailed);
    return 0;
  }
  buffer_.clear();
  return 1;
}

int32_t TPostgreSQLBulkInsert::endCopy() {
  PGconn* c = pg_native::conn(pg_.databaseHandle());
  TPostgreSQLCanceller& canceller = pg_.canceller();
  copying_ = false;
  const int sent = PQputCopyEnd(c, nullptr);
  PGresult* r = canceller.last(c, sent == 1 ? 1 : 0);
  canceller.end();
  if (PQresultStatus(r) == PGRES_COMMAND_OK) {
    PQclear(r);
    return 1;
  }
  const int64_t line = r != nullptr ? lineOf(r) : 0;
  pg_.recordFailure(r, line > 0 ? Text() : Text(kFailed));
  PQclear(r);
  if (line > 0) noteRow(copyFirst_ + line - 1);
  return 0;
}

int32_t TPostgreSQLBulkInsert::writeEnd() {
  if (!ours()) {
    db_.setError(u"The connection is not open", Text(), TDatabaseError::ERROR_CONNECTION, 0);
    return fail();
  }
  if (copying_ || !buffer_.empty()) {
    if (binary_) buffer_.put16(0xFFFF);
    if (flush() == 0 || endCopy() == 0) return fail();
  }
  pg_.bulkInsertStarted(nullptr);
  return scope_.commit();
}

int32_t TPostgreSQLBulkInsert::fail() {
  if (copying_) {
    copying_ = false;
    if (ours()) {
      PGconn* c = pg_native::conn(pg_.databaseHandle());
      // The server drops the COPY's rows and answers with the failure this sends.
      PQclear(pg_.canceller().last(c, PQputCopyEnd(c, "the bulk insert was abandoned") == 1));
    }
    pg_.canceller().end();
  }
  if (pg_.bulkInsertUnderWay() == this) pg_.bulkInsertStarted(nullptr);
  scope_.rollback();
  return 0;
}

void TPostgreSQLBulkInsert::abandon() noexcept {
  try {
    fail();
  } catch (...) {
    // Out of memory: the transaction stays open until the connection closes.
  }
}

int32_t TPostgreSQLBulkInsert::dateText(const TDBType& value, std::string& out) {
  switch (pg_text::dateText(value, out)) {
    case pg_text::DateText::Written:
      return 1;
    case pg_text::DateText::AsString:
      return TBulkInsert::dateText(value, out);
    case pg_text::DateText::BelowZero:
      break;
  }
  db_.setError(kFailed, u"a date or time part is below zero", TDatabaseError::ERROR_STATEMENT,
               pg_sqlstate::pack("22008"));
  return 0;
}

}  // namespace dbframe
