// The two write loops, driven only through the framework's public face.
#include "programs/writers.h"

#include <string>

namespace dbframe::programs {

int32_t elapsedMilliseconds(uint32_t start, uint32_t now) {
  // Unsigned subtraction wraps; reading the result as two's complement keeps a clock that
  // wrapped between start and now counting forward.
  const uint32_t diff = now - start;
  return diff <= 0x7FFFFFFFu ? static_cast<int32_t>(diff) : -static_cast<int32_t>(~diff) - 1;
}

void runUpdateWriter(const Ref<TDBConnection>& db, const Platform& platform) {
  const uint32_t start = platform.clock();
  do {
    db->executeQuery(u"UPDATE tbl SET name = 'Updated name' WHERE id = 1");
    if (db->hasError() == 1) platform.log(db->error()->toString());
    platform.sleep(20);
  } while (elapsedMilliseconds(start, platform.clock()) <= 40000);
  db->close();
}

void runInsertWriter(const Ref<TDBConnection>& db, const Platform& platform) {
  for (;;) {
    db->executeQuery(u"Create TABLE tbl (id integer primary key AUTOINCREMENT, name varchar(30))");
    if (db->hasError() == 0) break;
    // A second run finds the table made by the first: that is what the create is for,
    // and it goes unreported. Any other failure (a lock on a fresh file) is retried, or
    // every insert would meet a missing table for ever.
    const Text failure = db->error()->toString();
    db->executeQuery(u"SELECT 1 FROM tbl WHERE 0");
    if (db->hasError() == 0) break;
    platform.log(failure);
    platform.sleep(2000);
  }
  for (int i = 1; i <= 20; ++i) {
    const std::string digits = std::to_string(i);
    const Text sql =
        u"INSERT INTO tbl values (NULL, 'Name " + Text(digits.begin(), digits.end()) + u"')";
    for (;;) {
      db->executeQuery(sql);
      if (db->hasError() == 0) break;
      platform.log(db->error()->toString());
      platform.sleep(2000);
    }
    platform.sleep(2000);
  }
  db->close();
  platform.log(u"Done");
}

}  // namespace dbframe::programs
