// Running a SQLite result set's statement and walking its rows: the pre-fetched first row,
// the rows a write keeps, the record laid out from the columns, and each row's values read
// by storage class, as value objects for the designed reads or natively for the typed ones.
#include <cassert>
#include <climits>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "database/blob.h"
#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/native_bind.h"
#include "dbsqlite/resultset.h"
#include "dbsqlite/sqlite_native.h"
#include "dbsqlite/statement_watch.h"

namespace dbframe {
namespace {

using sqlite_native::stmt;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// A slot's value object may be refilled in place only when nobody but the result set
// holds it; one that a caller or a record still shows must stay behind, cleared.
// The type identities are compared by address: the row loop made these objects itself,
// and one that differs only in identity (from another shared library) is replaced, which
// nobody can tell from a refill since nobody else holds it.
template <class Kind>
Kind* reusable(const Ref<TDBType>& slot) {
  if (!slot || slot.use_count() != 1) return nullptr;
  // Named first: clang warns of a call (*slot) evaluated inside typeid.
  const TDBType& value = *slot;
  return &typeid(value) == &typeid(Kind) ? static_cast<Kind*>(slot.get()) : nullptr;
}

// The value a slot shows from now on, when its old one could not be refilled: the old one
// is cleared for whoever still holds it. Kept out of the row loop, which seldom needs it.
void replaceValue(Ref<TDBType>& slot, Ref<TDBType> fresh) {
  if (slot) slot->clear();
  slot = std::move(fresh);
}

TDBString* freshString(Ref<TDBType>& slot) {
  auto fresh = std::make_shared<TDBString>();
  TDBString* str = fresh.get();
  replaceValue(slot, std::move(fresh));
  return str;
}

// The rows the statement just run on h changed itself, the connection's total changes
// having been before when it began: a statement that changed none leaves the total as it
// was, while sqlite3_changes still answers the last change's count.
int64_t changesSince(sqlite3* h, int64_t before) {
  return sqlite3_total_changes64(h) != before ? sqlite3_changes64(h) : 0;
}

// SQLite's value functions as the typed interface reads them.
void* columnValue(void* statement, int32_t column) {
  return sqlite3_column_value(stmt(statement), column);
}
sqlite3_value* asValue(void* v) {
  return static_cast<sqlite3_value*>(v);
}
int32_t valueType(void* v) {
  return sqlite3_value_type(asValue(v));
}
int64_t valueInteger(void* v) {
  return sqlite3_value_int64(asValue(v));
}
double valueReal(void* v) {
  return sqlite3_value_double(asValue(v));
}
const void* valueText(void* v) {
  return sqlite3_value_text(asValue(v));
}
const void* valueBlob(void* v) {
  return sqlite3_value_blob(asValue(v));
}
int32_t valueBytes(void* v) {
  return sqlite3_value_bytes(asValue(v));
}
constexpr TNativeColumns kColumns = {columnValue, valueType,   SQLITE_INTEGER, SQLITE_FLOAT,
                                     SQLITE_TEXT, SQLITE_BLOB, valueInteger,   valueReal,
                                     valueText,   valueBlob,   valueBytes};

// What stepRow answers for a failed step: the typed walk tells it from the end of the rows,
// the designed nextRow answers 0 for both.
template <bool kDeferRow>
constexpr int32_t kFailed = kDeferRow ? TQueryResultSet::kNativeFailed : 0;

}  // namespace

// Every step goes through here, so that a cancel() or the statement's time limit can stop
// it, and only it.
inline int TSQLiteResultSet::step(bool first) {
  return sqlite_->_watch->step(stmtHandle, first);
}

inline void TSQLiteResultSet::askError() {
  if (!exactSqlite_ || !sqlite_->_lastError) conn->error();
}

void TSQLiteResultSet::beginExecution() {
  fakeFirstRowFetch = 0;
  // Every execution walks its rows from the start, whatever the previous one left.
  initialFetch = 1;
  index = SQL_BeforeFirstRow;
  exhausted_ = false;
  stepFailed_ = false;
  walkCut_ = false;
}

[[gnu::always_inline]] inline bool TSQLiteResultSet::rewindForExecution() {
  // A statement that never ran, or was rewound after a failure, needs no reset.
  if (!needsReset_) return true;
  const int rc = sqlite3_reset(stmt(stmtHandle));
  needsReset_ = false;
  if (rc == SQLITE_OK) return true;
  conn->setError(u"Error resetting statement", sqliteMessage(), kStatement, rc);
  free();
  return false;
}

[[gnu::always_inline]] inline void TSQLiteResultSet::rewind() {
  initialFetch = 1;
  index = SQL_BeforeFirstRow;
  walkCut_ = false;
  // A rewound statement ends its walk until it is executed again: stepping it anew would
  // hand out its first row twice more and run a write statement (INSERT ... RETURNING)
  // a second time.
  fakeFirstRowFetch = 0;
  exhausted_ = true;
  // Values a typed walk left unmade stay so: none can be made now, as none could be made
  // once the flag were cleared, and the next typed walk need not clear them again.
  quickColumns_ = 0;
  dropKeptRows();
  if (stmtHandle != nullptr) {
    const bool write = isUnsettledWrite();
    recordSettling(write, sqlite3_reset(stmt(stmtHandle)));
  }
  needsReset_ = false;
}

int32_t TSQLiteResultSet::reset() {
  rewind();
  return 0;
}

template <bool kDeferRow>
[[gnu::always_inline]] inline int32_t TSQLiteResultSet::launch() {
  // Only a statement that writes can change rows; the count is asked for the typed
  // interface alone.
  if (typedUse_ != 0) {
    // The typed door runs only on a connection that is exactly a TDBSQLite: its handle.
    void* h = kDeferRow ? sqlite_->handle : dbHandle();
    changesBefore_ = readOnly_ ? -1 : sqlite3_total_changes64(sqlite_native::db(h));
  }

  if (writesRows_) {
    const int32_t ran = runToEnd();
    noteReprepare(-1);
    if (changesSchema_) schemaMayHaveChanged();
    return ran;
  }
  stepReprepares_ = -1;
  if constexpr (kDeferRow) {
    // stepRow's first step, whose checks beginExecution has settled.
    fakeFirstRowFetch = 1;
    initialFetch = 0;
    afterStep<true>(step(true), true);
  } else {
    nextRow();
  }
  noteReprepare(stepReprepares_);
  // Texts compiled before this statement ran may compile differently now, its own
  // included: SQLite may have compiled it again inside the step, before its own change.
  if (changesSchema_) schemaMayHaveChanged();
  // The connection's error() is asked here as ever (it makes the error object, unlinked,
  // on a connection that has none yet), but the outcome is this execution's own: an
  // error left over from an earlier operation does not turn a statement that ran into a
  // failure.
  askError();
  if (stepFailed_) {
    _isActive = 0;
    return 0;
  }
  _isActive = 1;
  return 1;
}

int32_t TSQLiteResultSet::execute() {
  beginExecution();
  if (stmtHandle == nullptr) {
    if (prepared_) {
      // The text held no statement (only a comment or a semicolon): nothing to step.
      rec->clear();
      resetValues(0);
      rec->setIsEmptySet();
      exhausted_ = true;
      if (conn) askError();
      _isActive = 1;
      return 1;
    }
    // Freed by a failure or a close: there is no statement to run.
    _isActive = 0;
    if (conn) {
      conn->setError(u"Statement is not prepared", u"prepare it again", kStatement, SQLITE_MISUSE);
    }
    return 0;
  }
  if (!rewindForExecution()) return 0;
  const int n = paramCount_;
  if (nativeCount_ != 0 || n != bindCount) {
    if (nativeCount_ > 0) {
      if (bindAroundNative(n) == 0) return 0;
    } else {
      conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
      free();
      return 0;
    }
  } else {
    if (bindBuffers_.size() < static_cast<std::size_t>(n))
      bindBuffers_.resize(static_cast<std::size_t>(n));
    for (int32_t p = 0; p < n; ++p) {
      const int rc = bindPosition(p);
      if (rc != SQLITE_OK) return bindRecorded(p, rc);
    }
  }
  return launch<false>();
}

int64_t TSQLiteResultSet::executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                                        bool rowsWanted) {
  // Where execute() would refuse the connection or run a write to its end, it runs itself.
  if (!exactSqlite_ || sqlite_->_isOpen == 0 || stmtHandle == nullptr || writesRows_) {
    return TQueryResultSet::executeNative(args, count, borrowed, rowsWanted);
  }
  if (count > 0) {
    // Every position at once, each as bindNative would bind it; they all count as bound,
    // unmarked. Anything else goes through bindNative itself, which also sizes the marks.
    if (count != paramCount_ || nativeSlots_ != paramCount_) {
      if (bindEach(args, count, borrowed) == 0) return kNativeFailed;
    } else {
      // As at the first bindNative of a walk still under way.
      if (needsReset_) rewind();
      sqlite3_stmt* s = stmt(stmtHandle);
      for (int32_t p = 0; p < count; ++p) {
        const TNativeValue& value = args[p];
        if (sqlite_native::copiedBytes(value, borrowed)) {
          if (bindNativeElsewhere(p, value, false) != 1) return kNativeFailed;
        } else if (const int rc = sqlite_native::bindTo(s, p + 1, value); rc != SQLITE_OK) {
          bindRecorded(p, rc);
          return kNativeFailed;
        }
      }
      nativeCount_ = count;
    }
  }
  // So it does where it would bind designed values or refuse the bindings (a negative
  // count of bound values too).
  if (nativeCount_ != paramCount_ ||
      static_cast<uint32_t>(bindCount) > static_cast<uint32_t>(paramCount_)) {
    return kNativeDeclined;
  }
  beginExecution();
  if (!rewindForExecution()) return kNativeFailed;
  forgetNativeBinds();
  if (launch<true>() == 0) return kNativeFailed;
  // As a query's execute does once the result set has run.
  if (sqlite_->_lastError) sqlite_->_lastError->reset();
  const int64_t changed = typedUse_ == 0 || changesBefore_ < 0
                              ? 0
                              : changesSince(sqlite_native::db(sqlite_->handle), changesBefore_);
  if (!rowsWanted) rewind();
  return changed;
}

