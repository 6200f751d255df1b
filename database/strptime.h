// Reads date and time numbers out of text under a small strftime-like format.
#pragma once

#include <cstdint>

#include "database/types.h"

namespace dbframe {

// Applies format to date: %Y %m %d %H %M %S read numbers into y m d hh mm ss (each
// written only when its number passes its range check), %% matches a percent sign,
// whitespace in the format skips whitespace in the text, other characters must match.
// Answers 1 when the whole format was applied, 0 at the first mismatch, at a number out
// of range, or at a number that does not fit a signed 32-bit integer. Keeps no state.
int32_t dbStrptime(const Text& date, const Text& format, int32_t& y, int32_t& m, int32_t& d,
                   int32_t& hh, int32_t& mm, int32_t& ss);

}  // namespace dbframe
