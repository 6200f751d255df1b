// Values in the server's binary result form: which types read alike in it, and a real's
// text as the server writes it.
#include "dbpostgres/binary.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace dbframe::pg_binary {

bool readsAlike(uint32_t oid) {
  switch (oid) {
    case pg_oid::kBool:
    case pg_oid::kBytea:
    case pg_oid::kInt8:
    case pg_oid::kInt2:
    case pg_oid::kInt4:
    case pg_oid::kText:
    case pg_oid::kOid:
    case pg_oid::kFloat8:
    case pg_oid::kBpchar:
    case pg_oid::kVarchar:
    case pg_oid::kName:
      return true;
    default:
      return false;
  }
}

std::size_t realText(double v, char* out) {
  const auto put = [out](const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return n;
  };
  if (std::isnan(v)) return put("NaN");
  if (std::isinf(v)) return put(v < 0 ? "-Infinity" : "Infinity");
  if (v == 0) return put(std::signbit(v) ? "-0" : "0");
  // The shortest digits that read back as v, as d.ddde+XX; the same digits the server's
  // shortest output chooses, in its e-notation already.
  char sci[kRealTextMax];
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(r.ptr - sci)));
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, r.ptr, exponent);
  // Fixed from a decimal exponent of -4 up to 14, as printf's %.15g chooses.
  if (exponent < -4 || exponent >= 15) {
    const std::size_t n = static_cast<std::size_t>(r.ptr - sci);
    std::memcpy(out, sci, n);
    return n;
  }
  const char* p = sci;
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[kRealTextMax];
  std::size_t count = 0;
  for (; p != e; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exponent; --i)
      *o++ = '0';
    std::memcpy(o, digits, count);
    o += count;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    for (std::size_t i = 0; i < whole; ++i)
      *o++ = i < count ? digits[i] : '0';
    if (count > whole) {
      *o++ = '.';
      std::memcpy(o, digits + whole, count - whole);
      o += count - whole;
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace dbframe::pg_binary
