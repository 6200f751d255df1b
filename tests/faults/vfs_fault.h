// File-system faults on demand: a VFS placed over SQLite's default one that fails the
// Nth read, write, sync, truncate, size or lock call of every file SQLite opens.
#pragma once

#include "faults/fault_plan.h"

namespace dbframe::faults {

// The calls of SQLite's files that can be made to fail, and what each failure answers.
enum class IoCall {
  Read,      // xRead: SQLITE_IOERR_READ
  Write,     // xWrite: SQLITE_IOERR_WRITE
  DiskFull,  // xWrite: SQLITE_FULL, as a full disk answers
  Sync,      // xSync: SQLITE_IOERR_FSYNC
  Truncate,  // xTruncate: SQLITE_IOERR_TRUNCATE
  Size,      // xFileSize: SQLITE_IOERR_FSTAT
  Lock,      // xLock and xShmLock: SQLITE_IOERR_LOCK
  Busy,      // xLock: SQLITE_BUSY, as when another process holds the lock
};

// The VFS shim. install() registers it as the default VFS over the one SQLite had, for
// the rest of the process; every file opened after it goes through the shim.
class VfsFault {
 public:
  // Registers the shim: false when SQLite refused it.
  static bool install();
  // Makes the calls of kind call fail as plan() says from now on; the others pass.
  static void target(IoCall call);
  // The plan for the targeted kind of call.
  static FaultPlan& plan();
};

}  // namespace dbframe::faults
