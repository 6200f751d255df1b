// dbStrptime: the one road from text to date and time parts, used by the SetFromString
// factories of the calendar kinds.
#include "database/strptime.h"

#include <limits>

namespace dbframe {

namespace {

// Only ASCII counts: no character beyond U+007F is a digit or whitespace here.
bool isDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

bool isSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The walk over the text and the format. The end of the text is a "character" that is
// neither a digit nor whitespace and matches no format character.
class Scanner {
 public:
  Scanner(const Text& date, const Text& format) : date_(date), format_(format) {}

  bool atDigit() const { return b_ < date_.size() && isDigit(date_[b_]); }
  bool atSpace() const { return b_ < date_.size() && isSpace(date_[b_]); }
  bool atEnd() const { return b_ >= date_.size(); }
  bool at(char16_t c) const { return b_ < date_.size() && date_[b_] == c; }
  void advance() { ++b_; }
  void skipSpaces() {
    while (atSpace())
      ++b_;
  }

  bool formatLeft() const { return p_ < format_.size(); }
  char16_t nextFormat() { return format_[p_++]; }

  // Reads every consecutive digit (the caller has checked there is at least one). False
  // when the number outgrows a signed 32-bit integer: such text is no date, and guarding
  // here keeps the accumulation free of overflow.
  bool readNumber(int32_t& out) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    int32_t n = 0;
    while (atDigit()) {
      const int32_t digit = date_[b_] - u'0';
      if (n > (kMax - digit) / 10) return false;
      n = n * 10 + digit;
      ++b_;
    }
    out = n;
    return true;
  }

  // Once the text shows whitespace, the format moves on to its own next whitespace, so
  // that "12 " satisfies "%H:%M:%S": the conversions passed over are not applied.
  void whitespaceJump() {
    if (!atSpace()) return;
    while (p_ < format_.size() && !isSpace(format_[p_]))
      ++p_;
  }

 private:
  const Text& date_;
  const Text& format_;
  size_t b_ = 0;
  size_t p_ = 0;
};

// A number that must start at the current character and lie within [lo, hi].
bool readRequired(Scanner& s, int32_t lo, int32_t hi, int32_t& out) {
  if (!s.atDigit()) return false;
  int32_t n = 0;
  if (!s.readNumber(n) || n < lo || n > hi) return false;
  out = n;
  return true;
}

}  // namespace

int32_t dbStrptime(const Text& date, const Text& format, int32_t& y, int32_t& m, int32_t& d,
                   int32_t& hh, int32_t& mm, int32_t& ss) {
  constexpr int32_t kAny = std::numeric_limits<int32_t>::max();
  Scanner s(date, format);
  while (s.formatLeft()) {
    const char16_t f = s.nextFormat();
    if (f != u'%') {
      if (isSpace(f)) {
        s.skipSpaces();
      } else if (s.at(f)) {
        s.advance();
      } else {
        return 0;
      }
      continue;
    }
    if (!s.formatLeft()) return 0;
    const char16_t c = s.nextFormat();
    switch (c) {
      case u'Y':
        // A year may be left out at whitespace or at the end of the text.
        if (!s.atEnd() && !s.atSpace()) {
          if (!readRequired(s, 0, kAny, y)) return 0;
        }
        s.whitespaceJump();
        break;
      case u'm':
        if (!readRequired(s, 1, 12, m)) return 0;
        s.whitespaceJump();
        break;
      case u'd':
        // Days are not checked against the month: 2015-02-30 is for mktime to normalise.
        if (!readRequired(s, 0, 31, d)) return 0;
        s.whitespaceJump();
        break;
      case u'H':
        if (!readRequired(s, 0, 23, hh)) return 0;
        s.whitespaceJump();
        break;
      case u'M':
      case u'S':
        // Minutes and seconds may be left out at whitespace or at the end of the text;
        // then the format goes on at once, without a whitespace jump.
        if (s.atEnd() || s.atSpace()) break;
        if (!readRequired(s, 0, 59, c == u'M' ? mm : ss)) return 0;
        s.whitespaceJump();
        break;
      case u'%':
        if (!s.at(u'%')) return 0;
        s.advance();
        break;
      default:
        // Not a conversion of this parser: nothing is read.
        s.whitespaceJump();
        break;
    }
  }
  return 1;
}

}  // namespace dbframe
