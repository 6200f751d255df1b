// Instants as text: the civil calendar in UTC, written to the microsecond and read with or
// without an offset.
#include "database/instant.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "database/conversion.h"
#include "database/exception.h"

namespace dbframe::detail {
namespace {

// Converts between microseconds since 1970 and UTC date-time text, and moves that text into
// parameters and out of cells. Formatting splits the count into days and time of day by floor
// division, then derives the civil date. Parsing checks a fixed 19-character head, reads an
// optional fraction and offset, and recombines them through the inverse date arithmetic.
// readInstant and bindInstant wrap the two and turn a refusal into an error.
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the eras of 400 years
// make every division exact).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day falls at the end of its year and month lengths
  // follow one formula. 1970-01-01 becomes year 1969, era 4, day 135080 of the era: 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Without the last term's correction, day
  // 146096, the end of an era, would come out as year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// Plain division truncates toward zero, which is wrong before 1970: -1 microsecond must be second
// -1 with fraction 999999, not second 0 with a negative fraction.
int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// n digits at t[i], as a number; false when they are not all digits.
bool digits(std::string_view t, std::size_t i, std::size_t n, int64_t& out) {
  if (i + n > t.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (t[k] < '0' || t[k] > '9') return false;
    out = out * 10 + (t[k] - '0');
  }
  return true;
}

// m must be 1 to 12, since it indexes the table; parseInstant checks the month first.
int daysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::size_t formatInstant(int64_t micros, char* out) {
  const int64_t seconds = floorDiv(micros, kMicrosPerSecond);
  const int64_t fraction = micros - seconds * kMicrosPerSecond;
  const int64_t days = floorDiv(seconds, kSecondsPerDay);
  const int64_t inDay = seconds - days * kSecondsPerDay;
  int64_t y = 0;
  int64_t m = 0;
  int64_t d = 0;
  civilFromDays(days, y, m, d);
  // Four-digit years keep the text at 19 characters, or 26 with a fraction, so it fits the 32
  // bytes with its NUL.
  if (y < 1 || y > 9999) return 0;
  const int n =
      std::snprintf(out, 32, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(y),
                    static_cast<int>(m), static_cast<int>(d), static_cast<int>(inDay / 3600),
                    static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
  if (fraction == 0) return static_cast<std::size_t>(n);
  return static_cast<std::size_t>(n + std::snprintf(out + n, static_cast<std::size_t>(32 - n),
                                                    ".%06d", static_cast<int>(fraction)));
}

bool parseInstant(std::string_view t, int64_t& micros) {
  int64_t y = 0;
  int64_t mo = 0;
  int64_t d = 0;
  int64_t h = 0;
  int64_t mi = 0;
  int64_t s = 0;
  // The order matters: the length is tested before any character is indexed directly.
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || (t[10] != ' ' && t[10] != 'T') || !digits(t, 11, 2, h) ||
      t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, s)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) {
    return false;
  }
  std::size_t i = 19;
  int64_t fraction = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t first = i;
    // scale is the worth of the last digit read: ".5" gives 5 * 100000 = 500000, and it reaches 1
    // after six digits.
    int64_t scale = kMicrosPerSecond;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Digits finer than a microsecond are cut: toward the past, as the fraction is
      // added to the second before it.
      if (scale > 1) {
        scale /= 10;
        fraction += (t[i] - '0') * scale;
      }
    }
    if (i == first) return false;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (i < t.size()) {
    if (t[i] == 'Z' && i + 1 == t.size()) {
      ++i;
    } else if (t[i] == '+' || t[i] == '-') {
      const int64_t sign = t[i] == '-' ? -1 : 1;
      int64_t oh = 0;
      int64_t om = 0;
      int64_t os = 0;
      if (!digits(t, i + 1, 2, oh)) return false;
      i += 3;
      if (i < t.size() && t[i] == ':') ++i;
      if (i < t.size() && !digits(t, i, 2, om)) return false;
      if (i < t.size()) i += 2;
      // The server writes an offset of whole seconds as +HH:MM:SS (historical zones).
      if (i < t.size() && t[i] == ':') {
        if (!digits(t, i + 1, 2, os)) return false;
        i += 3;
      }
      // The sign covers minutes and seconds too: "-03:30" is -(3 * 3600 + 30 * 60) = -12600.
      if (oh > 15 || om > 59 || os > 59) return false;
      offset = sign * (oh * 3600 + om * 60 + os);
    }
    if (i != t.size()) return false;
  }
  // Local time minus its offset is UTC: 12:00 at +02:00 is 10:00. micros is assigned only here, so
  // a refused text leaves it unchanged.
  const int64_t seconds =
      daysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + s - offset;
  micros = seconds * kMicrosPerSecond + fraction;
  return true;
}

int64_t readInstant(const Cell& c) {
  const TNativeValue v = CellAccess::native(c);
  const char* want = "an instant (std::chrono::system_clock::time_point)";
  // NULL is handled apart from other unreadable values so that its message can suggest
  // std::optional.
  if (v.kind == TNativeValue::Null) cannotRead(c, v, want, "read it as std::optional to take NULL");
  int64_t micros = 0;
  if (v.kind != TNativeValue::Text || !parseInstant(std::string_view(v.data, v.size), micros)) {
    cannotRead(c, v, want, "not a date-time \"YYYY-MM-DD HH:MM:SS[.f][offset]\"");
  }
  return micros;
}

void bindInstant(Param& p, int64_t micros) {
  char text[32];
  const std::size_t n = formatInstant(micros, text);
  if (n == 0) {
    throw Error("cannot bind parameter " + std::to_string(p.position()) +
                ": the instant is outside the years 1 to 9999");
  }
  // v points into the local buffer, which ends with this function, so the binding must not keep
  // that pointer.
  TNativeValue v;
  v.kind = TNativeValue::Text;
  v.data = text;
  v.size = n;
  CellAccess::bindCopy(p, v);
}

}  // namespace dbframe::detail
