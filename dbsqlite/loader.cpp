// The "SQLITE" loader and its one-time registration in the loader chain.
#include "dbsqlite/loader.h"

#include "dbsqlite/connection.h"

namespace dbframe {

// Makes the driver reachable by type name: the constructor sets the name, registration puts one
// loader in the chain, and LoadDatabase hands its settings to TDBSQLite::Create.
TSQLiteDatabaseLoader::TSQLiteDatabaseLoader() {
  _type = u"SQLITE";
}

Ref<TDBConnection> TSQLiteDatabaseLoader::LoadDatabase(const Text& dbname, const Text& host,
                                                       int32_t port, const Text& user,
                                                       const Text& password, const Text& server,
                                                       const Text& options) {
  return TDBSQLite::Create(dbname, host, port, user, password, server, options);
}

int32_t RegisterSQLiteDriver() {
  // The lambda runs when this static is first initialised, and concurrent first callers wait for
  // it, so repeated calls add no second loader.
  static const bool registered = [] {
    AddDatabaseLoader(std::make_shared<TSQLiteDatabaseLoader>());
    return true;
  }();
  (void)registered;
  return 0;
}

}  // namespace dbframe
