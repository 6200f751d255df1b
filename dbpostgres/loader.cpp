// The "POSTGRESQL" loader and its one-time registration in the loader chain.
#include "dbpostgres/loader.h"

#include "dbpostgres/connection.h"

namespace dbframe {

TPostgreSQLDatabaseLoader::TPostgreSQLDatabaseLoader() {
  // Assigned in the body because _type is inherited, and a constructor's initialiser list cannot
  // name a base class's member.
  _type = u"POSTGRESQL";
}

Ref<TDBConnection> TPostgreSQLDatabaseLoader::LoadDatabase(const Text& dbname, const Text& host,
                                                           int32_t port, const Text& user,
                                                           const Text& password, const Text& server,
                                                           const Text& options) {
  // Create ignores what open() returns, so a refused option or failed connect still yields an
  // object, carrying the recorded error.
  return TDBPostgreSQL::Create(dbname, host, port, user, password, server, options);
}

int32_t RegisterPostgreSQLDriver() {
  // A function-local static is initialised once, even when threads race here; if adding the loader
  // throws, the next call tries again.
  static const bool registered = [] {
    AddDatabaseLoader(std::make_shared<TPostgreSQLDatabaseLoader>());
    return true;
  }();
  (void)registered;
  return 0;
}

}  // namespace dbframe
