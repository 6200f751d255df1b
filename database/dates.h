// Date, date-time and time values: calendar parts kept as written, plus their
// local-time conversion to seconds since the epoch.
#pragma once

#include <cstdint>

#include "database/value.h"

namespace dbframe {

// Writes mktime() of the parts, read as local wall-clock time, through out: seconds since
// 1970-01-01 00:00:00 UTC. Out-of-range parts are normalised by mktime (30 February is
// 2 March), and mktime decides from the date whether daylight saving applies. -1 when the
// C library cannot convert the parts (as when the year or month lies beyond struct tm).
void dbMktime(int64_t* out, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
              int32_t second);

// strftime() of the parts under fmt, in the C library's current locale and time zone.
// The parts print as given, not normalised ("%d" of day 0 is "00"); weekday, day of the
// year, daylight saving and zone name come from the moment mktime makes of the parts.
// fmt becomes 8-bit text, each character keeping its low 8 bits, and ends at the first
// character whose low 8 bits are 0. Empty text when the output would exceed 1023
// characters, or when the year or month lies beyond struct tm.
Text dbStrftime(const Text& fmt, int32_t year, int32_t month, int32_t day, int32_t hour,
                int32_t minute, int32_t second);

// The common base of the three calendar kinds. Their text (getString) is what a driver
// binds; setString does not parse: text goes through SetFromString only.
class TDBDateBase : public TDBType {
 public:
  int64_t value = 0;  // the parts converted by dbMktime (or as given to setDate)

  // The parts formatted by dbStrftime under fmt (empty text beyond 1023 characters).
  virtual Text format(const Text& fmt) const = 0;

  // Answers value.
  int64_t getDate() const override { return value; }
  // Makes the value null with value 0; the parts are kept, so getString still formats.
  int32_t clear() override;

 protected:
  TDBDateBase() = default;
  mutable Text text_;  // the text getString last formatted, which it answers by reference
};

// A calendar date: year as written, month 1..12, day of the month.
class TDBDate : public TDBDateBase {
 public:
  int32_t _year = 1900;
  int32_t _month = 1;
  int32_t _day = 1;

  // A new date from its parts.
  static Ref<TDBDate> Set(int32_t year, int32_t month, int32_t day);
  // A new date whose value is v, with the parts of v's local date (see setDate).
  static Ref<TDBDate> SetWithLong(int64_t v);
  // A new date parsed from "%Y-%m-%d" text; null when the text does not parse.
  static Ref<TDBDate> SetFromString(const Text& date);

  // The parts as stored.
  int32_t getYear() const { return _year; }
  int32_t getMonth() const { return _month; }
  int32_t getDay() const { return _day; }
  // Stores the parts as given, converts them to value, makes the value not null.
  int32_t setFromParts(int32_t year, int32_t month, int32_t day);

  int32_t kind() const override { return DBTYPE_DATE; }
  // The parts as "%Y-%m-%d".
  const Text& getString() const override;
  // Stores v as value, makes the value not null and sets the parts to v's date in local
  // time, so that the text shows the moment set; getDate still answers v itself. A v the
  // C library cannot break down (beyond its calendar) leaves the parts as they were.
  int32_t setDate(int64_t v) override;
  Text format(const Text& fmt) const override;
};

// A date with a time of day.
class TDBDateTime : public TDBDateBase {
 public:
  int32_t _year = 1900;
  int32_t _month = 1;
  int32_t _day = 1;
  int32_t _hour = 0;
  int32_t _minute = 0;
  int32_t _second = 0;

  // A new date-time from its parts.
  static Ref<TDBDateTime> Set(int32_t year, int32_t month, int32_t day, int32_t hours, int32_t mins,
                              int32_t secs);
  // A new date-time whose value is v, with the parts of v in local time (see setDate).
  static Ref<TDBDateTime> SetWithLong(int64_t v);
  // A new date-time parsed from "%Y-%m-%d %H:%M:%S" text; null when it does not parse.
  static Ref<TDBDateTime> SetFromString(const Text& date);

  // Stores the parts as given, converts them to value, makes the value not null.
  int32_t setFromParts(int32_t year, int32_t month, int32_t day, int32_t hours, int32_t mins,
                       int32_t secs);
  // The parts as stored.
  int32_t getYear() const { return _year; }
  int32_t getMonth() const { return _month; }
  int32_t getDay() const { return _day; }
  int32_t getHour() const { return _hour; }
  int32_t getMinute() const { return _minute; }
  int32_t getSecond() const { return _second; }

  int32_t kind() const override { return DBTYPE_DATETIME; }
  // The parts as "%Y-%m-%d %H:%M:%S".
  const Text& getString() const override;
  // Stores v as value, makes the value not null and sets the parts to v in local time
  // (the inverse of dbMktime), so that the text shows the moment set. A v the C library
  // cannot break down (beyond its calendar) leaves the parts as they were.
  int32_t setDate(int64_t v) override;
  Text format(const Text& fmt) const override;
};

// A time of day. It converts and formats as 1900-01-00 (31 December 1899) at that time.
class TDBTime : public TDBDateBase {
 public:
  int32_t _hour = 0;
  int32_t _minute = 0;
  int32_t _second = 0;

  // A new time from its parts.
  static Ref<TDBTime> Set(int32_t hours, int32_t mins, int32_t secs);
  // A new time whose value is v, with its parts split from v as seconds.
  static Ref<TDBTime> SetWithLong(int64_t v);
  // A new time parsed from "%H:%M:%S" text; null when it does not parse.
  static Ref<TDBTime> SetFromString(const Text& date);

  // Stores the parts as given, converts them to value, makes the value not null.
  int32_t setFromParts(int32_t hours, int32_t mins, int32_t secs);
  // The parts as stored.
  int32_t getHour() const { return _hour; }
  int32_t getMinute() const { return _minute; }
  int32_t getSecond() const { return _second; }

  int32_t kind() const override { return DBTYPE_TIME; }
  // The parts as "%H:%M:%S".
  const Text& getString() const override;
  // Stores v as value and splits it, as a count of seconds truncated toward zero, into
  // second, minute and hour (hour modulo 24; no time zone). Makes the value not null.
  int32_t setDate(int64_t v) override;
  Text format(const Text& fmt) const override;
};

}  // namespace dbframe
