// The PostgreSQL result set: rewriting placeholders, preparing and running statements,
// binding values as the server reads them, and turning the result's text into typed values.
#include "dbpostgres/resultset.h"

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
#include "dbpostgres/bindtext.h"
#include "dbpostgres/bytea.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/copy.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/pins.h"
#include "dbpostgres/placeholders.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

using pg_native::result;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// Type OIDs, fixed by the server's catalog.
enum : uint32_t {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kTimeTz = 1266,
};

using detail::reusable;

template <class Number>
Number parsed(const char* text, int length) {
  Number v{};
  std::from_chars(text, text + length, v);
  return v;
}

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

// A failure of the server's parser or name lookup: SQLite reports these from its prepare.
bool compileFailure(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strncmp(state, "42", 2) == 0;
}

}  // namespace

TPostgreSQLResultSet::~TPostgreSQLResultSet() {
  TPostgreSQLResultSet::free();
}

Ref<TPostgreSQLResultSet> TPostgreSQLResultSet::Create(const Ref<TDBConnection>& db,
                                                       const Text& sql) {
  auto rs = std::make_shared<TPostgreSQLResultSet>();
  rs->Init(db, sql);
  rs->rec = TQueryRecord::Create();
  if (rs->pg_) rs->pg_->addQuery(rs);
  return rs;
}

int32_t TPostgreSQLResultSet::Init(const Ref<TDBConnection>& db, const Text& sql) {
  // The old connection's list does not own this result set, and its server statement
  // lives in the old session: both are let go before moving on.
  if (pg_ != nullptr && pg_ != db.get()) free();
  TQueryResultSet::Init(db, sql);
  pg_ = dynamic_cast<TDBPostgreSQL*>(db.get());
  return 0;
}

bool TPostgreSQLResultSet::dropResult() {
  valuesPending_ = false;
  const bool failed = finishStream();
  if (stmtHandle != nullptr) PQclear(result(stmtHandle));
  stmtHandle = nullptr;
  rows_ = 0;
  row_ = -1;
  haveLastId_ = false;
  return failed;
}

int32_t TPostgreSQLResultSet::free() {
  if (pg_) pg_->removeQuery(this);
  dropResult();
  if (!name_.empty() && pg_) pg_->releaseStatement(name_);
  name_.clear();
  prepared_ = false;
  exhausted_ = true;
  _isActive = 0;
  return 0;
}

int32_t TPostgreSQLResultSet::reset() {
  valuesPending_ = false;
  finishStream();
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  return 0;
}

int32_t TPostgreSQLResultSet::executeQuery(const Text& statement) {
  oneShot_ = true;
  const int32_t prepared = prepare(statement);
  oneShot_ = false;
  return prepared == 0 ? 0 : execute();
}

int32_t TPostgreSQLResultSet::prepare(const Text& stmtText) {
  if (!conn || conn->isOpen() == 0 || !pg_) return 0;
  if (pg_->refuseWhileStreaming(this, u"Error preparing statement")) return 0;
  index = SQL_BeforeFirstRow;
  clear();
  // The failure of a stream left early is the news: told before anything else runs.
  const bool drainFailed = finishStream();
  free();
  if (drainFailed) return 0;
  pg_->addQuery(std::static_pointer_cast<TPostgreSQLResultSet>(shared_from_this()));
  if (query.empty()) query = stmtText;

  static thread_local std::string text;
  const std::size_t n = detail::encodeUtf8Into(query.data(), query.size(), text);
  if (const pg_text::Flaw flaw = pg_text::flawOf(text.data(), n); flaw != pg_text::Flaw::None) {
    conn->setError(u"Error preparing statement",
                   flaw == pg_text::Flaw::Nul ? u"the text holds a NUL character"
                                              : u"the text is not valid UTF-8",
                   kStatement, pg_sqlstate::pack("22021"));
    free();
    return 0;
  }
  parameterCount_ = pg_placeholders::rewrite(std::string_view(text.data(), n), sql_, &names_);
  if (parameterCount_ < 0) {
    conn->setError(u"Error preparing statement",
                   u"the text mixes $n placeholders with ? or named ones", kStatement, 0);
    free();
    return 0;
  }
  runOnce_ = oneShot_ || (typedUse_ & kRunOnce) != 0;
  if ((typedUse_ & kOneStatement) != 0 && !pg_placeholders::oneStatement(sql_)) {
    conn->setError(u"Error preparing statement",
                   u"the text holds a second statement after the first; run several statements "
                   u"as a script",
                   kStatement, 0);
    free();
    return 0;
  }
  // One message instead of five for the commonest one-shot statement. Only a text the lexer
  // shows to be one statement qualifies: a plain query runs every statement it holds.
  plain_ = runOnce_ && parameterCount_ == 0 && pg_placeholders::singleStatement(sql_);
  if (!runOnce_) {
    // Behind a pooler the next transaction may find another server session: the unnamed
    // statement only checks the text, and each execute sends it again.
    std::string name = pg_->behindPooler() ? std::string() : pg_->nextStatementName();
    PGconn* c = pg_native::conn(pg_->databaseHandle());
    TPostgreSQLCanceller& canceller = pg_->canceller();
    TPostgreSQLCanceller::Exchange exchange(canceller);
    PGresult* r = canceller.last(c, PQsendPrepare(c, name.c_str(), sql_.c_str(), 0, nullptr));
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      pg_->recordFailure(r, u"Error preparing statement");
      PQclear(r);
      free();
      return 0;
    }
    PQclear(r);
    name_ = std::move(name);
  }
  // A new statement may have other columns: its first execution lays the record out.
  rec->clear();
  prepared_ = true;
  return 1;
}

