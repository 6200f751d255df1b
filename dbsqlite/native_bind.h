// Not part of the public API: a typed value bound straight to a SQLite statement, inline
// where the run binds its arguments and where a position is bound one at a time.
#pragma once

#include "database/resultset.h"
#include "dbsqlite/sqlite_native.h"

namespace dbframe::sqlite_native {

// The bytes of a text or blob to bind: a null pointer would bind NULL, and empty text and
// an empty blob are values.
inline const char* bytesOf(const TNativeValue& value) {
  static const char kEmpty[1] = {0};
  return value.data != nullptr ? value.data : kEmpty;
}

// value bound to parameter param (1-based) of s; the bytes of a text or blob from copy when
// given (SQLite told how to keep them by keep), else the value's own, left in place.
[[gnu::always_inline]] inline int bindTo(sqlite3_stmt* s, int param, const TNativeValue& value,
                                         const char* copy = nullptr,
                                         sqlite3_destructor_type keep = SQLITE_STATIC) {
  switch (value.kind) {
    case TNativeValue::Null:
      return sqlite3_bind_null(s, param);
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      return sqlite3_bind_int64(s, param, value.integer);
    case TNativeValue::Real:
      return sqlite3_bind_double(s, param, value.real);
    case TNativeValue::Text:
      return sqlite3_bind_text64(s, param, copy != nullptr ? copy : bytesOf(value), value.size,
                                 keep, SQLITE_UTF8);
    case TNativeValue::Blob:
      return sqlite3_bind_blob64(s, param, copy != nullptr ? copy : bytesOf(value), value.size,
                                 keep);
  }
  return SQLITE_OK;
}

// Whether value's bytes must be copied before SQLite may keep them: a text or blob whose
// bytes may die before the statement's run has ended.
inline bool copiedBytes(const TNativeValue& value, bool borrowed) {
  return !borrowed && (value.kind == TNativeValue::Text || value.kind == TNativeValue::Blob);
}

}  // namespace dbframe::sqlite_native
