// What the fault workload writes, and which sets of rows a reader may find afterwards
// given what each of the workload's writes answered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/types.h"

namespace dbframe::faults {

// What one write of the workload answered: not tried, failed, or succeeded.
enum class Answer : int32_t { NotTried = -1, Failed = 0, Succeeded = 1 };

// The answers of the workload's writes, in the order it makes them.
struct Answers {
  Answer created = Answer::NotTried;  // CREATE TABLE t
  Answer batch1 = Answer::NotTried;   // rows 1 to 5, one transaction
  Answer update = Answer::NotTried;   // row 2 rewritten on its own
  Answer batch2 = Answer::NotTried;   // rows 6 to 8 under a guard, row 9 in a savepoint undone
  Answer index = Answer::NotTried;    // CREATE INDEX on t
  // A roll-back failed, so a transaction may still be open on the connection: what the
  // connection itself reads may then hold work that closing it will undo.
  bool inDoubt = false;
};

constexpr int64_t kFirstBatch1Row = 1;
constexpr int64_t kLastBatch1Row = 5;
constexpr int64_t kFirstBatch2Row = 6;
constexpr int64_t kLastBatch2Row = 8;
constexpr int64_t kUndoneRow = 9;  // inserted in a savepoint that is rolled back
constexpr int64_t kUpdatedRow = 2;

// The row's name text in version 0 (as inserted) or 1 (updated): several kilobytes with
// characters of one, two and three UTF-8 bytes, so that it lies on overflow pages.
Text nameOf(int64_t id, int version);
// The row's blob: several kilobytes with every byte value, zeros included.
std::string dataOf(int64_t id);
// The row's number in version 0 or 1.
int64_t numberOf(int64_t id, int version);

// The version whose values these are, or -1 when they match no version of row id.
int versionOf(int64_t id, const Text& name, const void* data, int32_t size, int64_t number);

// The violations in a whole set of rows (id to version) read when answers held. With
// afterClose, the set was read by a new connection once the workload's was closed.
std::vector<std::string> checkRowSet(const std::map<int64_t, int>& rows, const Answers& answers,
                                     bool afterClose);

}  // namespace dbframe::faults