// Null when position p is bound, else why its value cannot be sent (and state its SQLSTATE).
const char16_t* TPostgreSQLResultSet::bindPosition(int32_t p, const char*& state) {
  const std::size_t i = static_cast<std::size_t>(p);
  const TDBType* v = boundValues[i].get();
  paramFormats_[i] = 0;
  paramLengths_[i] = 0;
  paramValues_[i] = nullptr;
  if (v == nullptr || v->isNull() == 1) return nullptr;
  std::string& text = paramText_[i];
  switch (v->kind()) {
    case DBTYPE_DATE:
    case DBTYPE_DATETIME:
    case DBTYPE_TIME: {
      const pg_text::DateText written = pg_text::dateText(*v, text);
      if (written == pg_text::DateText::BelowZero) {
        state = "22008";
        return u"a date or time part is below zero";
      }
      if (written == pg_text::DateText::Written) break;
      [[fallthrough]];
    }
    case DBTYPE_STRING: {
      const Text& s = v->getString();
      const std::size_t n = detail::encodeUtf8Into(s.data(), s.size(), text);
      text.resize(n);
      // Refused rather than cut short at a NUL or sent as other characters.
      switch (pg_text::flawOf(text.data(), n)) {
        case pg_text::Flaw::None:
          break;
        case pg_text::Flaw::Nul:
          state = "22021";
          return u"a text value holds a NUL character";
        case pg_text::Flaw::NotUtf8:
          state = "22021";
          return u"a text value is not valid UTF-8";
      }
      break;
    }
    case DBTYPE_INT:
      pg_text::integerText(v->getInt(), text);
      break;
    case DBTYPE_LONG:
      pg_text::integerText(v->getLong(), text);
      break;
    case DBTYPE_DOUBLE:
      pg_text::realText(v->getDouble(), text);
      break;
    case DBTYPE_FLOAT:
      // Widened exactly, as the SQLite driver binds it.
      pg_text::realText(static_cast<double>(v->getFloat()), text);
      break;
    case DBTYPE_BLOB: {
      // Sent as bytes, read during the call from the value itself (execute holds it).
      static const char kEmpty[1] = {0};
      const void* bytes = v->getBlob();
      paramValues_[i] = bytes != nullptr ? static_cast<const char*>(bytes) : kEmpty;
      paramLengths_[i] = v->size() > 0 ? v->size() : 0;
      paramFormats_[i] = 1;
      return nullptr;
    }
    default:
      return nullptr;
  }
  paramValues_[i] = text.c_str();
  paramLengths_[i] = static_cast<int>(text.size());
  return nullptr;
}

