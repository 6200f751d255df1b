// Reading a result row through dbframe into a workload's checksum, shared by the SQLite and
// PostgreSQL benchmarks so that both read values the same way.
#pragma once

#include <cstdint>

#include "bench/rows.h"
#include "database/database.h"

namespace bench {

// Folds every UTF-16 unit of text.
inline uint64_t foldText(uint64_t h, const dbframe::Text& text) {
  for (char16_t ch : text)
    h = fold(h, ch);
  return h;
}

// Folds every byte of a blob value.
inline uint64_t foldBlob(uint64_t h, const dbframe::TDBType& blob) {
  const auto* bytes = static_cast<const unsigned char*>(blob.getBlob());
  const int32_t size = blob.size();
  for (int32_t k = 0; k < size; ++k)
    h = fold(h, bytes[k]);
  return h;
}

// Folds the current row of SELECT a, b, c, d (integer, real, text, blob), each value read
// by the getter of the kind it is known to have.
inline uint64_t foldScanRow(uint64_t h, dbframe::TDatabaseQuery& q) {
  h = fold(h, static_cast<uint64_t>(q.value(0)->getLong()));
  h = foldDouble(h, q.value(1)->getDouble());
  h = foldText(h, q.value(2)->getString());
  return foldBlob(h, *q.value(3));
}

// Folds the current row of SELECT b, c (real, text), read likewise.
inline uint64_t foldLookupRow(uint64_t h, dbframe::TDatabaseQuery& q) {
  h = foldDouble(h, q.value(0)->getDouble());
  return foldText(h, q.value(1)->getString());
}

}  // namespace bench
