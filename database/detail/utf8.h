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

// Whether the n bytes at in are well-formed UTF-8 (RFC 3629; NUL bytes included).
bool validUtf8(const unsigned char* in, std::size_t n);

// Replaces out with the decoding of n bytes at in as decodeUtf8 does (NULs kept) when they
// are well-formed UTF-8. When they are not, well-formed sequences decode to their
// characters (U+2029 too) and each byte of the rest becomes the lone surrogate
// U+DC00 + byte (U+DC80..U+DCFF), which no well-formed UTF-8 decodes to: an engine that
// takes only UTF-8 can then refuse the text instead of receiving other characters.
void decodeUtf8KeepingInvalid(const unsigned char* in, std::size_t n, Text& out);

}  // namespace dbframe::detail
