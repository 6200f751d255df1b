// The SQLite result set: prepare, bind, the pre-fetched first row, reading values by
// storage class, and every failure recorded on the connection with SQLite's message.
#include "dbsqlite/resultset.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "database/blob.h"
#include "database/connection.h"
#include "database/detail/recycling_allocator.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/sql_text.h"
#include "dbsqlite/sqlite_native.h"
#include "dbsqlite/statement_cache.h"
#include "dbsqlite/statement_watch.h"

namespace dbframe {
namespace {

using sqlite_native::stmt;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// The statement text's buffer is kept for the next statement up to this size; a larger
// one (a rare, huge statement) is given back at once.
constexpr std::size_t kKeptSqlBuffer = 64 * 1024;

// The buffer a statement's text is encoded into for SQLite, lent to one compile at a time.
// SQLite compiles the text before prepare returns, so one buffer per thread serves every
// statement, except one prepared by a callback that SQLite runs during another compile on
// this thread (an authorizer writing through another connection): that one gets a buffer
// of its own, and the text being compiled stays as it is.
class SqlBuffer {
 public:
  SqlBuffer() : lent_(thread()), mine_(!lent_.busy) { lent_.busy = true; }
  ~SqlBuffer() {
    if (!mine_) return;
    if (lent_.text.capacity() > kKeptSqlBuffer) std::string().swap(lent_.text);
    lent_.busy = false;
  }
  SqlBuffer(const SqlBuffer&) = delete;
  SqlBuffer& operator=(const SqlBuffer&) = delete;

  std::string& text() { return mine_ ? lent_.text : own_; }

 private:
  struct Lent {
    std::string text;
    bool busy = false;
  };
  static Lent& thread() {
    static thread_local Lent lent;
    return lent;
  }