int64_t TSQLiteResultSet::changedRows() {
  sqlite3* h = sqlite_native::db(dbHandle());
  if (_isActive != 1 || h == nullptr || typedUse_ == 0 || changesBefore_ < 0) return 0;
  return changesSince(h, changesBefore_);
}

int32_t TSQLiteResultSet::firstRow() {
  if (index == SQL_BeforeFirstRow) return nextRow();
  return 0;
}

// Kept inside nextRow, its one caller per row: a call of its own would save and restore
// the same registers a second time for every row.
[[gnu::always_inline]] inline bool TSQLiteResultSet::fillRow() {
  sqlite3_stmt* s = stmt(stmtHandle);
  Ref<TDBType>* const slots = values.data();
  const int32_t n = static_cast<int32_t>(values.size());
  int8_t* const nulls = columnNull.data();
  const int32_t flagged = static_cast<int32_t>(columnNull.size());
  for (int32_t i = 0; i < n; ++i) {
    // One call takes the statement's mutex; the value accessors below need none. The
    // storage class, the numbers, the byte count and the bytes are those the column
    // accessors answer.
    sqlite3_value* column = sqlite3_column_value(s, i);
    Ref<TDBType>& slot = slots[i];
    const int type = sqlite3_value_type(column);
    if (i < flagged) nulls[i] = type == SQLITE_NULL ? 1 : 0;
    switch (type) {
      case SQLITE_INTEGER: {
        const int64_t v = sqlite3_value_int64(column);
        if (TDBLong* l = reusable<TDBLong>(slot)) {
          l->value = v;
          l->_isNull = 0;
        } else {
          replaceValue(slot, TDBLong::Set(v));
        }
        break;
      }
      case SQLITE_FLOAT: {
        const double v = sqlite3_value_double(column);
        if (TDBDouble* d = reusable<TDBDouble>(slot)) {
          d->value = v;
          d->_isNull = 0;
        } else {
          replaceValue(slot, TDBDouble::Set(v));
        }
        break;
      }
      case SQLITE_BLOB: {
        const int bytes = sqlite3_value_bytes(column);
        const void* data = sqlite3_value_blob(column);
        // SQLite answers no bytes for a value it could not bring into memory.
        if (data == nullptr && bytes > 0) return false;
        if (TDBBlob* b = reusable<TDBBlob>(slot)) {
          b->refill(data, bytes);  // reuses its own copy's memory where it fits
        } else {
          replaceValue(slot, TDBBlob::Set(data, bytes, 1));
        }
        break;
      }
      case SQLITE_NULL:
        if (slot) slot->clear();
        break;
      default: {
        const int bytes = sqlite3_value_bytes(column);
        const unsigned char* text = sqlite3_value_text(column);
        if (text == nullptr && bytes > 0) return false;
        TDBString* str = reusable<TDBString>(slot);
        if (str == nullptr) str = freshString(slot);
        if (text != nullptr && bytes > 0) {
          detail::decodeUtf8(text, static_cast<std::size_t>(bytes), true, str->value);
        } else {
          str->value.clear();
        }
        str->_isNull = str->value.empty() ? 1 : 0;
        break;
      }
    }
  }
  return true;
}

