// bytea text back to bytes: the hex form by table (a scan of many rows decodes a blob per
// row), the escape form byte by byte.
#include "dbpostgres/bytea.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

void decodeHex(const unsigned char* in, std::size_t length, std::string& out) {
  static const HexPairs pairs;
  const std::size_t n = length / 2;
  if (out.size() != n) out.resize(n);
  char* to = &out[0];
  for (std::size_t i = 0; i < n; ++i) {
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
