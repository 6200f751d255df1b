// The PostgreSQL result set: rewriting placeholders, preparing and running statements (the
// parameters are in parameters.cpp, reading rows in resultset_rows.cpp and
// resultset_binary.cpp).
#include "dbpostgres/resultset.h"

#include <charconv>
#include <cstring>
#include <string>

#include "database/blob.h"
#include "database/connection.h"
#include "database/detail/recycling_allocator.h"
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
#include "dbpostgres/numbers.h"
#include "dbpostgres/oids.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/pins.h"
#include "dbpostgres/placeholders.h"
#include "dbpostgres/sqlstate.h"

namespace dbframe {
namespace {

using pg_native::result;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

using namespace pg_oid;

using detail::reusable;

template <class Number>
Number parsed(const char* text, int length) {
  Number v{};
  std::from_chars(text, text + length, v);
  return v;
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
  if (rs->pg_) {
    rs->pg_->addQuery(rs);
    rs->listed_ = true;
  }
  return rs;
}

Ref<TPostgreSQLResultSet> TPostgreSQLResultSet::CreateRecycled(TDBPostgreSQL& home,
                                                               const Ref<TDBConnection>& db) {
  std::unique_ptr<TPostgreSQLResultSet, TDBPostgreSQL::IdleResultSetDelete> idle =
      std::move(home.idle_);
  if (!idle) idle.reset(new TPostgreSQLResultSet());
  TPostgreSQLResultSet* rs = idle.get();
  // Should the control block not be made, the pointer goes to recycle, which deletes a
  // result set without a connection.
  // Its control block, made and dropped with every statement, from recycled memory too.
  Ref<TPostgreSQLResultSet> held(idle.release(), &TPostgreSQLResultSet::recycle,
                                 detail::RecyclingAllocator<TPostgreSQLResultSet>());
  rs->Init(db, Text());
  if (!rs->rec) rs->rec = TQueryRecord::Create();
  if (rs->pg_) {
    rs->pg_->addQuery(held);
    rs->listed_ = true;
  }
  return held;
}

void TPostgreSQLResultSet::recycle(TPostgreSQLResultSet* rs) {
  TDBPostgreSQL* home = rs->pg_;
  // Kept only by a connection that lives on without this result set's hold on it (so that
  // nothing the connection keeps keeps the connection), and keeps none yet.
  if (home == nullptr || home->idle_ || rs->conn.get() != home || rs->conn.use_count() < 2) {
    delete rs;
    return;
  }
  try {
    rs->retire();
  } catch (...) {
    // Out of memory while retiring: it goes as it would have without the recycling.
    delete rs;
    return;
  }
  home->idle_.reset(rs);
}

void TPostgreSQLResultSet::retire() {
  free();
  // The record stays for the next statement unless a caller still holds it; each field
  // lets its value go, as at the record's end.
  Ref<TQueryRecord> record = rec.use_count() == 1 ? std::move(rec) : nullptr;
  TQueryResultSet::free();
  if (record) {
    record->clear();
    record->fieldsMap.reset();
    record->_isEmptySet = 0;
    rec = std::move(record);
  }
  // A rare, huge statement's texts, and the room of large values bound to it or read from
  // it, are not kept for the statements after it.
  constexpr std::size_t kLongestKept = 4096;
  if (query.capacity() > kLongestKept || sql_.capacity() > kLongestKept) {
    Text().swap(query);
    std::string().swap(sql_);
  } else {
    query.clear();
    sql_.clear();
  }
  const auto trim = [](std::string& room) {
    if (room.capacity() > kLongestKept) std::string().swap(room);
  };
  for (std::string& text : paramText_)
    trim(text);
  for (std::string& bytes : decoded_)
    trim(bytes);
  trim(bytes_);
  _isActive = 0;
  index = SQL_BeforeFirstRow;
  bindCount = 0;
  typedUse_ = 0;
  parameterCount_ = 0;
  names_.clear();
  oneShot_ = false;
  runOnce_ = false;
  plain_ = false;
  pipelined_ = false;
  exhausted_ = true;
  lastId_ = 0;
  columnTypes_.clear();
  pg_ = nullptr;
  conn.reset();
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
  binary_ = false;
  rows_ = 0;
  row_ = -1;
  haveLastId_ = false;
  return failed;
}

int32_t TPostgreSQLResultSet::free() {
  if (pg_ && listed_) pg_->removeQuery(this);
  listed_ = false;
  release();
  return 0;
}

void TPostgreSQLResultSet::release() {
  forgetNativeBinds();
  paramTypes_.clear();
  binaryResults_ = false;
  typesKept_ = false;
  dropResult();
  if (!name_.empty() && pg_) pg_->releaseStatement(name_);
  name_.clear();
  prepared_ = false;
  exhausted_ = true;
  _isActive = 0;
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
  if (!startPrepare()) return 0;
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
  return compile(std::string_view(text.data(), n));
}

int32_t TPostgreSQLResultSet::prepareNative(std::string_view sql) {
  // Text the server could not take as it is goes the designed way, which refuses it with
  // the designed words: checked here in one pass, ASCII most of the time.
  const auto* bytes = reinterpret_cast<const unsigned char*>(sql.data());
  if (!pg_text::plainAscii(sql.data(), sql.size()) &&
      (!detail::validUtf8(bytes, sql.size()) ||
       std::memchr(sql.data(), 0, sql.size()) != nullptr)) {
    return kNativeDeclined;
  }
  if (!startPrepare()) return 0;
  query.clear();
  return compile(sql);
}

bool TPostgreSQLResultSet::startPrepare() {
  if (!conn || conn->isOpen() == 0 || !pg_) return false;
  if (pg_->refuseWhileStreaming(this, u"Error preparing statement")) return false;
  index = SQL_BeforeFirstRow;
  clear();
  // The failure of a stream left early is the news: told before anything else runs.
  const bool drainFailed = finishStream();
  // What the statement before left goes; the result set stays on (or goes back on) the
  // connection's list.
  release();
  if (drainFailed) return false;
  if (!listed_) {
    pg_->addQuery(std::static_pointer_cast<TPostgreSQLResultSet>(shared_from_this()));
    listed_ = true;
  }
  return true;
}

int32_t TPostgreSQLResultSet::compile(std::string_view text) {
  const pg_placeholders::Shape shape = pg_placeholders::analyse(text, sql_, &names_);
  parameterCount_ = shape.parameters;
  if (parameterCount_ < 0) {
    conn->setError(u"Error preparing statement",
                   u"the text mixes $n placeholders with ? or named ones", kStatement, 0);
    free();
    return 0;
  }
  runOnce_ = oneShot_ || (typedUse_ & kRunOnce) != 0;
  if ((typedUse_ & kOneStatement) != 0 && shape.statements > 1) {
    conn->setError(u"Error preparing statement",
                   u"the text holds a second statement after the first; run several statements "
                   u"as a script",
                   kStatement, 0);
    free();
    return 0;
  }
  // One message instead of five for the commonest one-shot statement. Only a text the lexer
  // shows to be one statement qualifies: a plain query runs every statement it holds.
  plain_ = runOnce_ && !shape.placeholders && shape.statements == 1;
  if (!runOnce_) {
    // Behind a pooler the next transaction may find another server session: the unnamed
    // statement only checks the text, and each execute sends it again.
    std::string name = pg_->behindPooler() ? std::string() : pg_->nextStatementName();
    PGconn* c = pg_native::conn(pg_->databaseHandle());
    TPostgreSQLCanceller& canceller = pg_->canceller();
    TPostgreSQLCanceller::Exchange exchange(canceller);
    PGresult* r = nullptr;
    if (!name.empty() && parameterCount_ > 0 && PQenterPipelineMode(c) == 1) {
      // The parameters' types come back with the statement, in the same round trip: a value
      // whose type is known then goes in binary form, which the server reads as the same
      // value without either side writing or parsing its text.
      const auto next = [&canceller](PGconn* on) { return canceller.next(on); };
      const bool sent = PQsendPrepare(c, name.c_str(), sql_.c_str(), 0, nullptr) == 1 &&
                        PQsendDescribePrepared(c, name.c_str()) == 1 && PQpipelineSync(c) == 1;
      r = sent ? next(c) : nullptr;
      if (sent) PQclear(next(c));
      PGresult* described = sent ? next(c) : nullptr;
      if (PQresultStatus(described) == PGRES_COMMAND_OK &&
          PQnparams(described) == parameterCount_) {
        paramTypes_.resize(static_cast<std::size_t>(parameterCount_));
        for (int32_t p = 0; p < parameterCount_; ++p)
          paramTypes_[static_cast<std::size_t>(p)] = PQparamtype(described, p);
        binaryResults_ = readAlikeInBinary(described);
      }
      PQclear(described);
      pg_pins::finish(c);
    } else {
      r = canceller.last(c, PQsendPrepare(c, name.c_str(), sql_.c_str(), 0, nullptr));
    }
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
  // Positions bound natively need no value; every other one does.
  if (nativeCount_ == 0 ? parameterCount_ != bindCount : bindCount > parameterCount_) {
    conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
    free();
    return 0;
  }
  if (bindParameters() == 0) {
    free();
    return 0;
  }
  return run();
}

int TPostgreSQLResultSet::send(void* conn, bool extended) {
  PGconn* c = pg_native::conn(conn);
  if (plain_ && !extended) return PQsendQuery(c, sql_.c_str());
  if (name_.empty()) {
    return PQsendQueryParams(c, sql_.c_str(), parameterCount_, nullptr, paramValues_.data(),
                             paramLengths_.data(), paramFormats_.data(), resultFormat());
  }
  return PQsendQueryPrepared(c, name_.c_str(), parameterCount_, paramValues_.data(),
                             paramLengths_.data(), paramFormats_.data(), resultFormat());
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
    binary_ = PQbinaryTuples(r) == 1;
    const int32_t columns = PQnfields(r);
    if (static_cast<int32_t>(values.size()) != columns) resetValues(columns);
    // A named statement's columns keep their types from one execution to the next (the
    // server refuses to run it with others): read at the first.
    if (!typesKept_ || columnTypes_.size() != static_cast<std::size_t>(columns)) {
      columnTypes_.resize(static_cast<std::size_t>(columns));
      for (int32_t i = 0; i < columns; ++i)
        columnTypes_[static_cast<std::size_t>(i)] = PQftype(r, i);
      typesKept_ = !name_.empty();
    }
    rec->_isEmptySet = rows_ == 0 ? 1 : 0;
  } else {
    // A command without rows, as the one before it was, most of the time: nothing to undo.
    if (rec->isEmpty() == 0 || !rec->fields.empty()) rec->clear();
    if (!values.empty() || !columnNull.empty()) resetValues(0);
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

int64_t TPostgreSQLResultSet::executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                                            bool rowsWanted) {
  // Where the query would refuse the run itself, it does.
  if (!pg_ || !conn || conn->isOpen() == 0 || !prepared_) {
    return TQueryResultSet::executeNative(args, count, borrowed, rowsWanted);
  }
  for (int32_t p = 0; p < count; ++p) {
    if (TPostgreSQLResultSet::bindNative(p, args[p], borrowed) != 1) return kNativeFailed;
  }
  if (TPostgreSQLResultSet::execute() == 0) return kNativeFailed;
  // As a query's execute does once the result set has run.
  conn->resetError();
  // Rows wanted, the count is left to changedRows(), which a walk seldom asks.
  if (rowsWanted) return 0;
  const int64_t changed = changedRows();
  reset();
  return changed;
}

int32_t TPostgreSQLResultSet::stepNative() {
  if (_isActive == 0) return 0;
  const uint64_t before = conn ? conn->failuresRecorded() : 0;
  const int32_t at = index;
  if (at == SQL_AfterLastRow) return 0;
  if (TPostgreSQLResultSet::nextRow() == 1) return 1;
  // The end, as a query's nextRow ends a walk: only a failure records something.
  if (at != SQL_BeforeFirstRow) {
    index = SQL_AfterLastRow;
    reset();
  }
  return conn && conn->failuresRecorded() != before ? kNativeFailed : 0;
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
