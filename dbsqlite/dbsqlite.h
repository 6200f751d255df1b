// The SQLite driver of dbframe: TDBSQLite, TSQLiteDatabaseLoader, TSQLiteResultSet and
// the SQLITE_* codes. Including this header registers the "SQLITE" loader before main.
#pragma once

#include "database/database.h"
#include "dbsqlite/common.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/loader.h"
#include "dbsqlite/resultset.h"

namespace dbframe::detail {

// Initialised before main in every program that includes this header. Because it calls
// into the driver, the linker also keeps the registration code that a static library
// would otherwise drop. RegisterSQLiteDriver is idempotent, so one loader is added.
inline const int32_t sqliteDriverRegistered = RegisterSQLiteDriver();

}  // namespace dbframe::detail