  Lent& lent_;
  const bool mine_;
  std::string own_;
};

// A longer text is compiled every time rather than kept with its statement: a cache full
// of such texts would hold megabytes for statements that seldom run twice.
constexpr std::size_t kLongestCachedText = 16 * 1024;

// The kept rows of a write (one slot a value) keep their room for the next execution up
// to this many slots; the room of a larger answer (a DELETE ... RETURNING of millions of
// rows) is given back once its rows are let go.
constexpr std::size_t kKeptRowSlots = 4096;

// Empties the kept rows and their NULL marks and gives their room back. Kept apart from
// the paths that let go of a few rows, or of none, as nearly every statement does.
[[gnu::noinline]] void giveBack(std::vector<Ref<TDBType>>& rows, std::vector<int8_t>& nulls) {
  std::vector<Ref<TDBType>>().swap(rows);
  std::vector<int8_t>().swap(nulls);
}

// A result set kept idle by its connection keeps the buffers of this many bound positions
// at most; a statement with more parameters seldom follows another.
constexpr std::size_t kIdleBindPositions = 64;

Text decimal(int32_t v) {
  const std::string digits = std::to_string(v);
  return Text(digits.begin(), digits.end());
}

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

// Whether [p, end) holds no statement, as what follows a statement's last semicolon in
// most texts.
bool onlyBlanks(const char* p, const char* end) {
  return sql_text::skipBlanks(p, end, true) == end;
}

constexpr const char16_t* kSecondStatement =
    u"the text holds a second statement after the first; run several statements as a script";

}  // namespace

int64_t dbColumnInt64(void* statement, int32_t column, int64_t* out) {
  *out = sqlite3_column_int64(stmt(statement), column);
  return *out;
}

int64_t dbLastInsertRowid(void* db, int64_t* out) {
  *out = sqlite3_last_insert_rowid(sqlite_native::db(db));
  return *out;
}

// Every step goes through here, so that a cancel() or the statement's time limit can stop
// it, and only it.
inline int TSQLiteResultSet::step(bool first) {
  return sqlite_->_watch->step(stmtHandle, first);
}

inline void TSQLiteResultSet::askError() {
  if (!exactSqlite_ || !sqlite_->_lastError) conn->error();
}

TSQLiteResultSet::~TSQLiteResultSet() {
  TSQLiteResultSet::free();
}

Ref<TSQLiteResultSet> TSQLiteResultSet::Create(const Ref<TDBConnection>& db, const Text& sql) {
  // executeQuery makes one for every statement: its memory is recycled.
  auto rs =
      std::allocate_shared<TSQLiteResultSet>(detail::RecyclingAllocator<TSQLiteResultSet>(), Key());
  rs->Init(db, sql);
  rs->rec = TQueryRecord::Create();
  if (rs->sqlite_) rs->sqlite_->addQuery(rs);
  return rs;
}

Ref<TSQLiteResultSet> TSQLiteResultSet::CreateRecycled(TDBSQLite& home,
                                                       const Ref<TDBConnection>& db) {
  std::unique_ptr<TSQLiteResultSet, TDBSQLite::IdleResultSetDelete> idle =
      std::move(home._idleResultSet);
  if (!idle) {
    // From the memory recycled for result sets, as Create's: a connection's first one
    // often takes the block its predecessor's gave back.
    detail::RecyclingAllocator<TSQLiteResultSet> memory;
    TSQLiteResultSet* fresh = memory.allocate(1);
    idle.reset(new (fresh) TSQLiteResultSet(Key()));
  }
  TSQLiteResultSet* rs = idle.get();
  // Should the control block not be made, the pointer goes to recycle, which deletes a
  // result set without a connection.
  Ref<TSQLiteResultSet> held(idle.release(), &TSQLiteResultSet::recycle,
                             detail::RecyclingAllocator<TSQLiteResultSet>());
  rs->Init(db, Text());
  if (!rs->rec) rs->rec = TQueryRecord::Create();
  if (rs->sqlite_) rs->sqlite_->addQuery(held);
  return held;
}

void TSQLiteResultSet::recycle(TSQLiteResultSet* rs) {
  TDBSQLite* home = rs->sqlite_;
  // Kept only by a connection that lives on without this result set's hold on it (so
  // that nothing the connection keeps keeps the connection) and keeps none yet.
  if (home == nullptr || home->_idleResultSet || rs->conn.get() != home ||
      rs->conn.use_count() < 2) {
    TDBSQLite::IdleResultSetDelete()(rs);
    return;
  }
  rs->retire();
  home->_idleResultSet.reset(rs);
}

void TDBSQLite::IdleResultSetDelete::operator()(TSQLiteResultSet* rs) const {
  rs->~TSQLiteResultSet();
  detail::RecyclingAllocator<TSQLiteResultSet>().deallocate(rs, 1);
}

void TSQLiteResultSet::retire() {
  // In the order of destruction: the statement first, then the values, cleared for
  // whoever still holds them, then the record, unless a caller still holds it.
  TSQLiteResultSet::free();
  Ref<TQueryRecord> record = rec.use_count() == 1 ? std::move(rec) : nullptr;
  TQueryResultSet::free();
  if (record) {
    // Each field lets its value go, as at the record's end; then it is as Create makes it.
    record->clear();
    record->fieldsMap.reset();
    record->_isEmptySet = 0;
    rec = std::move(record);
  }
  // A rare, huge statement's text is not kept for the statements after it.
  if (query.capacity() > kLongestCachedText) {
    Text().swap(query);
  } else {
    query.clear();
  }
  _isActive = 0;
  index = SQL_BeforeFirstRow;
  bindCount = 0;
  initialFetch = 1;
  fakeFirstRowFetch = 0;
  exhausted_ = false;
  stepFailed_ = false;
  layoutReprepares_ = 0;
  stmtReprepares_ = 0;
  stepReprepares_ = -1;
  changesSchema_ = false;
  stmtKey_.clear();
  stmtHash_ = 0;
  stmtGeneration_ = 0;
  if (bindBuffers_.capacity() > kIdleBindPositions) {
    std::vector<std::string>().swap(bindBuffers_);
  } else {
    bindBuffers_.clear();
  }
  sqlite_ = nullptr;
  exactSqlite_ = false;
  conn.reset();
}

int32_t TSQLiteResultSet::Init(const Ref<TDBConnection>& db, const Text& sql) {
  // The old connection's list does not own this result set: leave it before moving on.
  if (sqlite_ != nullptr && sqlite_ != db.get()) free();
  TQueryResultSet::Init(db, sql);
  // The exact type is the usual case and much cheaper to confirm than a dynamic_cast.
  TDBConnection* c = db.get();
  exactSqlite_ = c != nullptr && typeid(*c) == typeid(TDBSQLite);
  sqlite_ = exactSqlite_ ? static_cast<TDBSQLite*>(c) : dynamic_cast<TDBSQLite*>(c);
  return 0;
}

void* TSQLiteResultSet::dbHandle() const {
  return sqlite_ ? sqlite_->databaseHandle() : nullptr;
}

Text TSQLiteResultSet::sqliteMessage() const {
  return convertUTF8toISO8859(sqlite3_errmsg(sqlite_native::db(dbHandle())));
}

int32_t TSQLiteResultSet::executeQuery(const Text& statement) {
  if (prepare(statement) == 0) return 0;
  return execute();
}

bool TSQLiteResultSet::isUnsettledWrite() const {
  // Only a statement stepped since its last rewind can report anything new: a failed
  // step was recorded when it failed, and rewound at once.
  return needsReset_ && stmtHandle != nullptr && sqlite3_stmt_readonly(stmt(stmtHandle)) == 0;
}

void TSQLiteResultSet::recordSettling(bool write, int rc) {
  if (write && rc != SQLITE_OK && conn) conn->setError(sqliteMessage(), Text(), kStatement, rc);
}

int TSQLiteResultSet::releaseStatement() {
  sqlite3_stmt* s = stmt(stmtHandle);
  stmtHandle = nullptr;
  if (stmtKey_.empty() || !sqlite_ || sqlite_->isOpen() == 0) return sqlite3_finalize(s);
  // Rewound with its bindings cleared, it holds nothing of this result set (no value,
  // none of its buffers) and reports what finalising it would have reported.
  const int rc = sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  sqlite_->keepStatement(s, std::move(stmtKey_), stmtHash_, stmtGeneration_, changesSchema_);
  stmtKey_.clear();
  return rc;
}

int32_t TSQLiteResultSet::free() {
  if (sqlite_) sqlite_->removeQuery(this);
  if (stmtHandle != nullptr) {
    const bool write = isUnsettledWrite();
    recordSettling(write, releaseStatement());
  }
  dropKeptRows();
  forgetStatement();
  return 0;
}

void TSQLiteResultSet::forgetStatement() {
  prepared_ = false;
  needsReset_ = false;
  writesRows_ = false;
  walkCut_ = false;
  valuesPending_ = false;
  forgetNativeBinds();
  // Without its statement the result set has no rows to hand out, and its connection
  // may be gone: nothing may reach SQLite through it until it is prepared again.
  _isActive = 0;
}

int32_t TSQLiteResultSet::reset() {
  initialFetch = 1;
  index = SQL_BeforeFirstRow;
  walkCut_ = false;
  // A rewound statement ends its walk until it is executed again: stepping it anew would
  // hand out its first row twice more and run a write statement (INSERT ... RETURNING)
  // a second time.
  fakeFirstRowFetch = 0;
  exhausted_ = true;
  valuesPending_ = false;
  dropKeptRows();
  if (stmtHandle != nullptr) {
    const bool write = isUnsettledWrite();
    recordSettling(write, sqlite3_reset(stmt(stmtHandle)));
  }
  needsReset_ = false;
  return 0;
}

void TSQLiteResultSet::transactionEnds() {
  // Run to its end and rewound by execute, such a write holds nothing open; its rows
  // are its own copies.
  if (writesRows_ && !needsReset_) return;
  const bool midWalk = _isActive == 1 && !exhausted_ && stmtHandle != nullptr;
  reset();
  walkCut_ = midWalk;
}

void TSQLiteResultSet::reportCutWalk() {
  // Told as a failed step is: a loop over the rows would otherwise end as if they were
  // all read.
  if (conn) {
    conn->setError(u"The transaction's end reset the statement",
                   u"its rows ended there; execute it again to read them", kStatement, 0);
  }
}

int32_t TSQLiteResultSet::cleanup() {
  index = SQL_BeforeFirstRow;
  initialFetch = 1;
  clear();
  free();
  return 0;
}

int32_t TSQLiteResultSet::prepare(const Text& stmtText) {
  if (!conn || conn->isOpen() == 0 || !sqlite_) return 0;
  if (stmtHandle == nullptr && keptRows_.empty() && (!listed_ || sqlite_->queries.isLast(this))) {
    // Nothing to free (a result set just made, or freed): what cleanup would do but
    // leave the list and enter it again in the same place.
    index = SQL_BeforeFirstRow;
    initialFetch = 1;
    clear();
    forgetStatement();
  } else {
    cleanup();
  }
  // As addQuery would, without taking a reference to itself for the call.
  if (conn.get() == sqlite_) sqlite_->listQuery(this);
  if (query.empty()) query = stmtText;

  SqlBuffer buffer;
  std::string& sql = buffer.text();
  const std::size_t n = detail::encodeUtf8Into(query.data(), query.size(), sql);
  sqlite3_stmt* s = nullptr;
  int rc = SQLITE_TOOBIG;
  bool secondStatement = false;
  if (n <= static_cast<std::size_t>(INT_MAX)) {
    const std::string_view text(sql.data(), n);
    const bool caching = sqlite_->cachesStatements();
    const bool cacheable = n <= kLongestCachedText && caching;
    changesSchema_ = false;
    if (cacheable) {
      stmtHash_ = TSQLiteStatementCache::hashOf(text);
      s = stmt(sqlite_->takeStatement(text, stmtHash_, stmtKey_, changesSchema_));
    }
    if (s != nullptr) {
      rc = SQLITE_OK;
      stmtGeneration_ = sqlite_->_schemaGeneration;
    } else {
      sqlite3* h = sqlite_native::db(dbHandle());
      // Given its terminating NUL, SQLite compiles the text where it lies instead of
      // copying it first. A text over SQLite's length limit goes without it, so that it
      // is refused as before ("statement too long").
      int length = static_cast<int>(n);
      if (n < static_cast<std::size_t>(INT_MAX) &&
          length <= sqlite3_limit(h, SQLITE_LIMIT_SQL_LENGTH, -1)) {
        if (n < sql.size()) sql[n] = '\0';
        ++length;
      }
      const char* tail = nullptr;
      rc = sqlite3_prepare_v2(h, sql.data(), length, &s, &tail);
      // A text holding more after its first statement runs only that one. It is never kept
      // (so that a statement taken from the cache holds all of its text), and the typed
      // interface refuses it.
      const bool more = rc == SQLITE_OK && tail != nullptr && !onlyBlanks(tail, sql.data() + n);
      if (more && (typedUse_ & kOneStatement) != 0) {
        sqlite3_finalize(s);
        s = nullptr;
        rc = SQLITE_ERROR;
        secondStatement = true;
      }
      if (rc == SQLITE_OK && s != nullptr && cacheable && !more) {
        // Nothing owns the new statement yet: out of memory here must not leak it (SQLite
        // would then refuse to close the file).
        try {
          stmtKey_.assign(text);
        } catch (...) {
          sqlite3_finalize(s);
          throw;
        }
        stmtGeneration_ = sqlite_->_schemaGeneration;
      }
      // The schema generation only tells kept statements apart: a connection that keeps
      // none need not follow it. A kept statement brings the answer along.
      changesSchema_ = s != nullptr && caching && TSQLiteStatementCache::mayOutdate(s, text);
    }
    if (s != nullptr && caching) {
      stmtReprepares_ = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
    }
  }
  stmtHandle = s;
  // SQLite compiles a statement again only from the same text: the count holds.
  paramCount_ = s != nullptr ? sqlite3_bind_parameter_count(s) : 0;
  if (rc != SQLITE_OK) {
    if (secondStatement) {
      conn->setError(u"Error preparing statement", kSecondStatement, kStatement, 0);
      free();
      return 0;
    }
    const Text message = n > static_cast<std::size_t>(INT_MAX)
                             ? convertUTF8toISO8859(sqlite3_errstr(rc))
                             : sqliteMessage();
    conn->setError(u"Error preparing statement", message, kStatement, rc);
    // A failed compile makes SQLite check whether its schema is still current, and read
    // it anew when not.
    schemaMayHaveChanged();
    free();
    return 0;
  }
  // A new statement may have other columns: its first step lays the record out afresh.
  rec->clear();
  prepared_ = true;
  needsReset_ = false;
  // SQLite commits such a statement only when it finishes: left on its first row, its
  // write would stay open, take in the plain statements run meanwhile, and could still
  // fail (a deferred foreign key, another connection's lock) with nobody told.
  writesRows_ = s != nullptr && sqlite3_column_count(s) > 0 && sqlite3_stmt_readonly(s) == 0;
  return 1;
}

int32_t TSQLiteResultSet::bindText(int param, const Text& text) {
  sqlite3_stmt* s = stmt(stmtHandle);
  if (3 * text.size() <= kOwnBindBuffer) {
    // Encoded into this position's own buffer, which stays untouched until the position
    // is bound again or the statement is finalised: SQLite may read it in place.
    std::string& buffer = bindBuffers_[static_cast<std::size_t>(param - 1)];
    const std::size_t n = detail::encodeUtf8Into(text.data(), text.size(), buffer);
    return sqlite3_bind_text64(s, param, buffer.data(), n, SQLITE_STATIC, SQLITE_UTF8);
  }
  std::string large;
  const std::size_t n = detail::encodeUtf8Into(text.data(), text.size(), large);
  return sqlite3_bind_text64(s, param, large.data(), n, SQLITE_TRANSIENT, SQLITE_UTF8);
}

int32_t TSQLiteResultSet::bindBlob(int param, const void* bytes, int32_t size) {
  sqlite3_stmt* s = stmt(stmtHandle);
  const int n = size > 0 ? size : 0;
  // SQLite reads a null pointer as SQL NULL; an empty blob that is not null must reach
  // the table as an empty blob.
  if (bytes == nullptr) return sqlite3_bind_zeroblob(s, param, 0);
  // SQLite must not read the value's own memory: the value may be cleared, rebound or
  // borrowed from memory that dies while the statement is still being stepped. A small
  // blob is copied into this position's buffer, a large one by SQLite.
  if (static_cast<std::size_t>(n) <= kOwnBindBuffer) {
    std::string& buffer = bindBuffers_[static_cast<std::size_t>(param - 1)];
    // Sized only to grow: the bytes bound are the first n, whatever follows them.
    if (buffer.size() < static_cast<std::size_t>(n)) buffer.resize(static_cast<std::size_t>(n));
    if (n > 0) std::memcpy(&buffer[0], bytes, static_cast<std::size_t>(n));
    return sqlite3_bind_blob(s, param, buffer.data(), n, SQLITE_STATIC);
  }
  return sqlite3_bind_blob(s, param, bytes, n, SQLITE_TRANSIENT);
}

int32_t TSQLiteResultSet::bindPosition(int32_t p) {
  sqlite3_stmt* s = stmt(stmtHandle);
  const int param = p + 1;
  const TDBType* v = boundValues[static_cast<std::size_t>(p)].get();
  if (v == nullptr) return sqlite3_bind_null(s, param);
  // The library's own kinds, known exactly, are read without a virtual call: nothing of
  // theirs that binding reads is overridden. Any other class (a caller's subclass, or
  // a kind whose type identity differs across a shared-library boundary) is read
  // through its virtual getters below.
  const TDBType& value = *v;
  const std::type_info& type = typeid(value);
  if (&type == &typeid(TDBLong)) {
    const auto& l = static_cast<const TDBLong&>(value);
    return l._isNull == 1 ? sqlite3_bind_null(s, param) : sqlite3_bind_int64(s, param, l.value);
  }
  if (&type == &typeid(TDBDouble)) {
    const auto& d = static_cast<const TDBDouble&>(value);
    return d._isNull == 1 ? sqlite3_bind_null(s, param) : sqlite3_bind_double(s, param, d.value);
  }
  if (&type == &typeid(TDBString) || &type == &typeid(TDBText)) {
    const auto& t = static_cast<const TDBString&>(value);
    return t._isNull == 1 ? sqlite3_bind_null(s, param) : bindText(param, t.value);
  }
  if (&type == &typeid(TDBBlob)) {
    const auto& b = static_cast<const TDBBlob&>(value);
    return b._isNull == 1 ? sqlite3_bind_null(s, param) : bindBlob(param, b.value, b._size);
  }
  if (v->isNull() == 1) return sqlite3_bind_null(s, param);
  switch (v->kind()) {
    case DBTYPE_STRING:
    case DBTYPE_DATE:
    case DBTYPE_DATETIME:
    case DBTYPE_TIME:
      return bindText(param, v->getString());
    case DBTYPE_INT:
      return sqlite3_bind_int(s, param, v->getInt());
    case DBTYPE_DOUBLE:
      return sqlite3_bind_double(s, param, v->getDouble());
    case DBTYPE_FLOAT:
      return sqlite3_bind_double(s, param, static_cast<double>(v->getFloat()));
    case DBTYPE_LONG:
      return sqlite3_bind_int64(s, param, v->getLong());
    case DBTYPE_BLOB:
      return bindBlob(param, v->getBlob(), v->size());
    default:
      return SQLITE_OK;
  }
}

int32_t TSQLiteResultSet::execute() {
  fakeFirstRowFetch = 0;
  // Every execution walks its rows from the start, whatever the previous one left.
  initialFetch = 1;
  index = SQL_BeforeFirstRow;
  exhausted_ = false;
  stepFailed_ = false;
  walkCut_ = false;
  valuesPending_ = false;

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

  int rc = SQLITE_OK;
  // A statement that never ran, or was rewound after a failure, needs no reset.
  if (needsReset_) {
    rc = sqlite3_reset(stmt(stmtHandle));
    needsReset_ = false;
    if (rc != SQLITE_OK) {
      conn->setError(u"Error resetting statement", sqliteMessage(), kStatement, rc);
      free();
      return 0;
    }
  }
  const int n = paramCount_;
  if (nativeCount_ > 0) {
    if (bindAroundNative(n) == 0) return 0;
  } else {
    if (n != bindCount) {
      conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
      free();
      return 0;
    }
    if (bindBuffers_.size() < static_cast<std::size_t>(n))
      bindBuffers_.resize(static_cast<std::size_t>(n));
    for (int32_t p = 0; p < n; ++p) {
      rc = bindPosition(p);
      if (rc != SQLITE_OK) return bindRecorded(p, rc);
    }
  }
  // Only a statement that writes can change rows; the count is asked for the typed
  // interface alone.
  changesBefore_ = -1;
  if (typedUse_ != 0 && sqlite3_stmt_readonly(stmt(stmtHandle)) == 0) {
    changesBefore_ = sqlite3_total_changes64(sqlite_native::db(dbHandle()));
  }

  if (writesRows_) {
    const int32_t ran = runToEnd();
    noteReprepare(-1);
    if (changesSchema_) schemaMayHaveChanged();
    return ran;
  }
  stepReprepares_ = -1;
  nextRow();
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

bool TSQLiteResultSet::layoutIsStale() {
  sqlite3_stmt* s = stmt(stmtHandle);
  // Only a step re-prepares: the count read here holds until the next one.
  stepReprepares_ = sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0);
  // The columns change only with a new compilation; the record is laid out for them.
  return stepReprepares_ != layoutReprepares_;
}

void TSQLiteResultSet::layOutForStep(bool firstStep) {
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
    initRecord();
    resetValues(rec->count());
  } else if (firstStep && layoutIsStale()) {
    initRecord();
    resetValues(rec->count());
  }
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
}

