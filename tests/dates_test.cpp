// The calendar kinds, dbMktime and dbStrftime. Every test runs under a fixed POSIX TZ
// string (no tzdata needed) so that local-time results do not depend on the machine.
#include "database/dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace dbframe {
namespace {

// Sets TZ for its lifetime and puts back what was there (or its absence) afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Midnight UTC of a few days, as seconds since the epoch.
constexpr int64_t kMar2_2015 = 1425254400;
constexpr int64_t kMar4_2015 = 1425427200;
constexpr int64_t kJul1_2015 = 1435708800;
constexpr int64_t kDec31_1899 = -2209075200;

class DatesTest : public ::testing::Test {
 protected:
  ScopedTz tz_{kBerlin};
};

TEST_F(DatesTest, NewValuesAreNullWithInitialParts) {
  TDBDate date;
  EXPECT_EQ(date.isNull(), 1);
  EXPECT_EQ(date.kind(), DBTYPE_DATE);
  EXPECT_EQ(date.getYear(), 1900);
  EXPECT_EQ(date.getMonth(), 1);
  EXPECT_EQ(date.getDay(), 1);
  EXPECT_EQ(date.getDate(), 0);
  EXPECT_EQ(date.getString(), u"1900-01-01");

  TDBDateTime dateTime;
  EXPECT_EQ(dateTime.isNull(), 1);
  EXPECT_EQ(dateTime.kind(), DBTYPE_DATETIME);
  EXPECT_EQ(dateTime.getDate(), 0);
  EXPECT_EQ(dateTime.getString(), u"1900-01-01 00:00:00");

  TDBTime time;
  EXPECT_EQ(time.isNull(), 1);
  EXPECT_EQ(time.kind(), DBTYPE_TIME);
  EXPECT_EQ(time.getDate(), 0);
  EXPECT_EQ(time.getString(), u"00:00:00");
}

// The value is the parts read as local wall-clock time; in summer the zone's daylight
// saving offset applies, which mktime only sees when it decides daylight saving itself.
TEST_F(DatesTest, PartsConvertAsLocalTimeInEachZone) {
  struct Zone {
    const char* tz;
    int64_t winter, summer;  // offset east of UTC, in seconds
  };
  const std::vector<Zone> zones = {
      {"UTC0", 0, 0},
      {kBerlin, 3600, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", -18000, -14400},
  };
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ScopedTz tz(z.tz);

    auto date = TDBDate::Set(2015, 3, 4);
    EXPECT_EQ(date->isNull(), 0);
    EXPECT_EQ(date->getString(), u"2015-03-04");
    EXPECT_EQ(date->getDate(), kMar4_2015 - z.winter);
    EXPECT_EQ(TDBDate::Set(2015, 7, 1)->getDate(), kJul1_2015 - z.summer);

    auto dateTime = TDBDateTime::Set(2015, 7, 1, 10, 20, 30);
    EXPECT_EQ(dateTime->isNull(), 0);
    EXPECT_EQ(dateTime->getString(), u"2015-07-01 10:20:30");
    EXPECT_EQ(dateTime->getDate(), kJul1_2015 + 37230 - z.summer);

    // A time converts as that time of day on 31 December 1899.
    auto time = TDBTime::Set(10, 20, 30);
    EXPECT_EQ(time->isNull(), 0);
    EXPECT_EQ(time->getString(), u"10:20:30");
    EXPECT_EQ(time->getDate(), kDec31_1899 + 37230 - z.winter);

    int64_t out = 0;
    dbMktime(&out, 2015, 3, 4, 0, 0, 0);
    EXPECT_EQ(out, kMar4_2015 - z.winter);
  }
}

// mktime normalises for the value; the parts stay as written and print as written.
TEST_F(DatesTest, OutOfRangePartsNormaliseOnlyInTheValue) {
  auto feb30 = TDBDate::SetFromString(u"2015-02-30");
  ASSERT_NE(feb30, nullptr);
  EXPECT_EQ(feb30->getDay(), 30);
  EXPECT_EQ(feb30->getString(), u"2015-02-30");
  EXPECT_EQ(feb30->getDate(), kMar2_2015 - 3600);

  auto hour24 = TDBDateTime::Set(2015, 3, 4, 24, 0, 0);
  EXPECT_EQ(hour24->getString(), u"2015-03-04 24:00:00");
  EXPECT_EQ(hour24->getDate(), kMar4_2015 + 86400 - 3600);

  // setFromParts on an existing value replaces both the parts and the value.
  hour24->setFromParts(2015, 3, 4, 0, 0, 0);
  EXPECT_EQ(hour24->getString(), u"2015-03-04 00:00:00");
  EXPECT_EQ(hour24->getDate(), kMar4_2015 - 3600);
}

// A year or month that struct tm cannot hold fails the conversion (-1) and formats as
// empty text, but the value still counts as set.
TEST_F(DatesTest, PartsBeyondStructTmFailWithoutOverflow) {
  auto date = TDBDate::Set(INT32_MIN, 1, 1);
  EXPECT_EQ(date->isNull(), 0);
  EXPECT_EQ(date->getDate(), -1);
  EXPECT_EQ(date->getString(), u"");
  EXPECT_EQ(date->getYear(), INT32_MIN);

  EXPECT_EQ(TDBDateTime::Set(2015, INT32_MIN, 1, 0, 0, 0)->getDate(), -1);
  EXPECT_EQ(dbStrftime(u"%H", 2015, INT32_MIN, 1, 7, 0, 0), u"");
}

TEST_F(DatesTest, SetFromStringUsesEachKindsFormat) {
  auto date = TDBDate::SetFromString(u"2015-03-04");
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->getString(), u"2015-03-04");
  EXPECT_EQ(date->getDate(), kMar4_2015 - 3600);
  EXPECT_EQ(TDBDate::SetFromString(u"2015-13-01"), nullptr);
  EXPECT_EQ(TDBDate::SetFromString(u"2015-03-04 10:20:30")->getString(), u"2015-03-04");
  // A leading space lets the parser skip everything: a date of parts 0, 0, 0.
  auto skipped = TDBDate::SetFromString(u" 2015-03-04");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->getYear(), 0);
  EXPECT_EQ(skipped->getMonth(), 0);
  EXPECT_EQ(skipped->getDay(), 0);

  auto dateTime = TDBDateTime::SetFromString(u"2015-03-04 10:20:30");
  ASSERT_NE(dateTime, nullptr);
  EXPECT_EQ(dateTime->getString(), u"2015-03-04 10:20:30");
  EXPECT_EQ(TDBDateTime::SetFromString(u"2015-03-04"), nullptr);
  EXPECT_EQ(TDBDateTime::SetFromString(u"2015-03-04T10:20:30"), nullptr);
  auto hourOnly = TDBDateTime::SetFromString(u"2015-03-04 10 ");
  ASSERT_NE(hourOnly, nullptr);
  EXPECT_EQ(hourOnly->getHour(), 10);
  EXPECT_EQ(hourOnly->getMinute(), 0);
  EXPECT_EQ(hourOnly->getSecond(), 0);
  EXPECT_EQ(hourOnly->getString(), u"2015-03-04 10:00:00");

  auto time = TDBTime::SetFromString(u"7:5:3");
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->getString(), u"07:05:03");
  EXPECT_EQ(time->getDate(), kDec31_1899 + 7 * 3600 + 5 * 60 + 3 - 3600);
  EXPECT_EQ(TDBTime::SetFromString(u"24:00:00"), nullptr);
  EXPECT_EQ(TDBTime::SetFromString(u"2015-03-04"), nullptr);
  auto noon = TDBTime::SetFromString(u"12 ");
  ASSERT_NE(noon, nullptr);
  EXPECT_EQ(noon->getString(), u"12:00:00");
}

