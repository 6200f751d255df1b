// The wrapped SQLite allocator: every allocation and reallocation asks the plan first.
#include "faults/malloc_fault.h"

#include <sqlite3.h>

namespace dbframe::faults {
namespace {

sqlite3_mem_methods original{};
FaultPlan allocations;

void* faultyMalloc(int n) {
  return allocations.failNow() ? nullptr : original.xMalloc(n);
}

void* faultyRealloc(void* p, int n) {
  // A failed reallocation leaves the old block to its owner, as realloc does.
  return allocations.failNow() ? nullptr : original.xRealloc(p, n);
}

}  // namespace

bool MallocFault::install() {
  if (original.xMalloc != nullptr) return true;
  sqlite3_shutdown();
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &original) != SQLITE_OK) return false;
  sqlite3_mem_methods wrapped = original;
  wrapped.xMalloc = faultyMalloc;
  wrapped.xRealloc = faultyRealloc;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped) == SQLITE_OK &&
         sqlite3_initialize() == SQLITE_OK;
}

FaultPlan& MallocFault::plan() {
  return allocations;
}

}  // namespace dbframe::faults