void TSQLiteResultSet::schemaMayHaveChanged() {
  if (sqlite_) ++sqlite_->_schemaGeneration;
}

void TSQLiteResultSet::noteReprepare(int known) {
  // SQLite compiles a statement again by itself when it finds the schema changed (by
  // another connection too), and has read the new schema then: statements kept from
  // before could compile differently now. This one was compiled just now.
  if (stmtHandle == nullptr || !sqlite_ || !sqlite_->cachesStatements()) return;
  const int n =
      known >= 0 ? known : sqlite3_stmt_status(stmt(stmtHandle), SQLITE_STMTSTATUS_REPREPARE, 0);
  if (n == stmtReprepares_) return;
  stmtReprepares_ = n;
  schemaMayHaveChanged();
  stmtGeneration_ = sqlite_->_schemaGeneration;
}

int32_t TSQLiteResultSet::runToEnd() {
  sqlite3_stmt* s = stmt(stmtHandle);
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
  const int settled = sqlite3_reset(s);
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

void TSQLiteResultSet::dropKeptRows() {
  nextKeptRow_ = 0;
  if (keptRows_.capacity() > kKeptRowSlots) {
    giveBack(keptRows_, keptNulls_);
    return;
  }
  keptRows_.clear();
  keptNulls_.clear();
}

int32_t TSQLiteResultSet::nextRow() {
  if (fakeFirstRowFetch == 1) {
    fakeFirstRowFetch = 0;
    return 1;
  }
  // Past the end, stepping again would run the statement anew (an INSERT twice).
  if (exhausted_ || stmtHandle == nullptr) {
    if (walkCut_) reportCutWalk();
    return 0;
  }
  if (writesRows_) return nextKeptRow();
  const bool firstStep = initialFetch == 1;
  if (firstStep) {
    fakeFirstRowFetch = 1;
    initialFetch = 0;
  }
  const int rc = step(firstStep);
  if (rc == SQLITE_ROW) {
    needsReset_ = true;
    // Asked here, so that the rows after the first cost no call.
    if (firstStep || rec->isEmpty() == 1) layOutForStep(firstStep);
    // Whether there are rows is each execution's own answer.
    if (firstStep) rec->_isEmptySet = 0;
    if ((typedUse_ & kDeferValues) != 0) {
      deferValues();
    } else if (!fillRow()) {
      stepFailed(SQLITE_NOMEM);
      return 0;
    }
    if (index < INT32_MAX) ++index;
    return 1;
  }
  valuesPending_ = false;
  if (rc == SQLITE_DONE) {
    layOutForStep(firstStep);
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
  return 0;
}

int32_t TSQLiteResultSet::bindRecorded(int32_t position, int rc) {
  // SQLite's message is complete only after the reset.
  sqlite3_reset(stmt(stmtHandle));
  conn->setError(u"Failed to bind parameter (" + decimal(position) + u")", sqliteMessage(),
                 kStatement, rc);
  free();
  return 0;
}

int32_t TSQLiteResultSet::bindAroundNative(int n) {
  if (bindBuffers_.size() < static_cast<std::size_t>(n))
    bindBuffers_.resize(static_cast<std::size_t>(n));
  for (int32_t p = 0; p < n; ++p) {
    if (static_cast<std::size_t>(p) < nativeBound_.size() && nativeBound_[p] != 0) continue;
    if (p >= bindCount) {
      conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
      free();
      return 0;
    }
    const int rc = bindPosition(p);
    if (rc != SQLITE_OK) return bindRecorded(p, rc);
  }
  if (bindCount > n) {
    conn->setError(u"Parameter count mismatch", Text(), kStatement, 0);
    free();
    return 0;
  }
  forgetNativeBinds();
  return 1;
}

void TSQLiteResultSet::forgetNativeBinds() {
  if (nativeCount_ == 0) return;
  std::fill(nativeBound_.begin(), nativeBound_.end(), 0);
  nativeCount_ = 0;
}

int32_t TSQLiteResultSet::bindNative(int32_t position, const TNativeValue& value, bool borrowed) {
  // Without a statement, or outside its parameters, the designed binding takes it, and
  // the execution refuses it as the design does.
  if (stmtHandle == nullptr || position < 0 || position >= paramCount_) {
    return TQueryResultSet::bindNative(position, value, borrowed);
  }
  // SQLite binds only a statement that is not under way: a walk still on it ends here, as
  // at a rewind.
  if (needsReset_) reset();
  sqlite3_stmt* s = stmt(stmtHandle);
  const int param = position + 1;
  const auto slot = static_cast<std::size_t>(position);
  static const char kEmpty[1] = {0};
  int rc = SQLITE_OK;
  switch (value.kind) {
    case TNativeValue::Null:
      rc = sqlite3_bind_null(s, param);
      break;
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      rc = sqlite3_bind_int64(s, param, value.integer);
      break;
    case TNativeValue::Real:
      rc = sqlite3_bind_double(s, param, value.real);
      break;
    case TNativeValue::Text:
    case TNativeValue::Blob: {
      // A null pointer would bind NULL; empty text and an empty blob are values.
      const char* bytes = value.data != nullptr ? value.data : kEmpty;
      sqlite3_destructor_type keep = SQLITE_STATIC;
      if (!borrowed) {
        if (value.size <= kOwnBindBuffer) {
          // Copied into this position's buffer, which stays until the position is bound
          // again: the statement may read it while its rows are walked. Sized for every
          // position at once: growing the buffers later would move the short texts that
          // others hold inside themselves.
          if (bindBuffers_.size() < static_cast<std::size_t>(paramCount_)) {
            bindBuffers_.resize(static_cast<std::size_t>(paramCount_));
          }
          std::string& buffer = bindBuffers_[slot];
          if (buffer.size() < value.size) buffer.resize(value.size);
          if (value.size > 0) std::memcpy(&buffer[0], bytes, value.size);
          bytes = buffer.data();
        } else {
          keep = SQLITE_TRANSIENT;
        }
      }
      rc = value.kind == TNativeValue::Text
               ? sqlite3_bind_text64(s, param, bytes, value.size, keep, SQLITE_UTF8)
               : sqlite3_bind_blob64(s, param, bytes, value.size, keep);
      break;
    }
  }
  if (rc != SQLITE_OK) return bindRecorded(position, rc);
  if (nativeBound_.size() < static_cast<std::size_t>(paramCount_)) {
    nativeBound_.resize(static_cast<std::size_t>(paramCount_), 0);
  }
  if (nativeBound_[slot] == 0) {
    nativeBound_[slot] = 1;
    ++nativeCount_;
  }
  return 1;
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

int32_t TSQLiteResultSet::readNative(int32_t column, TNativeValue& out) {
  if (_isActive != 1 || !onSteppedRow()) return TQueryResultSet::readNative(column, out);
  if (column < 0 || static_cast<std::size_t>(column) >= values.size()) return 0;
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
  if (out.data == nullptr && out.size > 0) {
    conn->setError(convertUTF8toISO8859(sqlite3_errstr(SQLITE_NOMEM)), Text(), kStatement,
                   SQLITE_NOMEM);
    return -1;
  }
  return 1;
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

int64_t TSQLiteResultSet::changedRows() {
  sqlite3* h = sqlite_native::db(dbHandle());
  if (_isActive != 1 || h == nullptr || changesBefore_ < 0) return 0;
  // A statement that changed no row leaves the total as it was, while sqlite3_changes
  // still answers the last change's count.
  return sqlite3_total_changes64(h) != changesBefore_ ? sqlite3_changes64(h) : 0;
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

int32_t TSQLiteResultSet::parameterIndex(const Text& name) {
  // SQLite reads the name only up to a NUL, which no parameter name holds: ":a" followed
  // by a NUL and more would otherwise be found as ":a".
  if (stmtHandle == nullptr || name.empty() || name.find(u'\0') != Text::npos) return -1;
  const std::string utf8 = toUtf8(name);
  return sqlite3_bind_parameter_index(stmt(stmtHandle), utf8.c_str()) - 1;
}

int64_t TSQLiteResultSet::lastInsertedId() {
  if (isActive() == 0 || dbHandle() == nullptr) return 0;
  int64_t id = 0;
  return dbLastInsertRowid(dbHandle(), &id);
}

int32_t TSQLiteResultSet::rowsAffected() {
  if (isActive() == 0 || dbHandle() == nullptr) return -1;
  return sqlite3_changes(sqlite_native::db(dbHandle()));
}

}  // namespace dbframe