// setDate splits a time's value as plain seconds, truncating toward zero, with no zone.
TEST_F(DatesTest, TimeSetWithLongSplitsSeconds) {
  struct Case {
    int64_t v;
    int32_t h, m, s;
  };
  // kMar4_2015 + 37230 splits into its UTC time of day, whatever TZ says.
  const std::vector<Case> cases = {
      {3725, 1, 2, 5},     {86400 + 3600 + 60 + 1, 1, 1, 1}, {-1, 0, 0, -1},
      {-3725, -1, -2, -5}, {kMar4_2015 + 37230, 10, 20, 30}, {INT64_MIN, -15, -30, -8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    auto time = TDBTime::SetWithLong(c.v);
    EXPECT_EQ(time->isNull(), 0);
    EXPECT_EQ(time->getDate(), c.v);
    EXPECT_EQ(time->getHour(), c.h);
    EXPECT_EQ(time->getMinute(), c.m);
    EXPECT_EQ(time->getSecond(), c.s);
  }
  EXPECT_EQ(TDBTime::SetWithLong(3725)->getString(), u"01:02:05");
}

// A date or date-time set from a number shows that moment in local time, so that its
// text (and what a driver binds) names the moment that getDate answers.
TEST_F(DatesTest, SetWithLongShowsTheMomentInLocalTime) {
  struct Case {
    const char* tz;
    int64_t v;
    const char16_t* dateTime;
  };
  const std::vector<Case> cases = {
      {"UTC0", 1700000000, u"2023-11-14 22:13:20"},
      {kBerlin, 1700000000, u"2023-11-14 23:13:20"},
      {"JST-9", 1700000000, u"2023-11-15 07:13:20"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, u"2023-11-14 17:13:20"},
      {kBerlin, kJul1_2015 + 37230, u"2015-07-01 12:20:30"},  // summer time
      {"UTC0", -1, u"1969-12-31 23:59:59"},
      {"UTC0", kDec31_1899, u"1899-12-31 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.v));
    ScopedTz tz(c.tz);
    const Text expected = c.dateTime;

    auto dateTime = TDBDateTime::SetWithLong(c.v);
    EXPECT_EQ(dateTime->isNull(), 0);
    EXPECT_EQ(dateTime->getDate(), c.v);
    EXPECT_EQ(dateTime->getString(), expected);
    EXPECT_EQ(dateTime->format(u"%Y%m%d%H%M%S").size(), 14u);

    auto date = TDBDate::SetWithLong(c.v);
    EXPECT_EQ(date->isNull(), 0);
    EXPECT_EQ(date->getDate(), c.v);
    EXPECT_EQ(date->getString(), expected.substr(0, 10));
    EXPECT_EQ(date->getYear() * 10000 + date->getMonth() * 100 + date->getDay(),
              dateTime->getYear() * 10000 + dateTime->getMonth() * 100 + dateTime->getDay());

    // setDate on a value that already had parts replaces them.
    auto again = TDBDateTime::Set(2001, 2, 3, 4, 5, 6);
    EXPECT_EQ(again->setDate(c.v), 0);
    EXPECT_EQ(again->getString(), expected);
    EXPECT_EQ(again->getDate(), c.v);
  }
}

// Parts and value agree both ways: the parts made from a value convert back to it.
TEST_F(DatesTest, SetWithLongIsTheInverseOfTheConversion) {
  auto set = TDBDateTime::Set(2015, 7, 1, 10, 20, 30);
  auto back = TDBDateTime::SetWithLong(set->getDate());
  EXPECT_EQ(back->getString(), u"2015-07-01 10:20:30");
  EXPECT_EQ(back->format(u"%a %Z"), u"Wed CEST");
}

// A value beyond what the C library can break down leaves the parts as they were.
TEST_F(DatesTest, SetWithLongBeyondTheCalendarKeepsTheParts) {
  for (int64_t v : {INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(v);
    auto dateTime = TDBDateTime::SetWithLong(v);
    EXPECT_EQ(dateTime->isNull(), 0);
    EXPECT_EQ(dateTime->getDate(), v);
    EXPECT_EQ(dateTime->getString(), u"1900-01-01 00:00:00");
    auto date = TDBDate::Set(2015, 3, 4);
    date->setDate(v);
    EXPECT_EQ(date->getDate(), v);
    EXPECT_EQ(date->getString(), u"2015-03-04");
  }
}

TEST_F(DatesTest, ClearKeepsTheParts) {
  std::vector<Ref<TDBDateBase>> values = {
      TDBDate::Set(2015, 3, 4), TDBDateTime::Set(2015, 3, 4, 10, 20, 30), TDBTime::Set(10, 20, 30)};
  for (const auto& v : values) {
    SCOPED_TRACE(v->kind());
    const Text before = v->getString();
    EXPECT_EQ(v->clear(), 0);
    EXPECT_EQ(v->isNull(), 1);
    EXPECT_EQ(v->getDate(), 0);
    EXPECT_EQ(v->getString(), before);
    EXPECT_EQ(v->setDate(5), 0);
    EXPECT_EQ(v->isNull(), 0);
    EXPECT_EQ(v->getDate(), 5);
  }
}

TEST_F(DatesTest, FormatPrintsThePartsAsHandedOver) {
  auto date = TDBDate::Set(2015, 3, 4);
  EXPECT_EQ(date->format(u"%d.%m.%Y"), u"04.03.2015");
  EXPECT_EQ(date->format(u"%H:%M:%S"), u"00:00:00");
  EXPECT_EQ(TDBDateTime::Set(2015, 3, 4, 10, 20, 30)->format(u"%Y%m%d%H%M%S"), u"20150304102030");
  auto time = TDBTime::Set(10, 20, 30);
  EXPECT_EQ(time->format(u"%Y"), u"1900");
  EXPECT_EQ(time->format(u"%m-%d"), u"01-00");
}

// Weekday, day of the year and zone are those of the moment the parts convert to.
TEST_F(DatesTest, FormatDerivesWeekdayAndZoneFromTheMoment) {
  EXPECT_EQ(TDBDate::Set(2015, 3, 4)->format(u"%a %j %Z %z"), u"Wed 063 CET +0100");
  EXPECT_EQ(TDBDate::Set(2015, 7, 1)->format(u"%a %j %Z %z"), u"Wed 182 CEST +0200");
  // 30 February 2015 is 2 March, a Monday, but still prints as the 30th.
  EXPECT_EQ(TDBDate::Set(2015, 2, 30)->format(u"%a %d"), u"Mon 30");
  // 31 December 1899 was a Sunday.
  EXPECT_EQ(TDBTime::Set(10, 0, 0)->format(u"%a"), u"Sun");
}

TEST_F(DatesTest, StrftimeFormatTextAndOutputBound) {
  // Each format character keeps its low 8 bits: U+0125 is "%", U+00E9 stays itself,
  // and a character whose low 8 bits are 0 ends the format.
  EXPECT_EQ(dbStrftime(u"\u0125Y", 2015, 3, 4, 0, 0, 0), u"2015");
  EXPECT_EQ(dbStrftime(u"\u00E9%d", 2015, 3, 4, 0, 0, 0), u"\u00E904");
  EXPECT_EQ(dbStrftime(u"%Y\u0100%m", 2015, 3, 4, 0, 0, 0), u"2015");
  EXPECT_EQ(dbStrftime(Text(u"%Y") + u'\0' + u"%m", 2015, 3, 4, 0, 0, 0), u"2015");
  EXPECT_EQ(dbStrftime(u"", 2015, 3, 4, 0, 0, 0), u"");

  // At most 1023 characters of output; beyond that, empty text.
  EXPECT_EQ(dbStrftime(Text(1023, u'x'), 2015, 3, 4, 0, 0, 0), Text(1023, u'x'));
  EXPECT_EQ(dbStrftime(Text(1024, u'x'), 2015, 3, 4, 0, 0, 0), u"");
  EXPECT_EQ(dbStrftime(Text(1019, u'x') + u"%Y", 2015, 3, 4, 0, 0, 0), Text(1019, u'x') + u"2015");
  EXPECT_EQ(dbStrftime(Text(1020, u'x') + u"%Y", 2015, 3, 4, 0, 0, 0), u"");
}

// Text reaches a date only through SetFromString.
TEST_F(DatesTest, SetStringIsNotSupported) {
  TDBDate date;
#if DBFRAME_DEBUG_CHECKS
  try {
    date.setString(u"2015-03-04");
    FAIL() << "setString did not throw";
  } catch (const TDBTypeError& e) {
    EXPECT_STREQ(e.what(), "setString not supported on this TDBType");
  }
#else
  EXPECT_EQ(date.setString(u"2015-03-04"), 0);
#endif
  EXPECT_EQ(date.isNull(), 1);
  EXPECT_EQ(date.getString(), u"1900-01-01");
}

}  // namespace
}  // namespace dbframe
