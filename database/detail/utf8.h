// Not part of the public API: the UTF-8 codec behind the text conversion functions, in a
// form that writes into a caller's buffer so that hot paths reuse their allocations.
#pragma once

#include <cstddef>
#include <string>

#include "database/types.h"

namespace dbframe::detail {

// Replaces out with the UTF-8 bytes of the n code units at in.
void encodeUtf8(const char16_t* in, std::size_t n, std::string& out);

// Writes the UTF-8 bytes of the n code units at in to the start of buffer, which grows
// to the worst case (three bytes per unit) when smaller and never shrinks, and answers
// how many bytes were written. For buffers reused across calls: nothing is zero-filled.
std::size_t encodeUtf8Into(const char16_t* in, std::size_t n, std::string& buffer);

// Replaces out with the decoding of n bytes at in; NUL lead bytes are skipped when
// skipNul is set. out keeps its capacity.
void decodeUtf8(const unsigned char* in, std::size_t n, bool skipNul, Text& out);

}  // namespace dbframe::detail
