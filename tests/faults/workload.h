// The fault sweep's workload: one pass over every path of the SQLite driver through the
// public API, checking every answer as it goes, and the check of the file it leaves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults/expected_rows.h"

namespace dbframe::faults {

// How a run of the workload went.
struct WorkloadOutcome {
  Answers answers;
  int64_t failures = 0;                 // operations that answered failure and recorded it
  std::vector<std::string> violations;  // answers that broke a rule
};

// A fault planted in the workload's own view, to show that the checks catch it: a
// failure whose record is wiped, or a failed commit reported as a success.
enum class Plant { None, UnrecordedFailure, CommitSucceeded };

// The journal SQLite keeps: the rollback journal deleted at each commit (its default), the
// rollback journal truncated to nothing at each commit instead, or the write-ahead log.
enum class Journal { Rollback, Truncate, Wal };

// Runs the workload on a new database file at path with the given journal.
WorkloadOutcome runWorkload(const std::string& path, Journal journal, Plant plant = Plant::None);

// The violations in the file the workload left, opened anew: its integrity, and its rows
// and schema against what the workload's writes answered.
std::vector<std::string> checkFile(const std::string& path, const Answers& answers);

}  // namespace dbframe::faults
