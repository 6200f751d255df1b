// The PostgreSQL driver's entry in the loader chain, and its registration.
#pragma once

#include <cstdint>

#include "database/connection.h"

namespace dbframe {

// Answers to the type name "POSTGRESQL" with a TDBPostgreSQL, open when the server accepted
// the session.
class TPostgreSQLDatabaseLoader : public TDatabaseLoader {
 public:
  TPostgreSQLDatabaseLoader();
  // TDBPostgreSQL::Create with the seven settings; never none.
  Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                  const Text& user, const Text& password, const Text& server,
                                  const Text& options) override;
};

// Adds one TPostgreSQLDatabaseLoader to the loader chain; later calls do nothing.
// Including dbpostgres/dbpostgres.h calls it before main. Returns 0.
int32_t RegisterPostgreSQLDriver();

}  // namespace dbframe