[[gnu::always_inline]] inline bool TSQLiteResultSet::layoutIsStale() {
  sqlite3_stmt* s = stmt(stmtHandle);
  // Only a step re-prepares: the count read here holds until the next one.
  stepReprepares_ = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  // The columns change only with a new compilation; the record is laid out for them.
  return stepReprepares_ != layoutReprepares_;
}

[[gnu::always_inline]] inline void TSQLiteResultSet::layOut(bool firstStep) {
  // SQLite re-prepares a statement by itself after a schema change (another
  // connection's too); its columns may then differ from the record's.
  if (rec->isEmpty() == 1) {
    // A statement without columns (most writes) left nothing to lay out at its last
    // execution either: the record only reads as an empty set again, as initRecord's
    // clear would leave it.
    if (rec->fields.empty() && values.empty() && columnNull.empty() &&
        sqlite3_column_count(stmt(stmtHandle)) == 0) {
      rec->_isEmptySet = 1;
      return;
    }
    layOutAnew();
  } else if (firstStep && layoutIsStale()) {
    layOutAnew();
  }
}

void TSQLiteResultSet::layOutForStep(bool firstStep) {
  layOut(firstStep);
}

void TSQLiteResultSet::layOutAnew() {
  initRecord();
  resetValues(rec->count());
}

