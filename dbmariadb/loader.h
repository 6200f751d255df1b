// The MariaDB driver's entries in the loader chain, and their registration.
#pragma once

#include <cstdint>

#include "database/connection.h"

namespace dbframe {

// Answers to its type name ("MARIADB", or "MYSQL": the same driver serves both servers)
// with a TDBMariaDB, open when the server accepted the session.
class TMariaDBDatabaseLoader : public TDatabaseLoader {
 public:
  explicit TMariaDBDatabaseLoader(const Text& type = u"MARIADB");
  // TDBMariaDB::Create with the seven settings; never none.
  Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                  const Text& user, const Text& password, const Text& server,
                                  const Text& options) override;
};

// Adds a "MARIADB" and a "MYSQL" TMariaDBDatabaseLoader to the loader chain; later calls do
// nothing. Including dbmariadb/dbmariadb.h calls it before main. Returns 0.
int32_t RegisterMariaDBDriver();

}  // namespace dbframe
