// insert_writer: creates tbl in test.db and inserts 20 rows two seconds apart, retrying
// each until it succeeds. Its debug log is off: it writes nothing.
#include "dbsqlite/dbsqlite.h"
#include "programs/platform.h"
#include "programs/writers.h"

int main() {
  using namespace dbframe;
  const Ref<TDBConnection> db = LoadDatabase(u"SQLITE", u"test.db", u"", 0, u"", u"", u"", u"");
  if (!db || db->isOpen() == 0) return 0;
  const programs::DebugLog log(false);
  programs::runInsertWriter(db, {programs::millisecondClock, programs::sleepMilliseconds,
                                 [&log](const Text& message) { log.write(message); }});
  return 0;
}
