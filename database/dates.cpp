// The calendar kinds and their two bridges to the C library: dbMktime (parts to local
// seconds since the epoch) and dbStrftime (parts to text).
#include "database/dates.h"

#include <climits>
#include <cstddef>
#include <ctime>
#include <string>

#include "database/strptime.h"

namespace dbframe {

namespace {

// Fills a zeroed struct tm with the parts exactly as given. False when year or month
// cannot be expressed in tm_year / tm_mon (year - 1900 or month - 1 below INT_MIN):
// no C library conversion can handle such parts.
bool fillTm(std::tm& tm, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
            int32_t second) {
  const int64_t tmYear = int64_t{year} - 1900;
  const int64_t tmMon = int64_t{month} - 1;
  if (tmYear < INT_MIN || tmMon < INT_MIN) return false;
  tm = std::tm{};
  tm.tm_year = static_cast<int>(tmYear);
  tm.tm_mon = static_cast<int>(tmMon);
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The parts are local wall-clock time, and whether daylight saving applies follows
  // from the date itself: -1 lets mktime decide. 0 would read a summer date as standard
  // time and put local midnight an hour off in zones with daylight saving.
  tm.tm_isdst = -1;
  return true;
}

// Breaks v (seconds since the epoch) down as local time, the inverse of dbMktime. False
// when the C library cannot: v beyond time_t, or a year beyond int.
bool localParts(int64_t v, std::tm& tm) {
  const auto t = static_cast<std::time_t>(v);
  if (static_cast<int64_t>(t) != v) return false;
  if (localtime_r(&t, &tm) == nullptr) return false;
  return int64_t{tm.tm_year} + 1900 <= INT32_MAX;
}

}  // namespace

void dbMktime(int64_t* out, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
              int32_t second) {
  std::tm tm;
  if (!fillTm(tm, year, month, day, hour, minute, second)) {
    *out = -1;
    return;
  }
  *out = static_cast<int64_t>(std::mktime(&tm));
}

Text dbStrftime(const Text& fmt, int32_t year, int32_t month, int32_t day, int32_t hour,
                int32_t minute, int32_t second) {
  std::string fmt8;
  fmt8.reserve(fmt.size());
  for (char16_t c : fmt) {
    const char byte = static_cast<char>(static_cast<unsigned char>(c & 0xFF));
    if (byte == '\0') break;
    fmt8 += byte;
  }

  std::tm tm;
  if (!fillTm(tm, year, month, day, hour, minute, second)) return Text();
  // The printed parts stay as given, but weekday, day of the year, daylight saving and
  // the zone (%a, %j, %U, %Z, %z ...) are taken from mktime's normalised copy, so that
  // they describe the same moment as getDate rather than the zeroes of a blank struct.
  std::tm normal = tm;
  normal.tm_wday = -1;  // mktime sets it only on success
  std::mktime(&normal);
  if (normal.tm_wday >= 0) {
    normal.tm_year = tm.tm_year;
    normal.tm_mon = tm.tm_mon;
    normal.tm_mday = tm.tm_mday;
    normal.tm_hour = tm.tm_hour;
    normal.tm_min = tm.tm_min;
    normal.tm_sec = tm.tm_sec;
    tm = normal;
  } else {
    tm.tm_isdst = 0;
  }

  char buf[1024];
  // strftime answers 0 when the output does not fit in 1023 characters (the buffer's
  // contents are then unspecified) and also for output that is really empty: both give
  // empty text.
  const size_t n = std::strftime(buf, sizeof buf, fmt8.c_str(), &tm);
  Text out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out += static_cast<char16_t>(static_cast<unsigned char>(buf[i]));
  return out;
}

int32_t TDBDateBase::clear() {
  value = 0;
  _isNull = 1;
  return 0;
}

// --- TDBDate ---------------------------------------------------------------------------

Ref<TDBDate> TDBDate::Set(int32_t year, int32_t month, int32_t day) {
  auto v = std::make_shared<TDBDate>();
  v->setFromParts(year, month, day);
  return v;
}

Ref<TDBDate> TDBDate::SetWithLong(int64_t v) {
  auto d = std::make_shared<TDBDate>();
  d->setDate(v);
  return d;
}

Ref<TDBDate> TDBDate::SetFromString(const Text& date) {
  int32_t y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (!dbStrptime(date, u"%Y-%m-%d", y, m, d, hh, mm, ss)) return nullptr;
  return Set(y, m, d);
}

int32_t TDBDate::setFromParts(int32_t year, int32_t month, int32_t day) {
  _year = year;
  _month = month;
  _day = day;
  dbMktime(&value, year, month, day, 0, 0, 0);
  _isNull = 0;
  return 0;
}

const Text& TDBDate::getString() const {
  text_ = format(u"%Y-%m-%d");
  return text_;
}

int32_t TDBDate::setDate(int64_t v) {
  value = v;
  std::tm tm;
  if (localParts(v, tm)) {
    _year = tm.tm_year + 1900;
    _month = tm.tm_mon + 1;
    _day = tm.tm_mday;
  }
  _isNull = 0;
  return 0;
}

Text TDBDate::format(const Text& fmt) const {
  return dbStrftime(fmt, _year, _month, _day, 0, 0, 0);
}

// --- TDBDateTime -----------------------------------------------------------------------

Ref<TDBDateTime> TDBDateTime::Set(int32_t year, int32_t month, int32_t day, int32_t hours,
                                  int32_t mins, int32_t secs) {
  auto v = std::make_shared<TDBDateTime>();
  v->setFromParts(year, month, day, hours, mins, secs);
  return v;
}

Ref<TDBDateTime> TDBDateTime::SetWithLong(int64_t v) {
  auto dt = std::make_shared<TDBDateTime>();
  dt->setDate(v);
  return dt;
}

Ref<TDBDateTime> TDBDateTime::SetFromString(const Text& date) {
  int32_t y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (!dbStrptime(date, u"%Y-%m-%d %H:%M:%S", y, m, d, hh, mm, ss)) return nullptr;
  return Set(y, m, d, hh, mm, ss);
}

int32_t TDBDateTime::setFromParts(int32_t year, int32_t month, int32_t day, int32_t hours,
                                  int32_t mins, int32_t secs) {
  _year = year;
  _month = month;
  _day = day;
  _hour = hours;
  _minute = mins;
  _second = secs;
  dbMktime(&value, year, month, day, hours, mins, secs);
  _isNull = 0;
  return 0;
}

const Text& TDBDateTime::getString() const {
  text_ = format(u"%Y-%m-%d %H:%M:%S");
  return text_;
}

int32_t TDBDateTime::setDate(int64_t v) {
  value = v;
  std::tm tm;
  if (localParts(v, tm)) {
    _year = tm.tm_year + 1900;
    _month = tm.tm_mon + 1;
    _day = tm.tm_mday;
    _hour = tm.tm_hour;
    _minute = tm.tm_min;
    _second = tm.tm_sec;
  }
  _isNull = 0;
  return 0;
}

Text TDBDateTime::format(const Text& fmt) const {
  return dbStrftime(fmt, _year, _month, _day, _hour, _minute, _second);
}

// --- TDBTime ---------------------------------------------------------------------------

Ref<TDBTime> TDBTime::Set(int32_t hours, int32_t mins, int32_t secs) {
  auto v = std::make_shared<TDBTime>();
  v->setFromParts(hours, mins, secs);
  return v;
}

Ref<TDBTime> TDBTime::SetWithLong(int64_t v) {
  auto t = std::make_shared<TDBTime>();
  t->setDate(v);
  return t;
}

Ref<TDBTime> TDBTime::SetFromString(const Text& date) {
  int32_t y = 0, m = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (!dbStrptime(date, u"%H:%M:%S", y, m, d, hh, mm, ss)) return nullptr;
  return Set(hh, mm, ss);
}

int32_t TDBTime::setFromParts(int32_t hours, int32_t mins, int32_t secs) {
  _hour = hours;
  _minute = mins;
  _second = secs;
  // Day 0 of January 1900: a time of day on 31 December 1899.
  dbMktime(&value, 1900, 1, 0, hours, mins, secs);
  _isNull = 0;
  return 0;
}

const Text& TDBTime::getString() const {
  text_ = format(u"%H:%M:%S");
  return text_;
}

int32_t TDBTime::setDate(int64_t v) {
  value = v;
  // C++ division truncates toward zero and the remainder takes the dividend's sign, so
  // -1 splits into 0 h, 0 min, -1 s. No time zone: an epoch value gives its UTC time.
  _second = static_cast<int32_t>(v % 60);
  v /= 60;
  _minute = static_cast<int32_t>(v % 60);
  v /= 60;
  _hour = static_cast<int32_t>(v % 24);
  _isNull = 0;
  return 0;
}

Text TDBTime::format(const Text& fmt) const {
  return dbStrftime(fmt, 1900, 1, 0, _hour, _minute, _second);
}

}  // namespace dbframe