void TSQLiteResultSet::stepFailed(int rc) {
  // SQLite's message is complete only after the reset (a busy or locked database too).
  sqlite3_reset(stmt(stmtHandle));
  needsReset_ = false;
  // A statement that found the schema changed under it and could not be compiled again
  // fails so; the connection has read the new schema by then.
  if (rc == SQLITE_ERROR || rc == SQLITE_SCHEMA) schemaMayHaveChanged();
  if (conn) conn->setError(sqliteMessage(), Text(), kStatement, rc);
  stepFailed_ = true;
  exhausted_ = true;
  quickColumns_ = 0;
}

void TSQLiteResultSet::schemaMayHaveChanged() {
  if (sqlite_) ++sqlite_->_schemaGeneration;
}

[[gnu::always_inline]] inline void TSQLiteResultSet::noteReprepare(int known) {
  // SQLite compiles a statement again by itself when it finds the schema changed (by
  // another connection too), and has read the new schema then: statements kept from
  // before could compile differently now. This one was compiled just now.
  // A statement is prepared only on a TDBSQLite, and let go before its connection changes.
  if (stmtHandle == nullptr || !sqlite_->cachesStatements()) return;
  const int n =
      known >= 0 ? known : sqlite3_stmt_status(stmt(stmtHandle), SQLITE_STMTSTATUS_REPREPARE, 0);
  if (n == stmtReprepares_) return;
  stmtReprepares_ = n;
  schemaMayHaveChanged();
  stmtGeneration_ = sqlite_->_schemaGeneration;
}

