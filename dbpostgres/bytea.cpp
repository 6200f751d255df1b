// bytea text back to bytes: the hex form by table (a scan of many rows decodes a blob per
// row), the escape form byte by byte.
#include "dbpostgres/bytea.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbframe::pg_bytea {
namespace {

// Each byte's value as a hex digit; a byte that is none reads as 0, as the server never
// sends one.
struct HexDigits {
  unsigned char value[256] = {};
  constexpr HexDigits() {
    for (int c = 0; c < 10; ++c)
      value['0' + c] = static_cast<unsigned char>(c);
    for (int c = 0; c < 6; ++c) {
      value['a' + c] = static_cast<unsigned char>(10 + c);
      value['A' + c] = static_cast<unsigned char>(10 + c);
    }
  }
};
constexpr HexDigits kHex;

bool octal(char c) {
  return c >= '0' && c <= '7';
}

// Each pair of hex digits, read as the two bytes they are in memory, as the byte it writes:
// one load a byte instead of two. Built once, on first use.
struct HexPairs {
  unsigned char value[65536];
  HexPairs() {
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        const unsigned char pair[2] = {static_cast<unsigned char>(a),
                                       static_cast<unsigned char>(b)};
        uint16_t key = 0;
        std::memcpy(&key, pair, 2);
        value[key] = static_cast<unsigned char>(kHex.value[a] << 4 | kHex.value[b]);
      }
    }
  }
};

#if defined(__SSE2__)
// The nibbles of sixteen hex digits, and in bad a mark on each byte that is none.
__m128i nibbles(__m128i c, __m128i& bad) {
  const __m128i lower = _mm_or_si128(c, _mm_set1_epi8(0x20));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(digit, letter), _mm_set1_epi8(-1)));
  return _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, _mm_set1_epi8('0'))),
                      _mm_and_si128(letter, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
}

// Each pair of nibbles (the first the high one) in the 16-bit lanes of v as its byte, in
// the lane's low byte.
__m128i pairsOf(__m128i v) {
  const __m128i high = _mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), 4);
  return _mm_or_si128(high, _mm_srli_epi16(v, 8));
}

// 32 hex digits at in as the 16 bytes they write at out: false, writing nothing, when one is
// not a hex digit (left to the table, as the server never sends one).
bool decodeHex16(const unsigned char* in, char* out) {
  __m128i bad = _mm_setzero_si128();
  const __m128i a = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), bad);
  const __m128i b = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), bad);
  if (_mm_movemask_epi8(bad) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(pairsOf(a), pairsOf(b)));
  return true;
}
#endif

void decodeHex(const unsigned char* in, std::size_t length, std::string& out) {
  static const HexPairs pairs;
  const std::size_t n = length / 2;
  if (out.size() != n) out.resize(n);
  char* to = &out[0];
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, most blobs whole.
  while (i + 16 <= n && decodeHex16(in + 2 * i, to + i))
    i += 16;
#endif
  for (; i < n; ++i) {
    uint16_t key = 0;
    std::memcpy(&key, in + 2 * i, 2);
    to[i] = static_cast<char>(pairs.value[key]);
  }
}

void decodeEscape(const char* text, std::size_t length, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
    } else if (i + 1 < length && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < length && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out += static_cast<char>((text[i + 1] - '0') << 6 | (text[i + 2] - '0') << 3 |
                               (text[i + 3] - '0'));
      i += 3;
    } else {
      out += c;
    }
  }
}

}  // namespace

void decode(const char* text, int length, std::string& out) {
  const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (n >= 2 && text[0] == '\\' && text[1] == 'x') {
    decodeHex(reinterpret_cast<const unsigned char*>(text + 2), n - 2, out);
  } else {
    decodeEscape(text, n, out);
  }
}

}  // namespace dbframe::pg_bytea
