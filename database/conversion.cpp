// The built-in conversions' slow paths: numbers from other kinds and from text, exactly
// or not at all, and the refusals that say what a column held.
#include "database/conversion.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "database/detail/utf8.h"
#include "database/exception.h"
#include "database/textconv.h"

namespace dbframe {
namespace detail {
namespace {

// Takes over when the inline templates of conversion.h meet a column that isn't of the usual kind
// or doesn't fit the type asked for. Integer targets and bool go through integerOf, which reduces
// the value to a sign and a 64-bit magnitude, so that one pair covers both the signed and unsigned
// ranges before the caller applies its own limit. Whatever can't be converted ends in cannotRead,
// and the code relies on that call not returning. The bind functions go the other way, filling a
// TNativeValue for CellAccess. No state is kept between calls.
constexpr const char* kTakeNull = "read it as std::optional to take NULL";

// A decimal text as an integer: "[+-]digits[.digits]" whose fraction is all zeros.
enum class Decimal { NotANumber, NotWhole, TooLarge, Whole };

// The outputs are meaningful only for Whole. "12.00" and "12." give 12, "12.50" is NotWhole, and
// ".5" is NotANumber because a digit must come before the point. "-0" comes back as negative with
// magnitude 0, which callers have to allow for.
Decimal wholeDecimal(std::string_view t, bool& negative, uint64_t& magnitude) {
  std::size_t i = 0;
  negative = false;
  magnitude = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  const std::size_t digits = i;
  bool tooLarge = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(t[i] - '0');
    // Tests before multiplying, since the product would wrap silently. After 1844674407370955161 a
    // final 5 still fits and a 6 doesn't. The flag is kept instead of returning at once because
    // the rest of the text decides first: twenty nines followed by "x" is not a number, and
    // followed by ".5" is not whole.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) tooLarge = true;
    magnitude = magnitude * 10 + d;
  }
  if (i == digits) return Decimal::NotANumber;
  bool whole = true;
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      if (t[i] != '0') whole = false;
  }
  if (i != t.size()) {
    // A real's text ("1e+20"): a number, but not one that reads as an integer exactly here.
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() ? Decimal::NotWhole
                                                               : Decimal::NotANumber;
  }
  if (!whole) return Decimal::NotWhole;
  return tooLarge ? Decimal::TooLarge : Decimal::Whole;
}

// A real that is whole, as the integer it is; false when it is not whole or not in
// [-2^63, 2^64).
bool wholeReal(double d, bool& negative, uint64_t& magnitude) {
  if (!(d > -9223372036854775809.0 && d < 18446744073709551616.0) || std::trunc(d) != d) {
    return false;
  }
  negative = d < 0;
  magnitude = negative
                  ? (d <= -9223372036854775808.0 ? uint64_t{1} << 63 : static_cast<uint64_t>(-d))
                  : static_cast<uint64_t>(d);
  return true;
}

// The integer a column holds, as a sign and a magnitude; throws for what holds none.
void integerOf(const Cell& c, const TNativeValue& v, const char* want, bool& negative,
               uint64_t& magnitude) {
  switch (v.kind) {
    case TNativeValue::Integer:
    case TNativeValue::Boolean:
      negative = v.integer < 0;
      // Negating in unsigned arithmetic avoids signed overflow for the lowest int64_t, whose
      // magnitude 2^63 has no positive int64_t.
      magnitude =
          negative ? 0 - static_cast<uint64_t>(v.integer) : static_cast<uint64_t>(v.integer);
      return;
    case TNativeValue::Real:
      if (!std::isfinite(v.real)) cannotRead(c, v, want, "not a finite number");
      if (std::trunc(v.real) != v.real) cannotRead(c, v, want, "not a whole number");
      if (!wholeReal(v.real, negative, magnitude)) cannotRead(c, v, want, "out of range");
      return;
    case TNativeValue::Text:
      switch (wholeDecimal(std::string_view(v.data, v.size), negative, magnitude)) {
        case Decimal::Whole:
          return;
        case Decimal::NotWhole:
          cannotRead(c, v, want, "not a whole number");
        case Decimal::TooLarge:
          cannotRead(c, v, want, "out of range");
        case Decimal::NotANumber:
          cannotRead(c, v, want, "not a number");
      }
      break;
    case TNativeValue::Null:
      cannotRead(c, v, want, kTakeNull);
    case TNativeValue::Blob:
      break;
  }
  cannotRead(c, v, want);
}

std::string_view textOf(const TNativeValue& v) {
  return std::string_view(v.data, v.size);
}

}  // namespace

