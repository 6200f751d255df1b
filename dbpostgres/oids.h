// Not part of the public API: the type OIDs the driver reads and writes by itself, fixed by
// the server's catalog.
#pragma once

#include <cstdint>

namespace dbframe::pg_oid {

enum : uint32_t {
  kBool = 16,
  kBytea = 17,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kTimeTz = 1266,
};

}  // namespace dbframe::pg_oid
