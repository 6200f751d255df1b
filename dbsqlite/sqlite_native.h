// Not part of the public API: the one place where the SQLite driver meets sqlite3.h. The
// public headers carry native handles as void*; these casts take them back.
#pragma once

#include <sqlite3.h>

namespace dbframe::sqlite_native {

inline sqlite3* db(void* handle) {
  return static_cast<sqlite3*>(handle);
}
inline sqlite3_stmt* stmt(void* handle) {
  return static_cast<sqlite3_stmt*>(handle);
}

}  // namespace dbframe::sqlite_native
