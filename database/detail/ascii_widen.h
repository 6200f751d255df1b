// Not part of the public API: the widening of a short ASCII text to UTF-16 in a few
// vector operations, inline for the decoders and for a driver's value refilled row by row.
#pragma once

#include <cstddef>

#include "database/detail/utf8.h"
#include "database/types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbframe::detail {

#if defined(__SSE2__)
// A short text (a name, a code, a word: 8 to 32 bytes) widened whole when it is ASCII
// (without NUL where NULs are skipped), as two blocks that overlap in the middle rather
// than a block and a tail taken apart; false when it is not, out then being overwritten
// by the general decoder.
inline bool widenShortAscii(const unsigned char* in, std::size_t n, bool skipNul, char16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  if (n >= 16 && n <= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) return false;
    if (skipNul &&
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))) != 0) {
      return false;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), _mm_unpacklo_epi8(b, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 8), _mm_unpackhi_epi8(b, zero));
    return true;
  }
  if (n >= 8 && n < 16) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + n - 8));
    // The upper halves of a and b are zero: only a NUL among the low eight bytes counts.
    if ((_mm_movemask_epi8(_mm_or_si128(a, b)) & 0xFF) != 0) return false;
    if (skipNul &&
        (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))) &
         0xFF) != 0) {
      return false;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(a, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 8), _mm_unpacklo_epi8(b, zero));
    return true;
  }
  return false;
}
#else
inline bool widenShortAscii(const unsigned char*, std::size_t, bool, char16_t*) {
  return false;
}
#endif

// decodeUtf8(in, n, false, out) for a text decoded again and again into the same string: an
// ASCII text of 8 to 32 bytes and of the length out already has is widened in place
// without a call.
inline void decodeUtf8Again(const unsigned char* in, std::size_t n, Text& out) {
  if (out.size() == n && n > 0 && widenShortAscii(in, n, false, &out[0])) return;
  decodeUtf8(in, n, false, out);
}

}  // namespace dbframe::detail
