// Tests of reading the options setting into key/value pairs, and its reasons for refusing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/options.h"

namespace dbframe::testing {
namespace {

// Checks how an options string is split at semicolons into trimmed key and value pairs, what each
// refusal says, how keys are looked up and how counts are read. The parsing tests flatten accepted
// pairs through joined, so one string comparison covers keys, values, their order and their
// number. Several output arguments start with a recognisable value, which shows whether a call
// wrote to them.
std::string joined(const std::vector<TDBOption>& options) {
  std::string s;
  for (const TDBOption& o : options)
    s += "[" + o.key + "|" + o.value + "]";
  return s;
}

TEST(ParseOptionsTest, WellFormedSettings) {
  // Only the first '=' of a piece divides it, so "opts=-c x=y" keeps "-c x=y" as its value. Blank
  // pieces vanish, and B and b are separate keys.
  const struct {
    const char* options;
    const char* pairs;
  } cases[] = {
      {"", ""},
      {" ; ;; ", ""},
      {"a=1", "[a|1]"},
      {"  a  =  1  ;b=two words ;", "[a|1][b|two words]"},
      {"a=;b= ", "[a|][b|]"},
      {"opts=-c x=y", "[opts|-c x=y]"},
      {"B=1;b=2", "[B|1][b|2]"},
      {"\ta=1\n", "[a|1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::vector<TDBOption> out;
    std::string why = "untouched";
    EXPECT_EQ(ParseOptions(std::string_view(c.options), out, &why), 1);
    EXPECT_EQ(joined(out), c.pairs);
    EXPECT_EQ(why, "untouched");
  }
}

TEST(ParseOptionsTest, MalformedSettingsAnswerAReasonAndNothingElse) {
  const struct {
    const char* options;
    const char* why;
  } cases[] = {
      // A piece without '=' is named by its place, never by its text: it may be the spilled
      // end of a password that held a ';'.
      {"busy_timeout", "option 1 has no '=' and value"},
      {"a=1;b", "option 2 has no '=' and value"},
      {"user=u; password=Hunter2;Tail77", "option 3 has no '=' and value"},
      {"=1", "an option has an empty key"},
      {"a=1; =2", "an option has an empty key"},
      {"a=1;a=2", "option a is given twice"},
      {"a=1; a =1", "option a is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Starts filled, so the empty check proves that a refusal clears the vector, and also drops
    // pairs before the bad piece, such as a=1 in "a=1;b".
    std::vector<TDBOption> out{{"left", "over"}};
    std::string why;
    EXPECT_EQ(ParseOptions(std::string_view(c.options), out, &why), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(ParseOptions(std::string_view(c.options), out), 0);  // no reason wanted
  }
}

TEST(ParseOptionsTest, TextIsReadAsUtf8) {
  std::vector<TDBOption> out;
  ASSERT_EQ(ParseOptions(Text(u"name = caf\u00e9 ; x=1"), out), 1);
  EXPECT_EQ(joined(out), "[name|caf\xc3\xa9][x|1]");
  ASSERT_NE(FindOption(out, "x"), nullptr);
  EXPECT_EQ(FindOption(out, "x")->value, "1");
  // An absent key answers null, and case counts in the lookup too.
  EXPECT_EQ(FindOption(out, "X"), nullptr);
}

TEST(ParseOptionsTest, CountsAreDigitsUpToInt32Max) {
  const struct {
    const char* value;
    int32_t answer;  // -1: refused
  } cases[] = {
      {"0", 0},
      {"250", 250},
      {"2147483647", 2147483647},
      {"007", 7},
      {"2147483648", -1},
      {"", -1},
      {"-1", -1},
      {"+1", -1},
      {"1e3", -1},
      {"1 ", -1},
      {"1s", -1},
      {"0x10", -1},
      {"99999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // No case answers -7, so finding it afterwards shows that a refused value, such as 2147483648,
    // one past the int32_t maximum, leaves out unwritten.
    int32_t out = -7;
    EXPECT_EQ(ParseOptionCount(c.value, out), c.answer >= 0 ? 1 : 0);
    EXPECT_EQ(out, c.answer >= 0 ? c.answer : -7);
  }
}

}  // namespace
}  // namespace dbframe::testing
