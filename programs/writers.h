// The write loops of update_writer and insert_writer, apart from main so that tests can
// drive them with a fake clock, sleep and log.
#pragma once

#include <cstdint>

#include "database/database.h"
#include "programs/platform.h"

namespace dbframe::programs {

// Runs "UPDATE tbl SET name = 'Updated name' WHERE id = 1" over and over, logging every
// failure, sleeping 20 ms after each pass, until more than 40000 ms (as a signed 32-bit
// clock difference, so a wrapping clock is harmless) have passed; then closes db.
void runUpdateWriter(const Ref<TDBConnection>& db, const Platform& platform);

// Creates tbl (repeating a failed create every two seconds until the table is there),
// then inserts 'Name 1' .. 'Name 20' two seconds apart, repeating a failed insert every
// two seconds until it succeeds; then closes db and logs "Done".
void runInsertWriter(const Ref<TDBConnection>& db, const Platform& platform);

// The milliseconds that passed from start to now, as a signed 32-bit difference.
int32_t elapsedMilliseconds(uint32_t start, uint32_t now);

}  // namespace dbframe::programs
