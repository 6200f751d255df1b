// Reading MariaDB result columns into values: one mapping from column types to value kinds,
// and the conversions from the text and from the binary protocol that give the same values.
#include "dbmariadb/values.h"

#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>

#include "database/blob.h"
#include "database/detail/ascii_widen.h"
#include "database/detail/utf8.h"
#include "database/detail/value_slot.h"
#include "database/value.h"

namespace dbframe::my_values {
namespace {

// The binary character set: its strings are bytes, not text.
constexpr unsigned int kBinaryCharset = 63;

using detail::reusable;

// Empty text leaves the value flagged null, so the object alone does not tell '' from NULL; the
// flags fromTextRow writes do, 0 for '' and 1 for NULL.
[[gnu::always_inline]] inline void setText(const char* data, std::size_t length,
                                           Ref<TDBType>& slot) {
  TDBString* v = reusable<TDBString>(slot);
  detail::decodeUtf8Again(reinterpret_cast<const unsigned char*>(data), length, v->value);
  v->_isNull = v->value.empty() ? 1 : 0;
}

// The null flag is written with the number because a slot cleared for a NULL in an earlier row
// keeps its object and may be filled again.
void setInt(int32_t n, Ref<TDBType>& slot) {
  TDBInt* v = reusable<TDBInt>(slot);
  v->value = n;
  v->_isNull = 0;
}

void setLong(int64_t n, Ref<TDBType>& slot) {
  TDBLong* v = reusable<TDBLong>(slot);
  v->value = n;
  v->_isNull = 0;
}

// Above 2^63-1 an unsigned number has no TDBLong: its exact decimal text stands in, never
// a negative number.
void setUnsigned(uint64_t n, Ref<TDBType>& slot) {
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    setLong(static_cast<int64_t>(n), slot);
    return;
  }
  // The largest value, 2^64-1, has 20 digits, so to_chars cannot run out of room here.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  setText(buffer, static_cast<std::size_t>(r.ptr - buffer), slot);
}

// BIT values come as big-endian bytes in both protocols.
uint64_t bits(const char* data, unsigned long length) {
  // Each byte moves the earlier ones up by eight bits: the bytes 01 02 give 1 * 256 + 2 = 258.
  // Without the cast to unsigned char, a byte from 80 up could sign-extend and overwrite the bits
  // above it. BIT has at most 64 bits, so eight bytes just fit.
  uint64_t n = 0;
  for (unsigned long i = 0; i < length; ++i)
    n = n << 8 | static_cast<unsigned char>(data[i]);
  return n;
}

// An unsigned number as an integer, or above 2^63-1 as its digits in scratch.
void unsignedValue(uint64_t n, char* scratch, TNativeValue& out) {
  if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.kind = TNativeValue::Integer;
    out.integer = static_cast<int64_t>(n);
    return;
  }
  const auto r = std::to_chars(scratch, scratch + kScratchBytes, n);
  out.kind = TNativeValue::Text;
  // The value only points at scratch, so it holds until the same scratch is written again.
  out.data = scratch;
  out.size = static_cast<std::size_t>(r.ptr - scratch);
}

// The result starts at zero because from_chars leaves its target alone when it finds no number or
// one out of range; both therefore read as 0.
template <class Number>
Number parsed(const char* data, unsigned long length) {
  Number v{};
  std::from_chars(data, data + length, v);
  return v;
}

// An integer as the server writes it: an optional '-', then digits, within the column's
// type. Read in one pass without from_chars' checks, which such text never needs.
uint64_t digitsValue(const char* data, unsigned long length) {
  uint64_t n = 0;
  for (unsigned long i = 0; i < length; ++i)
    n = n * 10 + static_cast<unsigned char>(data[i] - '0');
  return n;
}
int64_t integerText(const char* data, unsigned long length) {
  // The digits are gathered unsigned and then subtracted from 0, so that the lowest BIGINT works:
  // 9223372036854775808 is too large for int64_t, but 0 minus it, modulo 2^64, is the bit pattern
  // of -2^63.
  if (length > 0 && data[0] == '-')
    return static_cast<int64_t>(0 - digitsValue(data + 1, length - 1));
  return static_cast<int64_t>(digitsValue(data, length));
}

// Writes v in decimal, padded with zeros to at least width, and answers the position after the
// last digit, with no terminator. Width is a minimum: 7 at width 2 gives "07", while 838 at width
// 2 stays "838".
char* digits(char* out, unsigned long v, int width) {
  char buffer[24];
  int n = 0;
  // The remainders come lowest digit first, hence the backward copy at the end. Testing after the
  // step gives 0 its one digit.
  do {
    buffer[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i)
    *out++ = '0';
  while (n > 0)
    *out++ = buffer[--n];
  return out;
}

}  // namespace