int32_t TPostgreSQLResultSet::execute() {
  if (pg_ && pg_->refuseWhileStreaming(this, u"Error executing statement")) return 0;
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  if (dropResult()) {
    _isActive = 0;
    return 0;
  }
  if (!prepared_ || !pg_ || pg_->databaseHandle() == nullptr) {
    _isActive = 0;
    if (conn) conn->setError(u"No statement is prepared", Text(), kStatement, 0);
    return 0;
  }
  if (parameterCount_ != bindCount) {
    conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
    free();
    return 0;
  }
  const std::size_t n = static_cast<std::size_t>(parameterCount_);
  if (paramText_.size() < n) {
    paramText_.resize(n);
    paramValues_.resize(n);
    paramLengths_.resize(n);
    paramFormats_.resize(n);
  }
  for (int32_t p = 0; p < parameterCount_; ++p) {
    const char* state = nullptr;
    if (const char16_t* why = bindPosition(p, state)) {
      conn->setError(
          u"Failed to bind parameter (" + convertUTF8toISO8859(std::to_string(p).c_str()) + u")",
          why, kStatement, pg_sqlstate::pack(state));
      free();
      return 0;
    }
  }
  return run();
}

int TPostgreSQLResultSet::send(void* conn, bool extended) {
  PGconn* c = pg_native::conn(conn);
  if (plain_ && !extended) return PQsendQuery(c, sql_.c_str());
  if (name_.empty()) {
    return PQsendQueryParams(c, sql_.c_str(), parameterCount_, nullptr, paramValues_.data(),
                             paramLengths_.data(), paramFormats_.data(), 0);
  }
  return PQsendQueryPrepared(c, name_.c_str(), parameterCount_, paramValues_.data(),
                             paramLengths_.data(), paramFormats_.data(), 0);
}

int32_t TPostgreSQLResultSet::run() {
  PGconn* c = pg_native::conn(pg_->databaseHandle());
  TPostgreSQLCanceller& canceller = pg_->canceller();
  const auto next = [&canceller](PGconn* on) { return canceller.next(on); };
  // A pipeline carries only the extended protocol.
  const auto extended = [this](PGconn* on) { return send(on, true); };
  if (pg_->streamsRows()) {
    // The exchange lasts until the stream's end (finishStream), however many calls it takes.
    canceller.begin();
    if (pg_->pinsTravel()) {
      canceller.limitOnServer();
      return startStream(
          pg_pins::sendPinned(c, pg_->travellingPins(), extended, true, pipelined_, next));
    }
    if (send(c, false) == 0) return startStream(nullptr);
    // Refused only when no statement is under way, which the send rules out: then the
    // result simply comes whole, which reads the same.
    PQsetSingleRowMode(c);
    return startStream(canceller.next(c));
  }
  TPostgreSQLCanceller::Exchange exchange(canceller);
  if (pg_->pinsTravel()) {
    canceller.limitOnServer();
    PGresult* first =
        pg_pins::sendPinned(c, pg_->travellingPins(), extended, false, pipelined_, next);
    return finishPinned(accept(pg_pins::collect(c, first, next)));
  }
  return accept(canceller.last(c, send(c, false)));
}

int32_t TPostgreSQLResultSet::finishPinned(int32_t accepted) {
  if (pipelined_) {
    pipelined_ = false;
    pg_pins::finish(pg_native::conn(pg_->databaseHandle()));
  }
  return accepted;
}

int32_t TPostgreSQLResultSet::startStream(void* first) {
  if (first == nullptr) {
    finishPinned(0);
    pg_->canceller().end();
    pg_->recordFailure(nullptr, Text());
    _isActive = 0;
    return 0;
  }
  streaming_ = true;
  pg_->streamStarted(this);
  return accept(first);
}

