// Not part of the public API: the one place where the MariaDB driver meets mysql.h. The
// public headers carry native handles as void*; these casts take them back.
#pragma once

#include <mysql.h>

namespace dbframe::my_native {

inline MYSQL* conn(void* handle) {
  return static_cast<MYSQL*>(handle);
}
inline MYSQL_STMT* stmt(void* handle) {
  return static_cast<MYSQL_STMT*>(handle);
}

}  // namespace dbframe::my_native
