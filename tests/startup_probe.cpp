// Asks the loader chain for "SQLITE" first thing in main, with no start-up call of its
// own: exit status 0 only when the driver was registered before main and opened the file.
#include <cstdio>

#include "dbsqlite/dbsqlite.h"

int main() {
  dbframe::Ref<dbframe::TDBConnection> db =
      dbframe::LoadDatabase(u"SQLITE", u":memory:", u"", 0, u"", u"", u"", u"");
  if (!db) {
    std::puts("no SQLITE loader registered before main");
    return 1;
  }
  if (db->isOpen() != 1) {
    std::puts("connection did not open");
    return 1;
  }
  db->close();
  return 0;
}