int32_t TSQLiteResultSet::runToEnd() {
  dropKeptRows();
  bool firstStep = true;
  int rc = SQLITE_OK;
  while ((rc = step(firstStep)) == SQLITE_ROW) {
    needsReset_ = true;
    layOutForStep(firstStep);
    firstStep = false;
    if (!fillRow()) {
      rc = SQLITE_NOMEM;
      break;
    }
    // Each kept row owns its value objects; the slots are filled anew for the next.
    for (Ref<TDBType>& v : values)
      keptRows_.push_back(std::move(v));
    keptNulls_.insert(keptNulls_.end(), columnNull.begin(), columnNull.end());
  }
  if (rc != SQLITE_DONE) {
    dropKeptRows();
    stepFailed(rc);
    askError();
    _isActive = 0;
    return 0;
  }
  // The statement has finished and committed (in autocommit mode): rewinding now leaves
  // nothing of it open on the connection.
  const int settled = sqlite3_reset(stmt(stmtHandle));
  needsReset_ = false;
  if (settled != SQLITE_OK) {
    dropKeptRows();
    conn->setError(sqliteMessage(), Text(), kStatement, settled);
    stepFailed_ = true;
    exhausted_ = true;
    _isActive = 0;
    return 0;
  }
  askError();
  if (keptRows_.empty()) {
    layOutForStep(firstStep);
    rec->setIsEmptySet();
    exhausted_ = true;
  } else {
    rec->_isEmptySet = 0;
    handOutKeptRow(0);
    nextKeptRow_ = 1;
    index = 0;
    initialFetch = 0;
    fakeFirstRowFetch = 1;
  }
  _isActive = 1;
  return 1;
}

void TSQLiteResultSet::handOutKeptRow(std::size_t row) {
  const std::size_t n = values.size();
  for (std::size_t i = 0; i < n; ++i) {
    Ref<TDBType>& slot = values[i];
    Ref<TDBType>& kept = keptRows_[row * n + i];
    // As for a stepped row: the previous row's value is cleared for every holder, and a
    // NULL keeps the slot's object, cleared.
    if (slot && slot != kept) slot->clear();
    if (kept) slot = std::move(kept);
    if (i < columnNull.size() && row * n + i < keptNulls_.size())
      columnNull[i] = keptNulls_[row * n + i];
  }
}

[[gnu::noinline]] int32_t TSQLiteResultSet::nextKeptRow() {
  const std::size_t n = values.size();
  if (n == 0 || nextKeptRow_ * n >= keptRows_.size()) {
    dropKeptRows();
    exhausted_ = true;
    return 0;
  }
  handOutKeptRow(nextKeptRow_++);
  if (index < INT32_MAX) ++index;
  return 1;
}

// Compiled into each of its callers: a call of its own would save and restore the same
// registers a second time for every row.
template <bool kDeferRow>
[[gnu::always_inline]] inline int32_t TSQLiteResultSet::stepRow() {
  if (fakeFirstRowFetch == 1) {
    fakeFirstRowFetch = 0;
    return 1;
  }
  // Past the end, stepping again would run the statement anew (an INSERT twice).
  if (exhausted_ || stmtHandle == nullptr) {
    if (!walkCut_) return 0;
    reportCutWalk();
    return kFailed<kDeferRow>;
  }
  if (writesRows_) return nextKeptRow();
  const bool firstStep = initialFetch == 1;
  if (firstStep) {
    fakeFirstRowFetch = 1;
    initialFetch = 0;
  }
  return afterStep<kDeferRow>(step(firstStep), firstStep);
}

