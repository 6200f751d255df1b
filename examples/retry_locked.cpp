// Example: read an error, and retry a statement that meets a database locked by another
// connection until the lock is gone.
#include <chrono>
#include <cstdio>
#include <thread>

#include "dbsqlite/dbsqlite.h"

using namespace dbframe;

int main() {
  Ref<TDBConnection> writer = LoadDatabase("SQLITE", "example-retry.db");
  Ref<TDBConnection> locker = LoadDatabase("SQLITE", "example-retry.db");
  if (!writer || writer->isOpen() == 0 || !locker || locker->isOpen() == 0) return 1;
  writer->executeQuery("CREATE TABLE IF NOT EXISTS log (line TEXT)");

  // [snippet:error]
  writer->executeQuery("INSERT INTO no_such_table VALUES (1)");
  if (writer->hasError() == 1) {
    Ref<TDatabaseError> e = writer->error();
    std::printf("kind %d, code %d: %s\n", e->errorType, e->errorValue, e->toUtf8().c_str());
  }
  // [end]

  locker->executeQuery("BEGIN EXCLUSIVE");  // another connection holds the file

  // [snippet:retry]
  int attempts = 0;
  for (;;) {
    ++attempts;
    writer->executeQuery("INSERT INTO log VALUES ('hello')");
    if (writer->hasError() == 0) break;
    // Without busy_timeout a locked database fails at once (code 5, SQLITE_BUSY), and
    // retryable() says that trying again may help. The caller decides when.
    if (writer->error()->retryable() == 0) return 1;
    if (attempts == 3) locker->executeQuery("COMMIT");  // the other side lets go
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("inserted after %d attempts\n", attempts);
  // [end]

  writer->close();
  locker->close();
  return 0;
}
