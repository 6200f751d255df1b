// Example: read an error, and retry a statement that meets a database locked by another
// connection until the lock is gone.
#include <chrono>
#include <cstdio>
#include <thread>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

int main() {
  const Text file = u"example-retry.db";
  Ref<TDBConnection> writer = LoadDatabase(u"SQLITE", file, u"", 0, u"", u"", u"", u"");
  Ref<TDBConnection> locker = LoadDatabase(u"SQLITE", file, u"", 0, u"", u"", u"", u"");
  if (!writer || writer->isOpen() == 0 || !locker || locker->isOpen() == 0) return 1;
  writer->executeQuery(u"CREATE TABLE IF NOT EXISTS log (line TEXT)");

  // [snippet:error]
  writer->executeQuery(u"INSERT INTO no_such_table VALUES (1)");
  if (writer->hasError() == 1) {
    Ref<TDatabaseError> e = writer->error();
    std::printf("kind %d, code %d: %s\n", e->errorType, e->errorValue,
                toUtf8(e->toString()).c_str());
  }
  // [end]

  locker->executeQuery(u"BEGIN EXCLUSIVE");  // another connection holds the file

  // [snippet:retry]
  int attempts = 0;
  for (;;) {
    ++attempts;
    writer->executeQuery(u"INSERT INTO log VALUES ('hello')");
    if (writer->hasError() == 0) break;
    // No busy handler is installed: a locked database fails at once, with SQLite's code
    // (5, SQLITE_BUSY) and message. The caller decides when to try again.
    if (writer->error()->errorValue != SQLITE_BUSY) return 1;
    if (attempts == 3) locker->executeQuery(u"COMMIT");  // the other side lets go
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("inserted after %d attempts\n", attempts);
  // [end]

  writer->close();
  locker->close();
  return 0;
}
