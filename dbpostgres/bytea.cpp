// bytea text back to bytes: the hex form by table (a scan of many rows decodes a blob per
// row), the escape form byte by byte.
#include "dbpostgres/bytea.h"

#include <cstddef>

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

void decodeHex(const unsigned char* in, std::size_t length, std::string& out) {
  out.resize(length / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(kHex.value[in[2 * i]] << 4 | kHex.value[in[2 * i + 1]]);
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