double doubleOfText(const char* data, unsigned long length) {
  // The common case (as the server writes most values: "-1234.25", up to 15 or so digits,
  // no exponent) without from_chars: an integer of digits up to 2^53 and a power of ten
  // up to 10^22 are both exact as doubles, so their one division is the correctly rounded
  // value, which is what from_chars answers. Anything else goes to from_chars.
#if FLT_EVAL_METHOD == 0
  static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The division is exact to the last bit only where doubles are not computed in a wider format,
  // since a second rounding could change the result; elsewhere this whole block is left out.
  const bool negative = length > 0 && data[0] == '-';
  unsigned long i = negative ? 1 : 0;
  uint64_t digits = 0;
  unsigned long count = 0;
  // The value length stands for "no point yet", so a second point fails the test in the loop and
  // ends the scan.
  unsigned long point = length;  // where the point is, or none
  for (; i < length; ++i) {
    const unsigned d = static_cast<unsigned char>(data[i]) - static_cast<unsigned>('0');
    if (d < 10) {
      digits = digits * 10 + d;
      ++count;
    } else if (data[i] == '.' && point == length) {
      point = i;
    } else {
      break;
    }
  }
  // For "-1234.25" the length is 8 and the point is at 5, which leaves 2 digits after it: 123425 /
  // 100 = 1234.25, then negated.
  const unsigned long after = point == length ? 0 : length - point - 1;
  // A scan that stopped early, at an exponent for instance, fails the first test. At most 19
  // digits keeps the sum below 2^64, so it cannot have wrapped to a small number that passes the
  // 2^53 test, and the limit of 22 keeps the index inside kTens.
  if (i == length && count > 0 && count <= 19 && digits <= (uint64_t{1} << 53) && after <= 22) {
    const double v = static_cast<double>(digits) / kTens[after];
    // Negating the double rather than the integer keeps the sign of "-0", as from_chars does.
    return negative ? -v : v;
  }
#endif
  double v = 0;
  std::from_chars(data, data + length, v);
  return v;
}

// Both protocols and kindOf take their choice from this one mapping, so a type changed here
// changes everywhere in step.
Column columnOf(const MYSQL_FIELD& f) {
  Column c;
  c.decimals = f.decimals;
  const bool isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      c.read = Read::Int;
      break;
    case MYSQL_TYPE_LONG:
      // Unsigned INT reaches 4294967295, past int32_t. The smaller unsigned types, up to 16777215
      // for MEDIUMINT, still fit and need no such split.
      c.read = isUnsigned ? Read::UnsignedLong : Read::Int;
      break;
    case MYSQL_TYPE_LONGLONG:
      c.read = isUnsigned ? Read::UnsignedLong : Read::Long;
      break;
    case MYSQL_TYPE_FLOAT:
      c.read = Read::Float;
      break;
    case MYSQL_TYPE_DOUBLE:
      c.read = Read::Double;
      break;
    case MYSQL_TYPE_BIT:
      c.read = Read::Bit;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      c.read = Read::Date;
      break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      c.read = Read::DateTime;
      break;
    case MYSQL_TYPE_TIME:
      c.read = Read::Time;
      break;
    // DECIMAL stays text to keep its digits exact. These types are named here because the server
    // marks numbers with the binary character set too, and the default would read them as blobs.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_NULL:
      c.read = Read::Text;
      break;
    default:
      // BLOB and TEXT columns share their type codes; only the character set tells them apart.
      c.read = f.charsetnr == kBinaryCharset ? Read::Blob : Read::Text;
      break;
  }
  return c;
}

// The kind describes the column, not each object: an unsigned BIGINT is reported as a long though
// a value above 2^63-1 is filled in as a string, and dates have their own kinds though they too
// are filled in as strings.
int32_t kindOf(const MYSQL_FIELD& field) {
  switch (columnOf(field).read) {
    case Read::Int:
      return DBTYPE_INT;
    case Read::Long:
    case Read::UnsignedLong:
    case Read::Bit:
      return DBTYPE_LONG;
    case Read::Float:
      return DBTYPE_FLOAT;
    case Read::Double:
      return DBTYPE_DOUBLE;
    case Read::Date:
      return DBTYPE_DATE;
    case Read::DateTime:
      return DBTYPE_DATETIME;
    case Read::Time:
      return DBTYPE_TIME;
    case Read::Blob:
      return DBTYPE_BLOB;
    case Read::Text:
      break;
  }
  return DBTYPE_STRING;
}

