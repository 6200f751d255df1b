// Out of memory inside SQLite on demand: SQLite's allocator wrapped so that its Nth
// allocation (and, when persistent, every later one) answers no memory.
#pragma once

#include "faults/fault_plan.h"

namespace dbframe::faults {

// Wraps SQLite's allocator. install() must run while no connection is open (SQLite takes
// another allocator only while shut down); it lasts for the rest of the process, which is
// why the sweep installs it in a child of its own.
class MallocFault {
 public:
  // Puts the wrapper in place: false when SQLite refused it.
  static bool install();
  // The plan that counts SQLite's allocations and reallocations (frees never fail).
  static FaultPlan& plan();
};

}  // namespace dbframe::faults
