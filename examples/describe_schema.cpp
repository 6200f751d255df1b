// Example: list a database's tables and describe their columns.
#include <cstdio>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

// Creates a table in an in-memory database, then passes each name from getTables to getTableInfo
// and prints the result.
int main() {
  Ref<TDBConnection> db = LoadDatabase("SQLITE", ":memory:");
  if (!db || db->isOpen() == 0) return 1;
  // AUTOINCREMENT makes SQLite add its own sqlite_sequence table, so the loop below lists two
  // tables.
  db->executeQuery(
      "CREATE TABLE tbl (id integer primary key AUTOINCREMENT, name varchar(30) NOT NULL "
      "DEFAULT 'nobody')");

  // [snippet:schema]
  for (const Text& tableName : db->getTables()) {
    Ref<TDBTable> table = db->getTableInfo(tableName, 1);
    if (!table) continue;
    std::printf("table %s\n", toUtf8(table->name).c_str());
    for (const Ref<TDBColumn>& column : table->columns) {
      // The pointer is null for a column without a default, as id is.
      const std::string def = column->defaultValue ? column->defaultValue->getUtf8() : "";
      std::printf("  %s kind %d not-null %d default %s\n", toUtf8(column->name).c_str(),
                  column->dbType, column->nullable, def.c_str());
    }
    std::printf("%s", toUtf8(table->ddl).c_str());
  }
  // [end]
  db->close();
  return 0;
}