// Runs the row reader on a row of one. The NULL flag is dropped, so a null data pointer shows only
// as a cleared slot.
void fromText(const Column& column, const char* data, unsigned long length, Ref<TDBType>& slot) {
  int8_t null = 0;
  fromTextRow(&column, 1, &data, &length, &slot, &null);
}

void fromTextRow(const Column* columns, std::size_t count, const char* const* data,
                 const unsigned long* lengths, Ref<TDBType>* slots, int8_t* nulls) {
  // One loop for the row, its dispatch and every kind's filling inline: a value costs no
  // call of its own.
  for (std::size_t i = 0; i < count; ++i) {
    const char* text = data[i];
    Ref<TDBType>& slot = slots[i];
    nulls[i] = text == nullptr ? 1 : 0;
    if (text == nullptr) {
      // A slot that never held a value stays empty for a NULL, so readers of the slot have to go
      // by the flag in nulls.
      if (slot) slot->clear();
      continue;
    }
    // The length bounds the value, not a zero byte, since binary data may contain zeros.
    const unsigned long n = lengths[i];
    switch (columns[i].read) {
      case Read::Int:
        setInt(static_cast<int32_t>(integerText(text, n)), slot);
        break;
      case Read::Long:
        setLong(integerText(text, n), slot);
        break;
      case Read::UnsignedLong:
        setUnsigned(digitsValue(text, n), slot);
        break;
      case Read::Float: {
        TDBFloat* v = reusable<TDBFloat>(slot);
        // Parsed straight to float: going through double would round twice and could end on a
        // neighbouring float.
        v->value = parsed<float>(text, n);
        v->_isNull = 0;
        break;
      }
      case Read::Double: {
        TDBDouble* v = reusable<TDBDouble>(slot);
        v->value = doubleOfText(text, n);
        v->_isNull = 0;
        break;
      }
      case Read::Bit:
        setUnsigned(bits(text, n), slot);
        break;
      case Read::Blob:
        reusable<TDBBlob>(slot)->refill(text, static_cast<int32_t>(n));
        break;
      case Read::Date:
      case Read::DateTime:
      case Read::Time:
      case Read::Text:
        setText(text, n, slot);
        break;
    }
  }
}

// The caller deals with NULL beforehand: the reads through fixed dereference it unchecked, and it
// has to point at storage of the type the column is bound to.
void fromBinary(const Column& column, const void* fixed, const char* bytes, unsigned long length,
                Ref<TDBType>& slot) {
  switch (column.read) {
    case Read::Int:
      // Even the small integer types are bound as int64_t, so the full width is read and then
      // narrowed; the column types behind this read fit in 32 bits.
      setInt(static_cast<int32_t>(*static_cast<const int64_t*>(fixed)), slot);
      break;
    case Read::Long:
      setLong(*static_cast<const int64_t*>(fixed), slot);
      break;
    case Read::UnsignedLong:
      setUnsigned(*static_cast<const uint64_t*>(fixed), slot);
      break;
    case Read::Float: {
      TDBFloat* v = reusable<TDBFloat>(slot);
      std::memcpy(&v->value, fixed, sizeof(float));
      v->_isNull = 0;
      break;
    }
    case Read::Double: {
      TDBDouble* v = reusable<TDBDouble>(slot);
      std::memcpy(&v->value, fixed, sizeof(double));
      v->_isNull = 0;
      break;
    }
    case Read::Date:
    case Read::DateTime:
    case Read::Time: {
      char text[kScratchBytes];
      const std::size_t n =
          timeText(*static_cast<const MYSQL_TIME*>(fixed), column.read, column.decimals, text);
      setText(text, n, slot);
      break;
    }
    // These arrive as the same bytes in both protocols, so the text reader serves them as well.
    case Read::Bit:
    case Read::Blob:
    case Read::Text:
      fromText(column, bytes, length, slot);
      break;
  }
}

