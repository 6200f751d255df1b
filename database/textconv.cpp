// The UTF-8 codec between 16-bit text and the bytes a database takes and gives. Each
// direction is one pass over the input into an output reserved once for the worst case.
#include "database/textconv.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "database/detail/ascii_widen.h"
#include "database/detail/utf8.h"

namespace dbframe {
namespace {

#if defined(__SSE2__)
// Sixteen-at-a-time forms of the ASCII runs below; they write nothing and answer false
// when the run ends inside the block.
inline bool narrowAscii8(const char16_t* in, char* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
  return true;
}

inline bool narrowAscii16(const char16_t* in, char* out) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  const __m128i high =
      _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
  return true;
}

inline bool widenAscii16(const unsigned char* in, bool skipNul, char16_t* out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  if (_mm_movemask_epi8(v) != 0) return false;
  if (skipNul && _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
  return true;
}

#endif

// Worst case: three bytes per code unit (a surrogate pair takes four for two units).
template <class Byte>
std::size_t encodeInto(const char16_t* in, std::size_t n, Byte* out) {
  Byte* o = out;
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(Byte) == 1) {
    // A text that is ASCII throughout (most statements, most values) in blocks of sixteen
    // and eight, its last few units as one block that overlaps the one before: while
    // every unit so far was ASCII, output and input positions are the same.
    char* const bytes = reinterpret_cast<char*>(out);
    while (n - i >= 16 && narrowAscii16(in + i, bytes + i))
      i += 16;
    if (n - i >= 8 && narrowAscii8(in + i, bytes + i)) i += 8;
    if (i == n) return n;
    if (n >= 8 && n - i < 8 && narrowAscii8(in + n - 8, bytes + n - 8)) return n;
    o += i;
  }
#endif
  for (;;) {
#if defined(__SSE2__)
    if constexpr (sizeof(Byte) == 1) {
      while (n - i >= 8 && narrowAscii8(in + i, reinterpret_cast<char*>(o))) {
        o += 8;
        i += 8;
      }
    }
#endif
    // ASCII runs, the common case, eight code units at a time.
    while (n - i >= 8) {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, in + i, sizeof a);
      std::memcpy(&b, in + i + 4, sizeof b);
      if (((a | b) & 0xFF80FF80FF80FF80ull) != 0) break;
      for (std::size_t k = 0; k < 8; ++k)
        o[k] = static_cast<Byte>(in[i + k]);
      o += 8;
      i += 8;
    }
    // The ASCII tail of a short text (a name, a word) four units at once, not one by one.
    if (n - i >= 4) {
      uint64_t a;
      std::memcpy(&a, in + i, sizeof a);
      if ((a & 0xFF80FF80FF80FF80ull) == 0) {
        for (std::size_t k = 0; k < 4; ++k)
          o[k] = static_cast<Byte>(in[i + k]);
        o += 4;
        i += 4;
        continue;
      }
    }
    if (i >= n) break;
    const unsigned c = in[i];
    if (c < 0x80) {
      *o++ = static_cast<Byte>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<Byte>(0xC0 + (c >> 6));
      *o++ = static_cast<Byte>(0x80 + (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && in[i + 1] >= 0xDC00 &&
               in[i + 1] <= 0xDFFF) {
      const unsigned cp = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      *o++ = static_cast<Byte>(0xF0 + (cp >> 18));
      *o++ = static_cast<Byte>(0x80 + ((cp >> 12) & 0x3F));
      *o++ = static_cast<Byte>(0x80 + ((cp >> 6) & 0x3F));
      *o++ = static_cast<Byte>(0x80 + (cp & 0x3F));
      ++i;
    } else {
      *o++ = static_cast<Byte>(0xE0 + (c >> 12));
      *o++ = static_cast<Byte>(0x80 + ((c >> 6) & 0x3F));
      *o++ = static_cast<Byte>(0x80 + (c & 0x3F));
    }
    ++i;
  }
  return static_cast<std::size_t>(o - out);
}

inline bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Whether the three bytes at in begin some 4-byte sequence of U+10000..U+10FFFF.
inline bool startsFourByte(const unsigned char* in) {
  const unsigned b0 = in[0];
  const unsigned b1 = in[1];
  if (b0 < 0xF0 || b0 > 0xF4 || !isContinuation(in[2])) return false;
  if (b0 == 0xF0) return b1 >= 0x90 && b1 <= 0xBF;
  if (b0 == 0xF4) return b1 >= 0x80 && b1 <= 0x8F;
  return isContinuation(in[1]);
}

// Writes at most one code unit per input byte, so n units of room always suffice.
std::size_t decodeInto(const unsigned char* in, std::size_t n, bool skipNul, char16_t* out) {
  char16_t* o = out;
  std::size_t i = 0;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  for (;;) {
#if defined(__SSE2__)
    while (n - i >= 16 && widenAscii16(in + i, skipNul, o)) {
      o += 16;
      i += 16;
    }
#endif
    // ASCII runs, the common case, eight bytes at a time (stopping at a NUL that is to
    // be skipped).
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, in + i, sizeof w);
      if ((w & kHighBits) != 0) break;
      if (skipNul && ((w - kLowBits) & ~w & kHighBits) != 0) break;
      for (int k = 0; k < 8; ++k)
        o[k] = in[i + static_cast<std::size_t>(k)];
      o += 8;
      i += 8;
    }
    if (n - i >= 4) {
      uint32_t w;
      std::memcpy(&w, in + i, sizeof w);
      if ((w & 0x80808080u) == 0 && (!skipNul || ((w - 0x01010101u) & ~w & 0x80808080u) == 0)) {
        o[0] = in[i];
        o[1] = in[i + 1];
        o[2] = in[i + 2];
        o[3] = in[i + 3];
        o += 4;
        i += 4;
      }
    }
    if (i >= n) break;
    const unsigned b0 = in[i];
    if (b0 < 0x80) {
      if (b0 != 0 || !skipNul) *o++ = static_cast<char16_t>(b0);
      ++i;
    } else if (b0 < 0xE0) {
      if (n - i < 2) break;  // cut off by the end of the input: nothing appended
      const int c = (static_cast<int>(b0) - 192) * 64 + (static_cast<int>(in[i + 1]) - 128);
      *o++ = static_cast<char16_t>(c & 0xFFFF);
      i += 2;
    } else if (b0 < 0xF0) {
      if (n - i < 3) break;
      int c = (static_cast<int>(b0) - 224) * 4096 + (static_cast<int>(in[i + 1]) - 128) * 64 +
              (static_cast<int>(in[i + 2]) - 128);
      c &= 0xFFFF;
      // A paragraph separator reads as a line feed.
      *o++ = static_cast<char16_t>(c == 0x2029 ? 10 : c);
      i += 3;
    } else {
      if (b0 <= 0xF4 && n - i >= 4 && isContinuation(in[i + 1]) && isContinuation(in[i + 2]) &&
          isContinuation(in[i + 3])) {
        const unsigned cp = ((b0 & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) |
                            ((in[i + 2] & 0x3Fu) << 6) | (in[i + 3] & 0x3Fu);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
          *o++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
          *o++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
          i += 4;
          continue;
        }
      }
      // Three bytes that could start a well-formed 4-byte sequence are one cut off by the
      // end of the input, not three bytes of an unknown character.
      if (n - i < 3 || (n - i == 3 && startsFourByte(in + i))) break;
      *o++ = 0;  // not a character this codec knows: three bytes read as code 0
      i += 3;
    }
  }
  return static_cast<std::size_t>(o - out);
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong form, no surrogate,
// nothing above U+10FFFF) that begins at in, n > 0 bytes being left; 0 when none does.
inline std::size_t sequenceLength(const unsigned char* in, std::size_t n) {
  const unsigned b0 = in[0];
  if (b0 < 0x80) return 1;
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return n >= 2 && isContinuation(in[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || !isContinuation(in[2])) return 0;
    const unsigned b1 = in[1];
    if (b0 == 0xE0) return b1 >= 0xA0 && b1 <= 0xBF ? 3 : 0;
    if (b0 == 0xED) return b1 >= 0x80 && b1 <= 0x9F ? 3 : 0;
    return isContinuation(in[1]) ? 3 : 0;
  }
  return n >= 4 && startsFourByte(in) && isContinuation(in[3]) ? 4 : 0;
}

}  // namespace

