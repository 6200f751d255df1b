// libFuzzer target for the date and time text: dbStrptime with any text and format, and
// dbStrftime and dbMktime with any format and parts, and the calendar kinds' round trip.
//
// Input: TEXT NUL FORMAT NUL PARTS. TEXT and FORMAT take one character per byte, except
// that the byte FF followed by two bytes gives the code unit they spell (high byte first),
// so that any 16-bit character, NUL included, can be written. PARTS are up to six
// little-endian 32-bit integers (year, month, day, hour, minute, second); a part whose
// bytes are missing keeps a default.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/dates.h"
#include "database/strptime.h"
#include "fuzz/property_check.h"

using dbframe::Text;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Characters up to an unescaped NUL (consumed) or the end of the input.
  Text text() {
    Text t;
    while (pos_ < size_) {
      const uint8_t b = data_[pos_++];
      if (b == 0) break;
      if (b == 0xFF && size_ - pos_ >= 2) {
        t += static_cast<char16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
        pos_ += 2;
      } else {
        t += static_cast<char16_t>(b);
      }
    }
    return t;
  }

  int32_t int32(int32_t fallback) {
    if (size_ - pos_ < 4) return fallback;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | data_[pos_ + static_cast<size_t>(i)];
    pos_ += 4;
    return static_cast<int32_t>(v);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

bool isSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// No conversion writes a negative number, so this marks a part left alone.
constexpr int32_t kUnwritten = -7;

bool untouchedOr(int32_t v, int32_t lo, int32_t hi) {
  return v == kUnwritten || (v >= lo && v <= hi);
}

void parse(const Text& text, const Text& format) {
  int32_t y = kUnwritten, m = kUnwritten, d = kUnwritten;
  int32_t hh = kUnwritten, mm = kUnwritten, ss = kUnwritten;
  const int32_t r = dbframe::dbStrptime(text, format, y, m, d, hh, mm, ss);
  check(r == 0 || r == 1, "dbStrptime answered neither 0 nor 1");
  check(untouchedOr(y, 0, INT32_MAX), "year written out of range");
  check(untouchedOr(m, 1, 12), "month written out of range");
  check(untouchedOr(d, 0, 31), "day written out of range");
  check(untouchedOr(hh, 0, 23), "hour written out of range");
  check(untouchedOr(mm, 0, 59), "minute written out of range");
  check(untouchedOr(ss, 0, 59), "second written out of range");

  // A format of plain characters (no conversion, no whitespace) matches exactly the
  // texts it begins.
  bool plain = true;
  for (char16_t c : format)
    plain = plain && c != u'%' && !isSpace(c);
  if (plain) {
    const bool prefix = text.compare(0, format.size(), format) == 0;
    check(r == (prefix ? 1 : 0), "plain format matched other than as a prefix");
    check(y == kUnwritten && m == kUnwritten && d == kUnwritten && hh == kUnwritten &&
              mm == kUnwritten && ss == kUnwritten,
          "plain format wrote a part");
  }
}

// What the calendar kinds print must parse back to the same parts. A month the text left
// out (the whitespace jump passed over it) arrives as 0, which prints as no month can
// be read back: only dates with a month are compared.
void roundTrip(const Text& text) {
  auto hasMonth = [](int32_t month) { return month >= 1 && month <= 12; };
  if (auto v = dbframe::TDBDate::SetFromString(text); v && hasMonth(v->getMonth())) {
    auto w = dbframe::TDBDate::SetFromString(v->getString());
    check(w && w->getYear() == v->getYear() && w->getMonth() == v->getMonth() &&
              w->getDay() == v->getDay(),
          "a date does not read back from its text");
  }
  if (auto v = dbframe::TDBDateTime::SetFromString(text); v && hasMonth(v->getMonth())) {
    auto w = dbframe::TDBDateTime::SetFromString(v->getString());
    check(w && w->getYear() == v->getYear() && w->getMonth() == v->getMonth() &&
              w->getDay() == v->getDay() && w->getHour() == v->getHour() &&
              w->getMinute() == v->getMinute() && w->getSecond() == v->getSecond(),
          "a date-time does not read back from its text");
  }
  if (auto v = dbframe::TDBTime::SetFromString(text)) {
    auto w = dbframe::TDBTime::SetFromString(v->getString());
    check(w && w->getHour() == v->getHour() && w->getMinute() == v->getMinute() &&
              w->getSecond() == v->getSecond(),
          "a time does not read back from its text");
  }
}

void format(const Text& fmt, Reader& in) {
  const int32_t year = in.int32(2015);
  const int32_t month = in.int32(3);
  const int32_t day = in.int32(4);
  const int32_t hour = in.int32(10);
  const int32_t minute = in.int32(20);
  const int32_t second = in.int32(30);

  int64_t converted = 0;
  dbframe::dbMktime(&converted, year, month, day, hour, minute, second);

  const Text out = dbframe::dbStrftime(fmt, year, month, day, hour, minute, second);
  check(out.size() <= 1023, "dbStrftime gave more than 1023 characters");
  for (char16_t c : out)
    check(c <= 0xFF, "dbStrftime gave a character that is no byte value");

  // Without a conversion strftime copies the format, which ends at the first character
  // whose low byte is 0; output that would not fit gives empty text.
  Text fmt8;
  bool conversion = false;
  for (char16_t c : fmt) {
    const char16_t low = c & 0xFF;
    if (low == 0) break;
    conversion = conversion || low == u'%';
    fmt8 += low;
  }
  const bool representable = int64_t{year} - 1900 >= INT_MIN && int64_t{month} - 1 >= INT_MIN;
  if (!conversion && representable) {
    check(out == (fmt8.size() <= 1023 ? fmt8 : Text()), "a plain format was not copied");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Reader in(data, size);
  const Text text = in.text();
  const Text fmt = in.text();
  parse(text, fmt);
  roundTrip(text);
  format(fmt, in);
  return 0;
}
