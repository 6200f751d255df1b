// The rows both benchmark programs insert, scan and look up, and the checksum their
// workloads answer so that the sides can be compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Rows for the insert, scan and lookup workloads: key, real, a text and a 16-byte blob,
// made before any measured section. Each program keeps the texts and blobs it has always
// measured, so that its checksums stay comparable from run to run.
struct Rows {
  std::vector<std::string> text;  // UTF-8 (ASCII)
  std::vector<std::u16string> text16;
  std::vector<std::string> blob;
  static int64_t key(int i) { return i + 1; }
  static double real(int i) { return i * 0.5 + 0.25; }
  // Makes room for n rows.
  void reserve(int n);
  // Adds the next row; its text16 is made from text.
  void append(std::string rowText, std::string rowBlob);
};

// n rows for the server benchmarks, row i's text "row " and i in 15 digits.
Rows makeServerRows(int n);

// The key the server benchmarks' W4 asks for at step i over rows keys.
inline int64_t lookupKey(int i, int rows) {
  return static_cast<int64_t>(i) * 7919 % rows + 1;
}

// Folds one value into a running checksum.
inline uint64_t fold(uint64_t h, uint64_t v) {
  return (h ^ v) * 1099511628211ull;
}
// Folds a double's bits into a running checksum.
uint64_t foldDouble(uint64_t h, double d);

}  // namespace bench
