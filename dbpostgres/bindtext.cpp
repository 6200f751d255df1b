// Bound values as the text the server reads them.
#include "dbpostgres/bindtext.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "database/dates.h"

namespace dbframe::pg_text {

// A NUL is looked for first, so text with both flaws answers Nul.
Flaw flawOf(const char* bytes, std::size_t n) {
  if (n == 0) return Flaw::None;
  if (std::memchr(bytes, '\0', n) != nullptr) return Flaw::Nul;
  const char* end = bytes + n;
  for (const char* p = bytes; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));
       ++p) {
    // ED also leads valid characters: ED 9F BF is U+D7FF, while ED A0 80 would be the surrogate
    // U+D800, so the second byte decides. The length test keeps p[1] inside the n bytes.
    if (end - p >= 2 && static_cast<unsigned char>(p[1]) >= 0xA0) return Flaw::NotUtf8;
  }
  return Flaw::None;
}

namespace {

// "YYYY-MM-DD" for the year as the server counts it, and whether that year is BC.
bool writeDay(int32_t year, int32_t month, int32_t day, char* buffer, std::size_t size,
              int& length) {
  const bool bc = year <= 0;
  // Widened before the subtraction, since 1 minus the lowest int32_t would overflow: year -43
  // gives 44, written as 0044.
  const long long shown = bc ? 1 - static_cast<long long>(year) : year;
  length = std::snprintf(buffer, size, "%04lld-%02d-%02d", shown, month, day);
  return bc;
}

}  // namespace

// out is assigned only on the way to Written; the other answers leave it as it was.
DateText dateText(const TDBType& v, std::string& out) {
  char buffer[64];
  int length = 0;
  bool bc = false;
  // Only the kinds themselves: a subclass binds as what its getString answers.
  if (typeid(v) == typeid(TDBDate)) {
    const auto& d = static_cast<const TDBDate&>(v);
    // The year is not tested, as one at or below zero is a BC year.
    if (d._month < 0 || d._day < 0) return DateText::BelowZero;
    bc = writeDay(d._year, d._month, d._day, buffer, sizeof buffer, length);
  } else if (typeid(v) == typeid(TDBDateTime)) {
    const auto& t = static_cast<const TDBDateTime&>(v);
    if (t._month < 0 || t._day < 0 || t._hour < 0 || t._minute < 0 || t._second < 0) {
      return DateText::BelowZero;
    }
    bc = writeDay(t._year, t._month, t._day, buffer, sizeof buffer, length);
    length += std::snprintf(buffer + length, sizeof buffer - static_cast<std::size_t>(length),
                            " %02d:%02d:%02d", t._hour, t._minute, t._second);
  } else if (typeid(v) == typeid(TDBTime)) {
    const auto& t = static_cast<const TDBTime&>(v);
    if (t._hour < 0 || t._minute < 0 || t._second < 0) return DateText::BelowZero;
    length = std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t._hour, t._minute, t._second);
  } else {
    return DateText::AsString;
  }
  out.assign(buffer, static_cast<std::size_t>(length));
  // The era follows the time of day too: year -43 gives "0044-03-15 12:00:00 BC".
  if (bc) out += " BC";
  return DateText::Written;
}

void realText(double v, std::string& out) {
  // The specials are taken out first because to_chars would write "nan" and "inf".
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v < 0 ? "-Infinity" : "Infinity";
  } else {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.assign(buffer, r.ptr);
  }
}

void integerText(int64_t v, std::string& out) {
  // The longest int64_t takes 20 characters with its sign; to_chars adds no NUL, so r.ptr marks
  // the end.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  out.assign(buffer, r.ptr);
}

}  // namespace dbframe::pg_text
