// Numbers read from the server's text: the one-pass reading agrees with std::from_chars on
// every text, plain or not.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "dbpostgres/numbers.h"

namespace dbframe::testing {
namespace {

// The sign is taken off before the parse and put back by negating, so "-0" comes out as negative
// zero. Text that does not parse leaves v at 0.
double fromChars(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  double v = 0;
  std::from_chars(text.data() + (negative ? 1 : 0), text.data() + text.size(), v);
  return negative ? -v : v;
}

// Comparing bytes tells -0 from 0, which == would not. NaNs may differ in their bits, so two of
// them count as equal.
bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

TEST(PgNumbersTest, TextsReadAsFromCharsReadsThem) {
  for (const char* text : {"0",
                           "-0",
                           "1",
                           "-1",
                           "123.25",
                           "0.1",
                           "-12.5",
                           "0.000001",
                           "123456789012345",
                           "1234567890123456",
                           "12345678901234567890",
                           "1e+20",
                           "1.5e-07",
                           "Infinity",
                           "-Infinity",
                           "NaN",
                           "4.9406564584124654e-324",
                           "1.7976931348623157e+308",
                           "000000000000001.5",
                           "9007199254740993",
                           "0.30000000000000004"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(sameBits(pg_numbers::real(text), fromChars(text)));
  }
  // The ends of the int64_t range are here, and 4294967295, which does not fit in 32 signed bits.
  for (const char* text : {"0", "-0", "7", "-42", "999999999999999999", "-999999999999999999",
                           "9223372036854775807", "-9223372036854775808", "4294967295"}) {
    SCOPED_TRACE(text);
    int64_t want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    EXPECT_EQ(pg_numbers::integer(text), want);
  }
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Plain decimals of every length, which take the one-pass path up to 15 digits.
    uint64_t bits = random();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    // An exponent of all ones, about one draw in 2048, is an infinity or NaN and is skipped.
    if (!std::isfinite(d)) continue;
    // This leaves at most 12 digits before the point; with 0 to 11 places after it, texts fall on
    // both sides of 15 digits.
    d = std::fmod(d, 1e12);
    char buffer[400];
    const int places = static_cast<int>(random() % 12);
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed, places).ptr;
    // to_chars writes no terminating null, so the string is built from the range.
    const std::string text(buffer, end);
    // The text is rounded to its places and may not read back as d, so the reference is fromChars.
    ASSERT_TRUE(sameBits(pg_numbers::real(text.c_str()), fromChars(text))) << text;
    const int64_t n = static_cast<int64_t>(random());
    const std::string integer = std::to_string(n);
    ASSERT_EQ(pg_numbers::integer(integer.c_str()), n) << integer;
  }
}

}  // namespace
}  // namespace dbframe::testing
