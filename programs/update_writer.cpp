// update_writer: updates row 1 of tbl in test2.db over and over for 40 seconds, writing
// every failed statement to standard output.
#include "dbsqlite/dbsqlite.h"
#include "programs/platform.h"
#include "programs/writers.h"

int main() {
  using namespace dbframe;
  const Ref<TDBConnection> db = LoadDatabase(u"SQLITE", u"test2.db", u"", 0, u"", u"", u"", u"");
  if (!db || db->isOpen() == 0) return 0;
  const programs::DebugLog log(true);
  programs::runUpdateWriter(db, {programs::millisecondClock, programs::sleepMilliseconds,
                                 [&log](const Text& message) { log.write(message); }});
  return 0;
}
