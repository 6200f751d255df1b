// Not part of the public API: bound values as the text the server reads them, and the
// checks that keep text the server cannot take as it is from being sent at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbframe {
class TDBType;
}

namespace dbframe::pg_text {

// What keeps UTF-8 encoded from dbframe text from reaching the server unchanged.
enum class Flaw {
  None,
  Nul,      // the server ends a text at its first NUL
  NotUtf8,  // a lone surrogate: invalid UTF-8 handed to a UTF-8 form, or such text
};
// The flaw of the n bytes at bytes, which the driver's encoder wrote from dbframe text:
// there a lone surrogate is the only thing that is not well-formed UTF-8, and its three
// bytes begin ED A0..ED BF.
Flaw flawOf(const char* bytes, std::size_t n);

// Whether the n bytes at bytes are ASCII without a NUL, as most bound texts and statements
// are: then they need no closer look. Sixteen bytes at a time where SSE2 is, then eight.
inline bool plainAscii(const char* bytes, std::size_t n) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  constexpr uint64_t kLow = 0x0101010101010101ull;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    // A byte's high bit, or a NUL's mark from the comparison, shows in the mask.
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) != 0) return false;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, bytes + i, sizeof w);
    if ((w & kHigh) != 0 || ((w - kLow) & ~w & kHigh) != 0) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

// How a date, date-time or time value binds.
enum class DateText {
  Written,    // out holds its text
  AsString,   // not one of dbframe's calendar kinds: it binds as its getString
  BelowZero,  // a part other than the year is below zero, which would read as a sign
};
// The text the server reads v (of kind DBTYPE_DATE, DBTYPE_DATETIME or DBTYPE_TIME) as:
// ISO, with a year of four digits or more, so that the server's two-digit-year rule never
// applies, and a year at or below 0 as the BC year it is (0 is 1 BC, -1 is 2 BC, as for
// mktime and ISO 8601, while the server has no year 0).
DateText dateText(const TDBType& v, std::string& out);

// The shortest text that reads back as exactly v; the server's words for the specials.
void realText(double v, std::string& out);
// The decimal text of v.
void integerText(int64_t v, std::string& out);

}  // namespace dbframe::pg_text
