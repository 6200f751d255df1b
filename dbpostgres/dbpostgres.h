// The PostgreSQL driver of dbframe: TDBPostgreSQL, TPostgreSQLDatabaseLoader and
// TPostgreSQLResultSet. Including this header registers the "POSTGRESQL" loader before main.
#pragma once

#include "database/database.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/loader.h"
#include "dbpostgres/resultset.h"

namespace dbframe::detail {

// Initialised before main in every program that includes this header; calling into the
// driver also keeps its registration code in a static link. Idempotent.
inline const int32_t postgresDriverRegistered = RegisterPostgreSQLDriver();

}  // namespace dbframe::detail