// The first answer to an execution: the whole result, or a stream's first row.
int32_t TPostgreSQLResultSet::accept(void* answer) {
  PGresult* r = result(answer);
  ExecStatusType status = PQresultStatus(r);
  if (pg_copy::isCopy(status)) {
    // No statement can feed a COPY FROM STDIN or take the rows of a COPY TO STDOUT: it is
    // ended here, or the session would wait for copy data for ever.
    r = pg_copy::abandon(pg_native::conn(pg_->databaseHandle()), r);
    status = PQresultStatus(r);
  }
  if (status != PGRES_SINGLE_TUPLE && finishStream()) {
    PQclear(r);
    _isActive = 0;
    return 0;
  }
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY &&
      status != PGRES_SINGLE_TUPLE) {
    // What SQLite would have refused to compile reads the same through either driver.
    const bool compile = runOnce_ && r != nullptr && compileFailure(r);
    pg_->recordFailure(r, compile ? Text(u"Error preparing statement") : Text());
    PQclear(r);
    _isActive = 0;
    return 0;
  }
  if (status == PGRES_COMMAND_OK && pg_->rolledBackInstead(r, sql_)) {
    PQclear(r);
    _isActive = 0;
    return 0;
  }
  stmtHandle = r;
  if (status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE) {
    if (rec->isEmpty() == 1) initRecord();
    rows_ = PQntuples(r);
    const int32_t columns = PQnfields(r);
    if (static_cast<int32_t>(values.size()) != columns) resetValues(columns);
    columnTypes_.resize(static_cast<std::size_t>(columns));
    for (int32_t i = 0; i < columns; ++i)
      columnTypes_[static_cast<std::size_t>(i)] = PQftype(r, i);
    rec->_isEmptySet = rows_ == 0 ? 1 : 0;
  } else {
    rec->clear();
    resetValues(0);
    rec->setIsEmptySet();
    columnTypes_.clear();
  }
  exhausted_ = rows_ == 0;
  _isActive = 1;
  // A COMMIT or ROLLBACK written as SQL may have ended a failed transaction.
  if (!streaming_) pg_->releaseWaiting();
  return 1;
}

void TPostgreSQLResultSet::initRecord() {
  rec->clear();
  const PGresult* r = result(stmtHandle);
  const int n = PQnfields(r);
  if (n <= 0) return;
  rec->Init(n);
  for (int i = 0; i < n; ++i) {
    rec->setField(
        i, TQueryField::Create(convertUTF8toISO8859(PQfname(r, i)), dbTypeFromOid(PQftype(r, i))));
  }
}

int32_t TPostgreSQLResultSet::firstRow() {
  if (index == SQL_BeforeFirstRow) return nextRow();
  return 0;
}

