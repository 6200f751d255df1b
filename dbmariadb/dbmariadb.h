// The MariaDB/MySQL driver of dbframe: TDBMariaDB, TMariaDBDatabaseLoader and
// TMariaDBResultSet. Including this header registers the "MARIADB" and "MYSQL" loaders
// before main.
#pragma once

#include "database/database.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/loader.h"
#include "dbmariadb/resultset.h"

namespace dbframe::detail {

// Initialised before main in every program that includes this header; calling into the
// driver also keeps its registration code in a static link. Idempotent.
inline const int32_t mariadbDriverRegistered = RegisterMariaDBDriver();

}  // namespace dbframe::detail