// Text and blobs are not copied: out points into data and is good only as long as those bytes are.
// Of the reads here only BIT may write to scratch. A NULL must be sorted out before the call.
void nativeFromText(const Column& column, const char* data, unsigned long length, char* scratch,
                    TNativeValue& out) {
  switch (column.read) {
    case Read::Int:
    case Read::Long:
      out.kind = TNativeValue::Integer;
      out.integer = integerText(data, length);
      return;
    case Read::UnsignedLong: {
      const uint64_t n = digitsValue(data, length);
      // Above 2^63-1 the server's digits stand: an int64_t refuses them, a uint64_t takes them.
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      out.kind = TNativeValue::Integer;
      out.integer = static_cast<int64_t>(n);
      return;
    }
    case Read::Float:
      out.kind = TNativeValue::Real;
      out.real = static_cast<double>(parsed<float>(data, length));
      return;
    case Read::Double:
      out.kind = TNativeValue::Real;
      out.real = doubleOfText(data, length);
      return;
    case Read::Bit:
      unsignedValue(bits(data, length), scratch, out);
      return;
    case Read::Blob:
      out.kind = TNativeValue::Blob;
      out.data = data;
      out.size = length;
      return;
    case Read::Date:
    case Read::DateTime:
    case Read::Time:
    case Read::Text:
      break;
  }
  out.kind = TNativeValue::Text;
  out.data = data;
  out.size = length;
}

void nativeFromBinary(const Column& column, const void* fixed, const char* bytes,
                      unsigned long length, char* scratch, TNativeValue& out) {
  switch (column.read) {
    case Read::Int:
    case Read::Long:
      out.kind = TNativeValue::Integer;
      // Eight bytes are copied for the small integer types too, as they are bound at that width.
      std::memcpy(&out.integer, fixed, sizeof(int64_t));
      return;
    case Read::UnsignedLong: {
      uint64_t n = 0;
      std::memcpy(&n, fixed, sizeof n);
      unsignedValue(n, scratch, out);
      return;
    }
    case Read::Float: {
      float f = 0;
      std::memcpy(&f, fixed, sizeof f);
      out.kind = TNativeValue::Real;
      out.real = static_cast<double>(f);
      return;
    }
    case Read::Double:
      out.kind = TNativeValue::Real;
      std::memcpy(&out.real, fixed, sizeof(double));
      return;
    case Read::Date:
    case Read::DateTime:
    case Read::Time:
      out.kind = TNativeValue::Text;
      out.data = scratch;
      out.size =
          timeText(*static_cast<const MYSQL_TIME*>(fixed), column.read, column.decimals, scratch);
      return;
    case Read::Bit:
    case Read::Blob:
    case Read::Text:
      nativeFromText(column, bytes, length, scratch, out);
      return;
  }
}

// Expects out to hold a number and replaces it in place. The number is read before kind changes,
// and scratch has room for the longest result: 20 characters for an int64_t, 24 for a double.
void numberText(const Column& column, char* scratch, TNativeValue& out) {
  char* end = scratch + kScratchBytes;
  std::to_chars_result r{scratch, std::errc()};
  if (out.kind == TNativeValue::Integer) {
    r = std::to_chars(scratch, end, out.integer);
  } else if (column.read == Read::Float) {
    // Narrowed back to float first, so that the shortest form is the float's own: 0.1 from a FLOAT
    // column gives "0.1", where the widened double would give "0.10000000149011612".
    r = std::to_chars(scratch, end, static_cast<float>(out.real));
  } else {
    r = std::to_chars(scratch, end, out.real);
  }
  out.kind = TNativeValue::Text;
  out.data = scratch;
  out.size = static_cast<std::size_t>(r.ptr - scratch);
}