void TPostgreSQLResultSet::fillColumn(int32_t i) {
  const PGresult* r = result(stmtHandle);
  Ref<TDBType>& slot = values[static_cast<std::size_t>(i)];
  const bool null = PQgetisnull(r, row_, i) == 1;
  if (static_cast<std::size_t>(i) < columnNull.size()) {
    columnNull[static_cast<std::size_t>(i)] = null ? 1 : 0;
  }
  if (null) {
    if (slot) slot->clear();
    return;
  }
  const char* text = PQgetvalue(r, row_, i);
  const int length = PQgetlength(r, row_, i);
  switch (columnTypes_[static_cast<std::size_t>(i)]) {
    case kInt2:
    case kInt4: {
      TDBInt* v = reusable<TDBInt>(slot);
      v->value = parsed<int32_t>(text, length);
      v->_isNull = 0;
      break;
    }
    case kBool: {
      TDBInt* v = reusable<TDBInt>(slot);
      v->value = length > 0 && text[0] == 't' ? 1 : 0;
      v->_isNull = 0;
      break;
    }
    case kInt8: {
      TDBLong* v = reusable<TDBLong>(slot);
      v->value = parsed<int64_t>(text, length);
      v->_isNull = 0;
      break;
    }
    case kOid: {
      TDBLong* v = reusable<TDBLong>(slot);
      v->value = static_cast<int64_t>(parsed<uint32_t>(text, length));
      v->_isNull = 0;
      break;
    }
    case kFloat4: {
      TDBFloat* v = reusable<TDBFloat>(slot);
      v->value = parsedReal<float>(text, length);
      v->_isNull = 0;
      break;
    }
    case kFloat8: {
      TDBDouble* v = reusable<TDBDouble>(slot);
      v->value = parsedReal<double>(text, length);
      v->_isNull = 0;
      break;
    }
    case kBytea: {
      pg_bytea::decode(text, length, bytes_);
      TDBBlob* v = reusable<TDBBlob>(slot);
      v->setBlob(bytes_.data(), static_cast<int32_t>(bytes_.size()), 1);
      break;
    }
    default: {
      TDBString* v = reusable<TDBString>(slot);
      detail::decodeUtf8(reinterpret_cast<const unsigned char*>(text),
                         static_cast<std::size_t>(length), true, v->value);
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
  const PGresult* r = result(stmtHandle);
  if (PQgetisnull(r, row_, column) == 1) {
    out.kind = TNativeValue::Null;
    return 1;
  }
  const char* text = PQgetvalue(r, row_, column);
  const int length = PQgetlength(r, row_, column);
  const auto slot = static_cast<std::size_t>(column);
  switch (columnTypes_[slot]) {
    case kInt2:
    case kInt4:
    case kInt8:
      out.kind = TNativeValue::Integer;
      out.integer = parsed<int64_t>(text, length);
      return 1;
    case kOid:
      out.kind = TNativeValue::Integer;
      out.integer = static_cast<int64_t>(parsed<uint32_t>(text, length));
      return 1;
    case kBool:
      out.kind = TNativeValue::Boolean;
      out.integer = length > 0 && text[0] == 't' ? 1 : 0;
      return 1;
    case kFloat4:
    case kFloat8:
      out.kind = TNativeValue::Real;
      out.real = parsedReal<double>(text, length);
      return 1;
    case kBytea: {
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
    default:
      out.kind = TNativeValue::Text;
      out.data = text;
      out.size = length > 0 ? static_cast<std::size_t>(length) : 0;
      return 1;
  }
}

int32_t TPostgreSQLResultSet::readNativeText(int32_t column, TNativeValue& out) {
  const int32_t got = readNative(column, out);
  if (got != 1 || (out.kind != TNativeValue::Integer && out.kind != TNativeValue::Real &&
                   out.kind != TNativeValue::Boolean)) {
    return got;
  }
  // The server's own text: a number as it wrote it, a boolean as t or f.
  const PGresult* r = result(stmtHandle);
  out.kind = TNativeValue::Text;
  out.data = PQgetvalue(r, row_, column);
  out.size = static_cast<std::size_t>(PQgetlength(r, row_, column));
  return 1;
}

int64_t TPostgreSQLResultSet::changedRows() {
  if (isActive() == 0 || stmtHandle == nullptr) return 0;
  const PGresult* r = result(stmtHandle);
  // The tag's count is the rows fetched for a SELECT: only a changing command's counts.
  const char* tag = PQcmdStatus(const_cast<PGresult*>(r));
  for (const char* verb : {"INSERT ", "UPDATE ", "DELETE ", "MERGE ", "COPY "}) {
    if (std::strncmp(tag, verb, std::strlen(verb)) == 0) {
      const char* count = PQcmdTuples(const_cast<PGresult*>(r));
      return parsed<int64_t>(count, static_cast<int>(std::strlen(count)));
    }
  }
  return 0;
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

bool TPostgreSQLResultSet::finishStream() {
  if (!streaming_) return false;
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

int32_t TPostgreSQLResultSet::parameterIndex(const Text& name) {
  if (!prepared_ || name.empty()) return -1;
  const std::string wanted = toUtf8(name);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

int64_t TPostgreSQLResultSet::lastInsertedId() {
  if (isActive() == 0 || !pg_ || pg_->isOpen() == 0) return 0;
  if (!haveLastId_ && pg_->refuseWhileStreaming(nullptr, u"Error reading the last inserted id")) {
    return 0;
  }
  if (!haveLastId_) {
    lastId_ = pg_->lastSequenceValue();
    haveLastId_ = true;
  }
  return lastId_;
}

int32_t TPostgreSQLResultSet::rowsAffected() {
  if (isActive() == 0 || stmtHandle == nullptr) return -1;
  const char* count = PQcmdTuples(result(stmtHandle));
  return parsed<int32_t>(count, static_cast<int>(std::strlen(count)));
}

int32_t TPostgreSQLResultSet::dbTypeFromOid(uint32_t oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kBool:
      return DBTYPE_INT;
    case kInt8:
    case kOid:
      return DBTYPE_LONG;
    case kFloat4:
      return DBTYPE_FLOAT;
    case kFloat8:
      return DBTYPE_DOUBLE;
    case kBytea:
      return DBTYPE_BLOB;
    case kDate:
      return DBTYPE_DATE;
    case kTime:
    case kTimeTz:
      return DBTYPE_TIME;
    case kTimestamp:
    case kTimestampTz:
      return DBTYPE_DATETIME;
    default:
      return DBTYPE_STRING;
  }
}

}  // namespace dbframe
