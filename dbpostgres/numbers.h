// Not part of the public API: numbers as the server writes them in its text results, read
// in one pass where the text is plain, and by std::from_chars where it is not.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbframe::pg_numbers {

// The integer a NUL-terminated text writes ("-123"), as std::from_chars reads it.
inline int64_t integer(const char* text) {
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  uint64_t v = 0;
  while (static_cast<unsigned char>(*p - '0') < 10) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  // Up to 18 digits cannot overflow; anything else is for from_chars.
  if (*p != '\0' || p == digits || p - digits > 18) {
    int64_t parsed = 0;
    std::from_chars(text, text + std::strlen(text), parsed);
    return parsed;
  }
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The double a NUL-terminated text writes, exactly as std::from_chars reads it, with the
// server's "Infinity", "-Infinity" and "NaN".
inline double real(const char* text) {
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t m = 0;
  int digits = 0;
  int fraction = 0;
  while (static_cast<unsigned char>(*p - '0') < 10) {
    m = m * 10 + static_cast<uint64_t>(*p - '0');
    ++digits;
    ++p;
  }
  if (*p == '.') {
    ++p;
    while (static_cast<unsigned char>(*p - '0') < 10) {
      m = m * 10 + static_cast<uint64_t>(*p - '0');
      ++digits;
      ++fraction;
      ++p;
    }
  }
  if (*p == '\0' && digits > 0 && digits <= 15) {
    // Both m (below 10^15) and the power of ten are doubles exactly, so one division
    // rounds correctly: the value from_chars reads.
    static constexpr double kPower[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double v = static_cast<double>(m) / kPower[fraction];
    return negative ? -v : v;
  }
  const char* begin = negative ? text + 1 : text;
  double v = 0;
  std::from_chars(begin, text + std::strlen(text), v);
  return negative ? -v : v;
}

}  // namespace dbframe::pg_numbers
