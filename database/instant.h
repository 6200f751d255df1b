// Instants: std::chrono::system_clock time points, bound as UTC date-time text to the
// microsecond and read from date-time text with or without an offset.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/cell.h"

namespace dbframe {
namespace detail {

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when micros has a fraction of a second, in UTC,
// written to out (at least 32 bytes); answers its length. Years outside 1..9999 are
// refused (0).
std::size_t formatInstant(int64_t micros, char* out);
// Reads "YYYY-MM-DD HH:MM:SS[.f...]" (a 'T' for the space; a 'Z' or "+HH", "+HH:MM",
// "-HHMM" offset; none taken as UTC) into microseconds since 1970 UTC, digits finer than
// microseconds cut toward the past: false when text is not such a date-time.
bool parseInstant(std::string_view text, int64_t& micros);
// Reads the column as an instant; throws when it holds none.
int64_t readInstant(const Cell& c);
// Binds micros as UTC text; throws for a year outside 1..9999.
void bindInstant(Param& p, int64_t micros);

}  // namespace detail

// A system_clock time point: bound in UTC to the microsecond (a finer part is cut toward
// the past; a coarser time point is exact), read from a date-time text or timestamptz
// and cut to the time point's own precision toward the past.
template <class Duration>
struct Conversion<std::chrono::time_point<std::chrono::system_clock, Duration>> {
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
  static TimePoint read(const Cell& c) {
    const std::chrono::microseconds since(detail::readInstant(c));
    return std::chrono::floor<Duration>(
        std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>(since));
  }
  static void bind(Param& p, const TimePoint& t) {
    detail::bindInstant(
        p, std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count());
  }
};

}  // namespace dbframe