namespace {

// textType answers these codes and kTextColumns tells the reader what the other four mean. This
// one is not in that table and must stay different from all of them.
constexpr int32_t kQuickNone = 0;
constexpr int32_t kQuickInteger = 1;
constexpr int32_t kQuickReal = 2;
constexpr int32_t kQuickText = 3;
constexpr int32_t kQuickBlob = 4;

const TextCell& cellOf(void* value) {
  return *static_cast<const TextCell*>(value);
}
// The cell holds the address of the current row pointer, not the row itself, so the same cells
// serve each new row without being rebuilt. What they yield changes with every fetch.
const char* dataOf(const TextCell& c) {
  return (*c.row)[c.column];
}
unsigned long lengthOf(const TextCell& c) {
  return (*c.lengths)[c.column];
}

// No range check: column has to be below the number of cells.
void* textValue(void* cells, int32_t column) {
  return static_cast<TextCell*>(cells) + column;
}

int32_t textType(void* value) {
  const TextCell& c = cellOf(value);
  const char* data = dataOf(c);
  // Tested first because the readers below use the data pointer unchecked; they are meant to be
  // called only after textType has named their type.
  if (data == nullptr) return kQuickNone;
  const unsigned long length = lengthOf(c);
  switch (c.how.read) {
    case Read::Int:
    case Read::Long:
      return kQuickInteger;
    case Read::UnsignedLong:
      // The digits are decoded here just to choose the type, and again by textInteger.
      // 9223372036854775807 is an integer, 9223372036854775808 is not.
      return digitsValue(data, length) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? kQuickInteger
                 : kQuickNone;
    case Read::Float:
    case Read::Double:
      return kQuickReal;
    case Read::Bit:
      // BIT comes as raw bytes, which textInteger would misread as digits.
      return kQuickNone;
    case Read::Blob:
    case Read::Date:
    case Read::DateTime:
    case Read::Time:
    case Read::Text:
      break;
  }
  // textCount answers an int32_t, so a longer value must not get as far as being counted there.
  if (length > static_cast<unsigned long>(std::numeric_limits<int32_t>::max())) return kQuickNone;
  return c.how.read == Read::Blob ? kQuickBlob : kQuickText;
}

int64_t textInteger(void* value) {
  const TextCell& c = cellOf(value);
  // The cast cannot turn negative, since textType calls such a column an integer only up to
  // 2^63-1.
  return c.how.read == Read::UnsignedLong
             ? static_cast<int64_t>(digitsValue(dataOf(c), lengthOf(c)))
             : integerText(dataOf(c), lengthOf(c));
}

double textReal(void* value) {
  const TextCell& c = cellOf(value);
  // A FLOAT reads as the float it is, widened, as by the other paths.
  return c.how.read == Read::Float ? static_cast<double>(parsed<float>(dataOf(c), lengthOf(c)))
                                   : doubleOfText(dataOf(c), lengthOf(c));
}

const void* textBytes(void* value) {
  return dataOf(cellOf(value));
}

int32_t textCount(void* value) {
  return static_cast<int32_t>(lengthOf(cellOf(value)));
}

}  // namespace

// Filled by position, so the order has to follow the fields of TNativeColumns; two codes swapped
// by mistake would still compile. textBytes appears twice because text and blobs are both handed
// out as plain pointers to the row's bytes.
const TNativeColumns kTextColumns = {textValue,  textType,   kQuickInteger, kQuickReal,
                                     kQuickText, kQuickBlob, textInteger,   textReal,
                                     textBytes,  textBytes,  textCount};

bool holdsLoneSurrogate(const char* bytes, std::size_t n) {
  const char* end = bytes + n;
  // ED is never a continuation byte in UTF-8, so each one found starts a sequence and the search
  // can jump from one to the next.
  for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));
       ++p) {
    // The second byte decides: ED 9F BF is the valid U+D7FF, ED A0 80 the surrogate U+D800. The
    // length test keeps an ED in last place from reading past the end.
    if (end - p >= 2 && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
  }
  return false;
}

// Writes no terminator, so the answered length is the only end of the text. The sign is looked at
// for TIME alone.
std::size_t timeText(const MYSQL_TIME& t, Read read, uint32_t decimals, char* out) {
  char* o = out;
  if (read == Read::Date || read == Read::DateTime) {
    o = digits(o, t.year, 4);
    *o++ = '-';
    o = digits(o, t.month, 2);
    *o++ = '-';
    o = digits(o, t.day, 2);
    if (read == Read::DateTime) *o++ = ' ';
  } else if (t.neg) {
    *o++ = '-';
  }
  if (read != Read::Date) {
    // A TIME's hours run past 24 (up to 838), with its days folded in.
    o = digits(o, read == Read::Time ? t.day * 24ul + t.hour : t.hour, 2);
    *o++ = ':';
    // Minutes and seconds always take two digits: 1 day, 10 hours, 5 minutes and 9 seconds as a
    // TIME gives "34:05:09".
    o = digits(o, t.minute, 2);
    *o++ = ':';
    o = digits(o, t.second, 2);
    // A column declares its decimals; an expression of unknown precision (39) shows the
    // microseconds when it has any.
    uint32_t shown = decimals;
    if (shown > 6) shown = t.second_part != 0 ? 6 : 0;
    if (shown > 0) {
      // second_part counts microseconds, so the digits beyond those shown are cut off, not
      // rounded: 256000 with 2 decimals becomes 25, written ".25". Padding keeps leading zeros:
      // 5000 with 3 decimals becomes 5, written ".005".
      unsigned long fraction = t.second_part;
      for (uint32_t i = shown; i < 6; ++i)
        fraction /= 10;
      *o++ = '.';
      o = digits(o, fraction, static_cast<int>(shown));
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace dbframe::my_values