namespace detail {

bool validUtf8(const unsigned char* in, std::size_t n) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, in + i, sizeof w);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t length = sequenceLength(in + i, n - i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

void decodeUtf8KeepingInvalid(const unsigned char* in, std::size_t n, Text& out) {
  if (validUtf8(in, n)) {
    decodeUtf8(in, n, false, out);
    return;
  }
  out.clear();
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    const std::size_t length = sequenceLength(in + i, n - i);
    if (length == 0) {
      out += static_cast<char16_t>(0xDC00 + in[i]);
      ++i;
      continue;
    }
    unsigned cp = length == 1 ? in[i] : in[i] & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k)
      cp = (cp << 6) | (in[i + k] & 0x3Fu);
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += length;
  }
}

void encodeUtf8(const char16_t* in, std::size_t n, std::string& out) {
  out.resize(3 * n);
  out.resize(encodeInto(in, n, &out[0]));
}

std::size_t encodeUtf8Into(const char16_t* in, std::size_t n, std::string& buffer) {
  if (buffer.size() < 3 * n) buffer.resize(3 * n);
  return encodeInto(in, n, &buffer[0]);
}

void decodeUtf8(const unsigned char* in, std::size_t n, bool skipNul, Text& out) {
  // Room for n units, the most n bytes decode to; a value refilled row after row with
  // texts of one length has it already and changes its length not at all.
  if (out.size() < n) out.resize(n);
  if (detail::widenShortAscii(in, n, skipNul, &out[0])) {
    if (out.size() != n) out.resize(n);
    return;
  }
  out.resize(decodeInto(in, n, skipNul, &out[0]));
}

}  // namespace detail

Text convertISO8859toUTF8(const Text& text) {
  Text out;
  if (text.empty()) return out;
  // Reserved once for the worst case, but not filled: the bytes go through a small
  // buffer, so no pass over three times the input is spent zeroing what is overwritten.
  out.reserve(3 * text.size());
  constexpr std::size_t kChunk = 256;
  char16_t bytes[3 * kChunk];
  const char16_t* in = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    std::size_t take = left < kChunk ? left : kChunk;
    // A surrogate pair must not be split between two chunks.
    if (take > 1 && take < left && in[take - 1] >= 0xD800 && in[take - 1] <= 0xDBFF) --take;
    out.append(bytes, encodeInto(in, take, bytes));
    in += take;
    left -= take;
  }
  return out;
}

Text convertUTF8toISO8859(const char* s) {
  Text out;
  detail::decodeUtf8(reinterpret_cast<const unsigned char*>(s), std::strlen(s), false, out);
  return out;
}

Text sizedUTF8toISO8859(const void* s, int32_t size) {
  Text out;
  if (size <= 0) return out;
  detail::decodeUtf8(static_cast<const unsigned char*>(s), static_cast<std::size_t>(size), true,
                     out);
  return out;
}

Text fromUtf8(std::string_view utf8) {
  Text out;
  detail::decodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false, out);
  return out;
}

std::string toUtf8(const Text& text) {
  std::string out;
  detail::encodeUtf8(text.data(), text.size(), out);
  return out;
}

}  // namespace dbframe
