// How the MariaDB driver reads a value's text from a plain query, without a server: a
// DOUBLE's text reads as std::from_chars reads it, to the bit.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "dbmariadb/values.h"

namespace dbframe::my_values {
namespace {

// Runs number texts through both doubleOfText and std::from_chars and demands the same double from
// each. The texts come from a fixed table or from a seeded generator, and expectSame compares the
// two results as 64-bit patterns. Comparing bits rather than values keeps -0 apart from 0 and lets
// a NaN match an identical NaN.
uint64_t bitsOf(double v) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof v);
  return b;
}

// The error code is dropped: where from_chars finds no number, as in "" or "+1", v keeps its 0, so
// the expected answer is +0. Parsing stops at the first character that does not fit, so "12abc"
// expects 12 and "0x10" expects 0.
uint64_t fromChars(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return bitsOf(v);
}

void expectSame(const std::string& text) {
  EXPECT_EQ(bitsOf(doubleOfText(text.data(), text.size())), fromChars(text)) << '"' << text << '"';
}

TEST(MariaDBValues, DoubleTextReadsAsFromCharsReadsIt) {
  // 9007199254740993 is 2^53 + 1, which no double holds: the tie rounds to the even
  // 9007199254740992. Twenty nines overflow 64 bits, where nineteen still fit unsigned.
  const char* cases[] = {"0",
                         "-0",
                         "0.0",
                         "-0.0",
                         "1",
                         "-1",
                         "0.1",
                         "0.25",
                         "1234.25",
                         "-1234.75",
                         "5.",
                         ".5",
                         "-.5",
                         "00.10",
                         "123456789012345.6",
                         "0.30000000000000004",
                         "1.7976931348623157e308",
                         "4.9e-324",
                         "9007199254740992",
                         "9007199254740993",
                         "-9007199254740993",
                         "900719925474099.25",
                         "9999999999999999999",
                         "99999999999999999999",
                         "0.0000000000000000000001",
                         "0.00000000000000000000001",
                         "1e5",
                         "1.5e-7",
                         "-2E+20",
                         "inf",
                         "-inf",
                         "nan",
                         "",
                         "-",
                         ".",
                         "-.",
                         "1.2.3",
                         "12abc",
                         "1 ",
                         " 1",
                         "+1",
                         "0x10"};
  for (const char* text : cases)
    expectSame(text);
}

// Random doubles in the forms a server writes (shortest, 15 and 17 significant digits, a few
// decimals), and random runs of digits with a point anywhere, round and not.
TEST(MariaDBValues, RandomDoubleTextsReadAsFromCharsReadsThem) {
  std::mt19937_64 random(29);
  char buffer[64];
  for (int i = 0; i < 20000; ++i) {
    double v = 0;
    const uint64_t bits = random();
    std::memcpy(&v, &bits, sizeof v);
    // Infinity minus itself is NaN, which differs from 0, so the second test catches what v != v
    // lets through.
    if (v != v || v - v != 0) continue;  // NaN and the infinities: no server writes them
    // A whole number from -1000000 to 999999 over a power of two up to 2048, so the division is
    // exact.
    const double small = static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) /
                         static_cast<double>(1 << (random() % 12));
    for (double x : {v, small}) {
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, x);
      expectSame(std::string(buffer, r.ptr));
      for (const char* format : {"%.15g", "%.17g", "%.3f"}) {
        const int n = std::snprintf(buffer, sizeof buffer, format, x);
        // snprintf answers the length it needed, so 1e300 under %.3f, over 300 characters, is
        // skipped rather than compared cut short.
        if (n > 0 && n < static_cast<int>(sizeof buffer)) expectSame(std::string(buffer, n));
      }
    }
    std::string digits = random() % 2 == 0 ? "-" : "";
    const int count = 1 + static_cast<int>(random() % 21);
    for (int d = 0; d < count; ++d)
      digits += static_cast<char>('0' + random() % 10);
    // The place counts back 0 to count characters from the end, so "-123" can become "-123." or
    // "-.123", but the point never lands before the sign.
    digits.insert(digits.size() - random() % (count + 1), ".");
    expectSame(digits);
  }
}

}  // namespace
}  // namespace dbframe::my_values
