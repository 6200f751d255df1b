// Not part of the public API: the one place where the PostgreSQL driver meets libpq-fe.h.
// The public headers carry native handles as void*; these casts take them back.
#pragma once

#include <libpq-fe.h>

namespace dbframe::pg_native {

inline PGconn* conn(void* handle) {
  return static_cast<PGconn*>(handle);
}
inline PGresult* result(void* handle) {
  return static_cast<PGresult*>(handle);
}

}  // namespace dbframe::pg_native
