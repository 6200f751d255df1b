// The options that the SQLite driver understands in the connection's options setting,
// checked before any file is touched.
#pragma once

#include <cstdint>
#include <string>

#include "database/types.h"

namespace dbframe {

// The SQLite driver's reading of the options setting. Every member's default is the
// driver's behaviour without options: no busy wait, SQLite's own journal, synchronous and
// foreign-key settings, the file opened for reading and writing and created when missing,
// the name taken as a plain file name, up to 64 compiled statements kept for reuse, no
// limit on a statement's time.
struct TSQLiteOptions {
  // How the file is opened (mode=ro|rw|rwc).
  enum class Mode { ReadOnly, ReadWrite, ReadWriteCreate };

  int32_t busyTimeout = 0;   // busy_timeout=<ms>: how long a statement waits for a lock
  std::string journalMode;   // journal_mode=<delete|truncate|persist|memory|wal|off>
  std::string synchronous;   // synchronous=<off|normal|full|extra>
  int32_t foreignKeys = -1;  // foreign_keys=<on|off>: 1 or 0; -1 leaves SQLite's default
  Mode mode = Mode::ReadWriteCreate;
  int32_t uri = 0;              // uri=<on|off>: 1 reads the name as a SQLite "file:" URI
  int32_t statementCache = 64;  // statement_cache=<n>: compiled statements kept; 0 none
  // statement_timeout=<ms>: how long SQLite may work on one execution of a statement
  // (its steps together, the program's time between rows not counted); 0 no limit
  int32_t statementTimeout = 0;

  // Reads options into out: 1, or 0 with out unchanged and the reason, naming the key, in
  // *why (when not null) for a malformed setting, an unknown key or a bad value. Values
  // are compared without regard to letter case.
  static int32_t Parse(const Text& options, TSQLiteOptions& out, std::string* why = nullptr);
};

}  // namespace dbframe
