// Bound values as the text the server reads them.
#include "dbpostgres/bindtext.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace dbframe::pg_text {

Flaw flawOf(const char* bytes, std::size_t n) {
  if (n == 0) return Flaw::None;
  if (std::memchr(bytes, '\0', n) != nullptr) return Flaw::Nul;
  const char* end = bytes + n;
  for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));
       ++p) {
    if (end - p >= 2 && static_cast<unsigned char>(p[1]) >= 0xA0) return Flaw::NotUtf8;
  }
  return Flaw::None;
}

void realText(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v < 0 ? "-Infinity" : "Infinity";
  } else {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.assign(buffer, r.ptr);
  }
}

void integerText(int64_t v, std::string& out) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.assign(buffer, r.ptr);
}

}  // namespace dbframe::pg_text
