/*
 * Builds rows as parallel vectors, index i naming the same row in each. Row contents depend on i
 * alone, so repeated runs get identical data.
 */
#include "bench/rows.h"

#include <cstdio>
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
  // Widens each char to one UTF-16 unit, right for ASCII only; must precede the move that empties
  // rowText.
  text16.emplace_back(rowText.begin(), rowText.end());
  text.push_back(std::move(rowText));
  blob.push_back(std::move(rowBlob));
}

uint64_t foldDouble(uint64_t h, double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return fold(h, bits);
}

Rows makeServerRows(int n) {
  Rows r;
  r.reserve(n);
  for (int i = 0; i < n; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "row %015d", i);
    std::string blob(16, '\0');
    for (int k = 0; k < 16; ++k)
      blob[static_cast<std::size_t>(k)] = static_cast<char>((i * 31 + k * 7) & 0xff);
    r.append(text, std::move(blob));
  }
  return r;
}

}  // namespace bench
