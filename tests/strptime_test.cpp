// dbStrptime: the conversions, literal matching, the whitespace jump, range checks and
// which parts are written, as one table of format, text and outcome.
#include "database/strptime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::narrow;

// What a part holds when the parser did not write it.
constexpr int32_t U = -99;

struct ParseCase {
  Text format;
  Text text;
  int32_t result;
  int32_t y, m, d, hh, mm, ss;  // after the call; U for untouched
};

const Text kDate = u"%Y-%m-%d";
const Text kTime = u"%H:%M:%S";
const Text kDateTime = u"%Y-%m-%d %H:%M:%S";

const std::vector<ParseCase> kCases = {
    // Dates.
    {kDate, u"2015-03-04", 1, 2015, 3, 4, U, U, U},
    {kDate, u"2015-3-4", 1, 2015, 3, 4, U, U, U},
    {kDate, u"02015-003-004", 1, 2015, 3, 4, U, U, U},
    {kDate, u"2015-03-04xyz", 1, 2015, 3, 4, U, U, U},  // text after the format is ignored
    {kDate, u"15-03-04", 1, 15, 3, 4, U, U, U},         // no two-digit-year rule
    {kDate, u"2015-03-00", 1, 2015, 3, 0, U, U, U},
    {kDate, u"2015-02-31", 1, 2015, 2, 31, U, U, U},  // the day is not checked against the month
    {kDate, u"2015-00-04", 0, 2015, U, U, U, U, U},
    {kDate, u"2015-13-04", 0, 2015, U, U, U, U, U},
    {kDate, u"2015-03-32", 0, 2015, 3, U, U, U, U},
    {kDate, u"2015/03/04", 0, 2015, U, U, U, U, U},
    {kDate, u"2015-03", 0, 2015, 3, U, U, U, U},
    {kDate, u"2015-03-", 0, 2015, 3, U, U, U, U},
    {kDate, u"-2015-03-04", 0, U, U, U, U, U, U},
    // "%Y" skips at the space, and the jump carries the format (no whitespace) to its end.
    {kDate, u" 2015-03-04", 1, U, U, U, U, U, U},
    {kDate, u"", 0, U, U, U, U, U, U},  // "%Y" skips, then "-" meets the end
    // Only ASCII digits and whitespace count: fullwidth 2, no-break space, and U+0132
    // whose low byte is the digit 2.
    {kDate, u"\uFF12015-03-04", 0, U, U, U, U, U, U},
    {kDate, u"\u00A02015-03-04", 0, U, U, U, U, U, U},
    {kDate, u"\u0132015-03-04", 0, U, U, U, U, U, U},

    // Times.
    {kTime, u"23:59:59", 1, U, U, U, 23, 59, 59},
    {kTime, u"00:00:00", 1, U, U, U, 0, 0, 0},
    {kTime, u"7:5:3", 1, U, U, U, 7, 5, 3},
    {kTime, u"24:00:00", 0, U, U, U, U, U, U},
    {kTime, u"12:60:00", 0, U, U, U, 12, U, U},
    {kTime, u"12:30:60", 0, U, U, U, 12, 30, U},
    {kTime, u"12", 0, U, U, U, 12, U, U},
    {kTime, u"12:", 0, U, U, U, 12, U, U},  // "%M" skips at the end, the next ":" fails
    {kTime, u"12:30", 0, U, U, U, 12, 30, U},
    {kTime, u"12 ", 1, U, U, U, 12, U, U},  // the jump passes over ":%M:%S"
    {kTime, u"12:30 ", 1, U, U, U, 12, 30, U},
    // "%M" at whitespace skips without a jump, so the ":" after it must still match.
    {kTime, u"12: 30:00", 0, U, U, U, 12, U, U},
    {kTime, u" 12:00:00", 0, U, U, U, U, U, U},  // "%H" never skips whitespace
    {kTime, u"", 0, U, U, U, U, U, U},
    {kTime, u"1a:00:00", 0, U, U, U, 1, U, U},

    // Date and time.
    {kDateTime, u"2015-03-04 10:20:30", 1, 2015, 3, 4, 10, 20, 30},
    {kDateTime, u"2015-03-04   10:20:30", 1, 2015, 3, 4, 10, 20, 30},
    {kDateTime, u"2015-03-04 \t\n\v\f\r10:20:30", 1, 2015, 3, 4, 10, 20, 30},
    {kDateTime, u"2015-03-04T10:20:30", 0, 2015, 3, 4, U, U, U},
    {kDateTime, u"2015-03-04", 0, 2015, 3, 4, U, U, U},
    {kDateTime, u"2015-03-04 10 ", 1, 2015, 3, 4, 10, U, U},
    // The jump after "%Y" lands on the format's space: what follows is read as the time.
    {kDateTime, u"2015 03:04:05", 1, 2015, U, U, 3, 4, 5},

    // Other formats.
    {u"", u"anything", 1, U, U, U, U, U, U},
    {u"", u"", 1, U, U, U, U, U, U},
    {u"%%%H", u"%12", 1, U, U, U, 12, U, U},
    {u"%%%H", u"12", 0, U, U, U, U, U, U},
    {u"%y%Y", u"2015", 1, 2015, U, U, U, U, U},  // "%y" is no conversion here
    {u"%H%", u"12", 0, U, U, U, 12, U, U},       // a "%" that ends the format
    {u"%", u"", 0, U, U, U, U, U, U},
    {u"T%H", u"t12", 0, U, U, U, U, U, U},  // literals match case for case
    {u"x", u"", 0, U, U, U, U, U, U},
    {u"%d", u"0000000000000000000031", 1, U, U, 31, U, U, U},  // leading zeros never overflow

    // Numbers beyond a signed 32-bit integer fail rather than wrap: 4294967297 would wrap
    // to a valid month 1.
    {u"%Y", u"2147483647", 1, 2147483647, U, U, U, U, U},
    {u"%Y", u"2147483648", 0, U, U, U, U, U, U},
    {u"%Y", u"99999999999999999999", 0, U, U, U, U, U, U},
    {u"%m", u"4294967297", 0, U, U, U, U, U, U},
    {u"%d", u"4294967297", 0, U, U, U, U, U, U},
};

TEST(StrptimeTest, CasesTable) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE("format \"" + narrow(c.format) + "\" text \"" + narrow(c.text) + "\"");
    int32_t y = U, m = U, d = U, hh = U, mm = U, ss = U;
    EXPECT_EQ(dbStrptime(c.text, c.format, y, m, d, hh, mm, ss), c.result);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(hh, c.hh);
    EXPECT_EQ(mm, c.mm);
    EXPECT_EQ(ss, c.ss);
  }
}

}  // namespace
}  // namespace dbframe
