// The "MARIADB" and "MYSQL" loaders and their one-time registration in the loader chain.
#include "dbmariadb/loader.h"

#include "dbmariadb/connection.h"

namespace dbframe {

// Enters one driver into the loader chain under two type names and turns a load request into
// TDBMariaDB::Create(). The name kept in _type is the only difference between the two loaders.
TMariaDBDatabaseLoader::TMariaDBDatabaseLoader(const Text& type) {
  _type = type;
}

Ref<TDBConnection> TMariaDBDatabaseLoader::LoadDatabase(const Text& dbname, const Text& host,
                                                        int32_t port, const Text& user,
                                                        const Text& password, const Text& server,
                                                        const Text& options) {
  return TDBMariaDB::Create(dbname, host, port, user, password, server, options);
}

int32_t RegisterMariaDBDriver() {
  // A function-local static runs its initialiser once, even when threads call at the same time, so
  // repeated calls cannot add a second pair of loaders.
  static const bool registered = [] {
    AddDatabaseLoader(std::make_shared<TMariaDBDatabaseLoader>(u"MARIADB"));
    AddDatabaseLoader(std::make_shared<TMariaDBDatabaseLoader>(u"MYSQL"));
    return true;
  }();
  (void)registered;
  return 0;
}

}  // namespace dbframe