int64_t readSigned(const Cell& c, const TNativeValue& v, int64_t min, int64_t max,
                   const char* want) {
  // integerOf would accept a boolean as 0 or 1, so it has to be refused before that call.
  if (v.kind == TNativeValue::Boolean) cannotRead(c, v, want);
  bool negative = false;
  uint64_t magnitude = 0;
  integerOf(c, v, want, negative, magnitude);
  // The negative side reaches one further than the positive: for min -128 and max 127 the limit is
  // 128 below zero and 127 above, so -128 passes and 128 does not.
  const uint64_t limit = negative ? 0 - static_cast<uint64_t>(min) : static_cast<uint64_t>(max);
  if (magnitude > limit) cannotRead(c, v, want, "out of range");
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

uint64_t readUnsigned(const Cell& c, const TNativeValue& v, uint64_t max, const char* want) {
  if (v.kind == TNativeValue::Boolean) cannotRead(c, v, want);
  bool negative = false;
  uint64_t magnitude = 0;
  integerOf(c, v, want, negative, magnitude);
  // A negative sign with magnitude 0 is let through, so the text "-0" reads as 0.
  if ((negative && magnitude != 0) || magnitude > max) cannotRead(c, v, want, "out of range");
  return magnitude;
}

double readReal(const Cell& c, const TNativeValue& v, bool single) {
  const char* want = single ? "a float" : "a double";
  double d = 0;
  switch (v.kind) {
    case TNativeValue::Real:
      d = v.real;
      break;
    case TNativeValue::Integer:
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      d = static_cast<double>(v.integer);
      break;
    case TNativeValue::Text: {
      const std::string_view t = textOf(v);
      const char* begin = t.data();
      const char* end = begin + t.size();
      // from_chars takes no '+'; the servers write none, a program might.
      if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
      const auto r = std::from_chars(begin, end, d);
      // Requiring the parse to reach the end refuses trailing characters, as in "12abc". "+-5"
      // fails too, because its plus was left in place.
      if (begin == end || r.ec == std::errc::invalid_argument || r.ptr != end) {
        cannotRead(c, v, want, "not a number");
      }
      // from_chars leaves d unchanged on a range error, so the value is parsed again; strtod needs
      // a terminated string, hence the copy.
      if (r.ec == std::errc::result_out_of_range) {
        // Beyond a double's range: infinity, as the engines read such a text themselves;
        // a value below its smallest, zero (of its sign).
        d = std::strtod(std::string(t).c_str(), nullptr);
      }
      break;
    }
    case TNativeValue::Null:
      cannotRead(c, v, want, kTakeNull);
    default:
      cannotRead(c, v, want);
  }
  // Checked before the caller narrows to float, where an out-of-range finite value would be
  // undefined behaviour. 1e39 is refused, while infinities and NaN pass.
  if (single && std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    cannotRead(c, v, want, "out of range");
  }
  return d;
}

bool readBool(const Cell& c, const TNativeValue& v) {
  const char* want = "a bool";
  // Conversion<bool>::read has already answered 0 and 1, so an integer arriving here is some other
  // value, such as 2. Calling this directly with 1 would refuse it.
  if (v.kind == TNativeValue::Integer || v.kind == TNativeValue::Boolean) {
    cannotRead(c, v, want, "only 0 and 1 read as a bool");
  }
  bool negative = false;
  uint64_t magnitude = 0;
  integerOf(c, v, want, negative, magnitude);
  // Reals and texts get this far: 1.0 and "1.0" are true, "-0" is false, and -1 is refused
  // although its magnitude is 1.
  if (magnitude > 1 || (negative && magnitude != 0)) {
    cannotRead(c, v, want, "only 0 and 1 read as a bool");
  }
  return magnitude == 1;
}

std::string_view readText(const Cell& c, const TNativeValue& v) {
  switch (v.kind) {
    case TNativeValue::Text:
      return textOf(v);
    case TNativeValue::Integer:
    case TNativeValue::Real:
    case TNativeValue::Boolean:
      // A number's TNativeValue carries no characters, so the view comes from the cell's own text
      // instead of from v.
      return textOf(CellAccess::nativeText(c));
    case TNativeValue::Null:
      cannotRead(c, v, "text", kTakeNull);
    case TNativeValue::Blob:
      break;
  }
  cannotRead(c, v, "text", "read a blob as Bytes or std::vector<std::byte>");
}

Bytes readBytes(const Cell& c, const TNativeValue& v) {
  // The result is a view of the bytes v points at, not a copy.
  if (v.kind == TNativeValue::Blob || v.kind == TNativeValue::Text) return Bytes(v.data, v.size);
  if (v.kind == TNativeValue::Null) cannotRead(c, v, "bytes", kTakeNull);
  cannotRead(c, v, "bytes", "a number is not bytes");
}

void bindUnsigned(Param& p, uint64_t v) {
  // From 2^63 upwards the cast below would turn the value negative, so it is refused rather than
  // stored as another number.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw Error("cannot bind parameter " + std::to_string(p.position()) + ": " + std::to_string(v) +
                " is beyond the engines' 64-bit integers");
  }
  TNativeValue n;
  n.kind = TNativeValue::Integer;
  n.integer = static_cast<int64_t>(v);
  CellAccess::bind(p, n);
}

void bindText(Param& p, const Text& v) {
  std::string utf8;
  encodeUtf8(v.data(), v.size(), utf8);
  TNativeValue n;
  n.kind = TNativeValue::Text;
  n.data = utf8.data();
  n.size = utf8.size();
  // utf8 is destroyed on return, so the bytes must be copied. For the same reason Text is not
  // listed in bindsInPlace, whose arguments wait to be bound together.
  CellAccess::bindCopy(p, n);
}

}  // namespace detail

Text Conversion<Text>::read(const Cell& c) {
  // Going through the string_view conversion gives Text the same refusals and number formatting;
  // the decoded result owns its characters and outlives the row.
  const std::string_view utf8 = Conversion<std::string_view>::read(c);
  Text out;
  detail::decodeUtf8(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), false, out);
  return out;
}

}  // namespace dbframe