template <bool kDeferRow>
[[gnu::always_inline]] inline int32_t TSQLiteResultSet::afterStep(int rc, bool firstStep) {
  if (rc == SQLITE_ROW) {
    needsReset_ = true;
    // Asked here, so that the rows after the first cost no call; compiled into the typed
    // walk, which pays for the call at every execution of a lookup.
    if (firstStep || rec->isEmpty() == 1) {
      if constexpr (kDeferRow) {
        layOut(firstStep);
        // The quick reads stay with the statement's rows from here on; whatever moves the
        // walk elsewhere takes them back.
        nativeColumns_ = &kColumns;
        nativeStatement_ = stmtHandle;
        quickColumns_ = static_cast<uint32_t>(values.size());
      } else {
        layOutForStep(firstStep);
      }
    }
    // Whether there are rows is each execution's own answer.
    if (firstStep) rec->_isEmptySet = 0;
    if constexpr (kDeferRow) {
      deferValues();
    } else {
      // Made now, after a typed step may have left the row before without them.
      valuesPending_ = false;
      if (!fillRow()) {
        stepFailed(SQLITE_NOMEM);
        return kFailed<kDeferRow>;
      }
    }
    if (index < INT32_MAX) ++index;
    return 1;
  }
  // Off the statement's rows; values a typed step left unmade stay so, as none can be made.
  quickColumns_ = 0;
  if (rc == SQLITE_DONE) {
    layOut(firstStep);
    if (firstStep) rec->setIsEmptySet();
    fakeFirstRowFetch = 0;
    // Finished: SQLite has ended the statement's work and released what it held. The
    // rewind that makes it runnable again is left to the next execute, which most
    // statements never see.
    needsReset_ = true;
    exhausted_ = true;
    return 0;
  }
  stepFailed(rc);
  return kFailed<kDeferRow>;
}

int32_t TSQLiteResultSet::nextRow() {
  return stepRow<false>();
}

int32_t TSQLiteResultSet::stepNative() {
  // A query's nextRow over this result set, which reads its row index without a call: the
  // first row through firstRow, without the rewind at the end.
  if (_isActive == 0) return 0;
  const int32_t at = index;
  if (at == SQL_AfterLastRow) return 0;
  const int32_t stepped = stepRow<true>();
  return stepped == 1 || at == SQL_BeforeFirstRow ? stepped : endWalk(stepped);
}

int32_t TSQLiteResultSet::endWalk(int32_t stepped) {
  const uint64_t before = conn ? conn->failuresRecorded() : 0;
  index = SQL_AfterLastRow;
  reset();
  const bool recorded = conn && conn->failuresRecorded() != before;
  return stepped == kNativeFailed || recorded ? kNativeFailed : 0;
}

bool TSQLiteResultSet::onSteppedRow() const {
  return needsReset_ && !exhausted_ && !writesRows_ && stmtHandle != nullptr && index >= 0;
}

void TSQLiteResultSet::deferValues() {
  if (valuesPending_) return;
  // As a filled row would, the previous row's values read as cleared to whoever holds them.
  for (const Ref<TDBType>& v : values) {
    if (v) v->clear();
  }
  valuesPending_ = true;
}

void TSQLiteResultSet::fillPendingValues() {
  valuesPending_ = false;
  if (onSteppedRow() && !fillRow()) stepFailed(SQLITE_NOMEM);
}

