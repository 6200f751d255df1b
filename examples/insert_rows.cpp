// Example: create a table and insert rows with bound parameters inside a transaction.
#include <cstdio>
#include <string>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

int main() {
  // [snippet:open]
  std::string why;
  Ref<TDBConnection> db = Connect("sqlite:example-insert.db?busy_timeout=2000", &why);
  if (!db || db->isOpen() == 0) {
    std::printf("cannot open example-insert.db: %s\n", why.c_str());
    return 1;
  }
  // [end]

  db->executeScript(
      "DROP TABLE IF EXISTS person;"
      "CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT, height REAL)");

  // [snippet:insert]
  TDBTransaction tx(db);  // rolls back when left without commit()
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  insert->prepare("INSERT INTO person (name, height) VALUES (:name, :height)");
  const char* const names[] = {"Ada", "Grace", "Edsger"};
  for (int i = 0; i < 3; ++i) {
    insert->setUtf8ByName("name", names[i]);
    insert->setDoubleByName("height", 1.60 + i * 0.1);
    if (insert->execute("") == 0) {
      std::printf("insert failed: %s\n", db->error()->toUtf8().c_str());
      return 1;
    }
  }
  if (tx.commit() == 0) return 1;  // the failure is recorded on db
  // [end]

  // [snippet:guard]
  {
    TDBTransaction outer(db);
    db->executeQuery("UPDATE person SET height = height + 0.01");
    {
      TDBTransaction inner(db);  // a savepoint inside outer
      db->executeQuery("DELETE FROM person");
    }  // left without commit(): only the delete is undone
    if (outer.isActive() == 0 || db->hasError() == 1 || outer.commit() == 0) return 1;
  }
  // [end]

  Ref<TDatabaseQuery> count = db->executeQuery("SELECT count(*) FROM person");
  if (count->nextRow() == 1) {
    std::printf("%lld rows\n", static_cast<long long>(count->rowRecord()->getLong(0)));
  }
  db->close();
  return 0;
}
