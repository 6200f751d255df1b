/*
 * Grows three parallel vectors together, one row per index, and folds doubles by their exact bits.
 */
#include "bench/rows.h"

#include <cstring>
#include <utility>

namespace bench {

void Rows::reserve(int n) {
  const auto size = static_cast<std::size_t>(n);
  text.reserve(size);
  text16.reserve(size);
  blob.reserve(size);
}

void Rows::append(std::string rowText, std::string rowBlob) {
  // Widens byte by byte, which suits ASCII only, and must precede the move of rowText.
  text16.emplace_back(rowText.begin(), rowText.end());
  text.push_back(std::move(rowText));
  blob.push_back(std::move(rowBlob));
}

uint64_t foldDouble(uint64_t h, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return fold(h, bits);
}

}  // namespace bench
