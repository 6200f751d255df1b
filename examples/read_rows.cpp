// Example: read rows with typed getters, by position and by name, and a range-based for.
#include <cstdio>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

int main() {
  Ref<TDBConnection> db = LoadDatabase("SQLITE", ":memory:");
  if (!db || db->isOpen() == 0) return 1;
  db->executeQuery("CREATE TABLE city (name TEXT, people INTEGER, area REAL)");
  db->executeQuery("INSERT INTO city VALUES ('Zürich', 443037, 87.88), ('Bern', 146000, 51.62)");

  // [snippet:rows]
  Ref<TDatabaseQuery> q = db->executeQuery("SELECT name, people, area FROM city ORDER BY name");
  for (const Ref<TQueryRecord>& row : q->rows()) {
    // The same record object for every row, refreshed in place.
    const std::string name = row->getUtf8(0);
    const int64_t people = row->getLongByName("people");
    const double area = row->getDouble(2);
    std::printf("%s: %lld people on %.2f km2\n", name.c_str(), static_cast<long long>(people),
                area);
  }
  // The loop also ends when a step fails (a lock, a broken file): ask afterwards.
  if (db->hasError() == 1) {
    std::printf("reading stopped: %s\n", db->error()->toUtf8().c_str());
    return 1;
  }
  // [end]

  // [snippet:values]
  Ref<TDatabaseQuery> one = db->executeQuery("SELECT people FROM city WHERE name = 'Bern'");
  if (one->nextRow() == 1) {
    // value(i) answers none for a NULL column that no row has filled yet: check it.
    Ref<TDBType> v = one->value(0);  // integers read back as TDBLong
    if (v) std::printf("kind %d, value %lld\n", v->kind(), static_cast<long long>(v->getLong()));
  }
  // The getters read a NULL (here the maximum of no rows) as 0; isNull tells them apart.
  Ref<TDatabaseQuery> most = db->executeQuery("SELECT max(people) FROM city WHERE area > 1000");
  if (most->nextRow() == 1) {
    const long long largest = most->rowRecord()->getLong(0);
    if (most->isNull(0) == 1) {
      std::printf("largest: none\n");
    } else {
      std::printf("largest: %lld\n", largest);
    }
  }
  // [end]
  db->close();
  return 0;
}
