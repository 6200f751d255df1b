// The SQLite driver's entry in the loader chain, and its registration.
#pragma once

#include <cstdint>

#include "database/connection.h"

namespace dbframe {

// Answers to the type name "SQLITE" with a TDBSQLite, open when the file could be opened.
class TSQLiteDatabaseLoader : public TDatabaseLoader {
 public:
  TSQLiteDatabaseLoader();
  // TDBSQLite::Create with the seven settings; never none.
  Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                  const Text& user, const Text& password, const Text& server,
                                  const Text& options) override;
};

// Adds one TSQLiteDatabaseLoader to the loader chain; later calls do nothing. Including
// dbsqlite/dbsqlite.h calls it before main, so a program need not. Returns 0.
int32_t RegisterSQLiteDriver();

}  // namespace dbframe
