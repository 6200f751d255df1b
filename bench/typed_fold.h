// Reading a result row through dbframe's typed interface into a workload's checksum, shared
// by the SQLite and the MariaDB benchmarks so that both read values the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench/rows.h"
#include "database/session.h"

namespace bench {

// Folds the current row of SELECT a, b, c, d (integer, real, text, blob).
inline uint64_t foldTypedScanRow(uint64_t h, const dbframe::Row& row) {
  h = fold(h, static_cast<uint64_t>(row.get<int64_t>(0)));
  h = foldDouble(h, row.get<double>(1));
  for (const char c : row.get<std::string_view>(2))
    h = fold(h, static_cast<unsigned char>(c));
  for (const std::byte b : row.get<dbframe::Bytes>(3))
    h = fold(h, static_cast<unsigned char>(b));
  return h;
}

// Folds the current row of SELECT b, c (real, text).
inline uint64_t foldTypedLookupRow(uint64_t h, const dbframe::Row& row) {
  h = foldDouble(h, row.get<double>(0));
  for (const char c : row.get<std::string_view>(1))
    h = fold(h, static_cast<unsigned char>(c));
  return h;
}

}  // namespace bench
