// Binding a SQLite result set's parameters: the designed values by kind at each execution,
// and the typed interface's native values straight to the statement, text and blobs
// copied into buffers of their positions unless their bytes outlive the run.
#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>

#include "database/blob.h"
#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/value.h"
#include "dbsqlite/native_bind.h"
#include "dbsqlite/resultset.h"
#include "dbsqlite/sqlite_native.h"

namespace dbframe {
namespace {

using sqlite_native::bindTo;
using sqlite_native::copiedBytes;
using sqlite_native::stmt;

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

Text decimal(int32_t v) {
  const std::string digits = std::to_string(v);
  return Text(digits.begin(), digits.end());
}

}  // namespace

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
  for (int32_t p = nativeCount_ == n ? n : 0; p < n; ++p) {
    if (p < nativeSlots_ && nativeBound_[static_cast<std::size_t>(p)] == nativeRun_) continue;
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

int32_t TSQLiteResultSet::bindNative(int32_t position, const TNativeValue& value, bool borrowed) {
  // A position not sized yet (nor the statement's, nor any), a statement under way and
  // bytes to copy are seen to first.
  if (static_cast<uint32_t>(position) >= static_cast<uint32_t>(nativeSlots_) || needsReset_ ||
      copiedBytes(value, borrowed)) {
    return bindNativeElsewhere(position, value, borrowed);
  }
  // Marked first: a refusal frees the statement, which forgets every mark.
  markNative(position);
  const int rc = bindTo(stmt(stmtHandle), position + 1, value);
  if (rc != SQLITE_OK) return bindRecorded(position, rc);
  return 1;
}

int32_t TSQLiteResultSet::bindEach(const TNativeValue* args, int32_t count, bool borrowed) {
  for (int32_t p = 0; p < count; ++p) {
    if (bindNative(p, args[p], borrowed) != 1) return 0;
  }
  return 1;
}

int32_t TSQLiteResultSet::bindNativeElsewhere(int32_t position, const TNativeValue& value,
                                              bool borrowed) {
  // Without a statement, or outside its parameters, the designed binding takes it, and
  // the execution refuses it as the design does.
  if (stmtHandle == nullptr || position < 0 || position >= paramCount_) {
    return TQueryResultSet::bindNative(position, value, borrowed);
  }
  // SQLite binds only a statement that is not under way: a walk still on it ends here, as
  // at a rewind.
  if (needsReset_) reset();
  if (nativeSlots_ != paramCount_) {
    nativeBound_.assign(static_cast<std::size_t>(paramCount_), 0);
    nativeRun_ = 1;
    nativeSlots_ = paramCount_;
  }
  const char* bytes = nullptr;
  sqlite3_destructor_type keep = SQLITE_STATIC;
  if (copiedBytes(value, borrowed)) {
    if (value.size <= kOwnBindBuffer) {
      // Copied into this position's buffer, which stays until the position is bound
      // again: the statement may read it while its rows are walked. Sized for every
      // position at once: growing the buffers later would move the short texts that
      // others hold inside themselves.
      if (bindBuffers_.size() < static_cast<std::size_t>(paramCount_)) {
        bindBuffers_.resize(static_cast<std::size_t>(paramCount_));
      }
      std::string& buffer = bindBuffers_[static_cast<std::size_t>(position)];
      if (buffer.size() < value.size) buffer.resize(value.size);
      if (value.size > 0) std::memcpy(&buffer[0], value.data, value.size);
      bytes = buffer.data();
    } else {
      keep = SQLITE_TRANSIENT;
    }
  }
  markNative(position);
  const int rc = bindTo(stmt(stmtHandle), position + 1, value, bytes, keep);
  if (rc != SQLITE_OK) return bindRecorded(position, rc);
  return 1;
}

}  // namespace dbframe
