// bytea's text read back: the hex form, sixteen bytes at a time or one by one, writes the
// bytes its digits say, in either case, at every length.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dbpostgres/bytea.h"

namespace dbframe::testing {
namespace {

std::string hexOf(const std::string& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = "\\x";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(PgByteaTest, HexReadsAsTheBytesItWrites) {
  std::mt19937 random(11);
  for (std::size_t n = 0; n < 100; ++n) {
    for (const bool upper : {false, true}) {
      std::string bytes(n, '\0');
      for (char& c : bytes)
        c = static_cast<char>(random());
      const std::string text = hexOf(bytes, upper);
      std::string out = "left over";
      pg_bytea::decode(text.data(), static_cast<int>(text.size()), out);
      ASSERT_EQ(out, bytes) << n << (upper ? " upper" : " lower");
    }
  }
  // Every byte value, in a run long enough for the sixteen-byte path.
  std::string all;
  for (int b = 0; b < 256; ++b)
    all += static_cast<char>(b);
  std::string out;
  const std::string text = hexOf(all, false);
  pg_bytea::decode(text.data(), static_cast<int>(text.size()), out);
  EXPECT_EQ(out, all);
}

}  // namespace
}  // namespace dbframe::testing
