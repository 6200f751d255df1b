// Example: create a table and insert rows with bound parameters inside a transaction.
#include <cstdio>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

int main() {
  // [snippet:open]
  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", u"example-insert.db", u"", 0, u"", u"", u"", u"");
  if (!db || db->isOpen() == 0) {
    std::puts("cannot open example-insert.db");
    return 1;
  }
  // [end]

  db->executeQuery(u"DROP TABLE IF EXISTS person");
  db->executeQuery(u"CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT, height REAL)");

  // [snippet:insert]
  db->startTransaction();
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  insert->prepare(u"INSERT INTO person (name, height) VALUES (?, ?)");
  const Text names[] = {u"Ada", u"Grace", u"Edsger"};
  for (int i = 0; i < 3; ++i) {
    insert->setString(0, names[i]);  // positions are 0-based
    insert->setDouble(1, 1.60 + i * 0.1);
    if (insert->execute(u"") == 0) {
      std::printf("insert failed: %s\n", toUtf8(db->error()->toString()).c_str());
      db->rollback();
      return 1;
    }
  }
  db->commit();
  // [end]

  Ref<TDatabaseQuery> count = db->executeQuery(u"SELECT count(*) FROM person");
  if (count->nextRow() == 1) {
    std::printf("%lld rows\n", static_cast<long long>(count->rowRecord()->getLong(0)));
  }
  db->close();
  return 0;
}
