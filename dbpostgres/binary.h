// Not part of the public API: values in the server's binary result form, for the types
// whose binary form reads exactly as their text form does, and the text form of a real
// as the server writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dbpostgres/numbers.h"
#include "dbpostgres/oids.h"

namespace dbframe::pg_binary {

// Whether a column of type oid reads the same from its binary form as from its text form:
// integers, oid, bool, float8 (the session writes its text exactly, pinned to
// extra_float_digits 3), bytea, and the texts (text, varchar, bpchar, name: the same bytes
// either way). Not float4: its text is read as the double it writes, not as the float.
bool readsAlike(uint32_t oid);

// v (16, 32 or 64 bits) with its bytes in network order, or back: swapped where the
// machine's are the other way.
template <class Unsigned>
inline Unsigned networkOrder(Unsigned v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof v == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof v == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
#else
  return v;
#endif
}

// The value of a binary int2, int4, int8 or oid (2, 4, 8 and 4 bytes, an oid unsigned), in
// network order.
inline int64_t integer(const char* bytes, uint32_t oid) {
  switch (oid) {
    case pg_oid::kInt2: {
      uint16_t v = 0;
      std::memcpy(&v, bytes, sizeof v);
      return static_cast<int16_t>(networkOrder(v));
    }
    case pg_oid::kInt4:
    case pg_oid::kOid: {
      uint32_t v = 0;
      std::memcpy(&v, bytes, sizeof v);
      v = networkOrder(v);
      return oid == pg_oid::kOid ? static_cast<int64_t>(v)
                                 : static_cast<int64_t>(static_cast<int32_t>(v));
    }
    default: {
      uint64_t v = 0;
      std::memcpy(&v, bytes, sizeof v);
      return static_cast<int64_t>(networkOrder(v));
    }
  }
}

// The value of a binary float8.
inline double real(const char* bytes) {
  uint64_t bits = 0;
  std::memcpy(&bits, bytes, sizeof bits);
  bits = networkOrder(bits);
  double d = 0;
  std::memcpy(&d, &bits, sizeof d);
  // Every NaN, whatever its sign and payload, writes "NaN", which reads as this one.
  if (d != d) return pg_numbers::real("NaN");
  return d;
}

// The most a real's text takes: "-1.7976931348623157e+308" and the like.
constexpr std::size_t kRealTextMax = 32;
// Writes v as the server's float8out writes it with extra_float_digits above 0: the
// shortest digits that read back as v, fixed when their decimal exponent is from -4 up to
// 14 and in e-notation else, "NaN", "Infinity", "-Infinity", "0" and "-0". Answers the
// count of bytes written to out.
std::size_t realText(double v, char* out);

}  // namespace dbframe::pg_binary