[[gnu::always_inline]] inline int32_t TSQLiteResultSet::readColumn(int32_t column,
                                                                   TNativeValue& out) {
  sqlite3_value* v = sqlite3_column_value(stmt(stmtHandle), column);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      out.kind = TNativeValue::Integer;
      out.integer = sqlite3_value_int64(v);
      return 1;
    case SQLITE_FLOAT:
      out.kind = TNativeValue::Real;
      out.real = sqlite3_value_double(v);
      return 1;
    case SQLITE_NULL:
      out.kind = TNativeValue::Null;
      return 1;
    case SQLITE_BLOB:
      out.kind = TNativeValue::Blob;
      out.data = static_cast<const char*>(sqlite3_value_blob(v));
      break;
    default:
      out.kind = TNativeValue::Text;
      out.data = reinterpret_cast<const char*>(sqlite3_value_text(v));
      break;
  }
  const int bytes = sqlite3_value_bytes(v);
  out.size = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  // SQLite answers no bytes for a value it could not bring into memory.
  if (out.data == nullptr && out.size > 0) return valueNotInMemory();
  return 1;
}

int32_t TSQLiteResultSet::valueNotInMemory() {
  conn->setError(convertUTF8toISO8859(sqlite3_errstr(SQLITE_NOMEM)), Text(), kStatement,
                 SQLITE_NOMEM);
  return -1;
}

int32_t TSQLiteResultSet::readNative(int32_t column, TNativeValue& out) {
  // A negative column fails the test as a huge one.
  if (static_cast<uint32_t>(column) >= quickColumns_ || _isActive != 1 || index < 0) {
    return readNativeElsewhere(column, out);
  }
  assert(onSteppedRow() && column < static_cast<int32_t>(values.size()));
  return readColumn(column, out);
}

int32_t TSQLiteResultSet::readNativeElsewhere(int32_t column, TNativeValue& out) {
  if (_isActive != 1 || !onSteppedRow()) return TQueryResultSet::readNative(column, out);
  if (column < 0 || static_cast<std::size_t>(column) >= values.size()) return 0;
  return readColumn(column, out);
}

int32_t TSQLiteResultSet::readNativeText(int32_t column, TNativeValue& out) {
  if (_isActive != 1 || !onSteppedRow()) return TQueryResultSet::readNativeText(column, out);
  const int32_t got = readNative(column, out);
  if (got != 1 || (out.kind != TNativeValue::Integer && out.kind != TNativeValue::Real)) return got;
  // SQLite writes the number as text in place; the value keeps its storage class.
  sqlite3_value* v = sqlite3_column_value(stmt(stmtHandle), column);
  out.kind = TNativeValue::Text;
  out.data = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int bytes = sqlite3_value_bytes(v);
  out.size = bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
  if (out.data == nullptr) {
    conn->setError(convertUTF8toISO8859(sqlite3_errstr(SQLITE_NOMEM)), Text(), kStatement,
                   SQLITE_NOMEM);
    return -1;
  }
  return 1;
}

int32_t TSQLiteResultSet::initRecord() {
  rec->clear();
  sqlite3_stmt* s = stmt(stmtHandle);
  const int n = s != nullptr ? sqlite3_column_count(s) : 0;
  if (n <= 0) return 0;
  layoutReprepares_ = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  rec->Init(n);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s, i);
    const char* type = sqlite3_column_decltype(s, i);
    Text columnName = name != nullptr ? convertUTF8toISO8859(name) : Text();
    const Text typeName = type != nullptr ? convertUTF8toISO8859(type) : Text();
    const std::size_t dot = columnName.rfind(u'.');
    if (dot != Text::npos) columnName.erase(0, dot + 1);
    rec->setField(i, TQueryField::Create(columnName, dbTypeFromNative(typeName, 0, 0)));
  }
  return 0;
}

int32_t TSQLiteResultSet::dbTypeFromNative(const Text& name, int32_t, int32_t) {
  Text lower = name;
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  if (lower.compare(0, 7, u"numeric") == 0) return DBTYPE_DOUBLE;
  if (lower == u"integer" || lower == u"int") return DBTYPE_LONG;
  if (lower == u"double" || lower == u"float") return DBTYPE_DOUBLE;
  if (lower == u"blob") return DBTYPE_BLOB;
  return DBTYPE_STRING;
}
}  // namespace dbframe
